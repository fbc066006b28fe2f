// Intervals and the three states of a target.
#include "sim/plan/verdict.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace sim::plan {

namespace {

constexpr double kPlaces = 1e6;                // six places, as plan.json writes its figures
constexpr uint64_t kMaxCases = 1000000000000;  // past this no estimate is worth stating
constexpr double kTail = 0.025;                // each side of a 95 % interval

}  // namespace

// `p` is a share from 0 to 1. Unlike the plain normal interval, this one keeps a width at the
// extremes: 10 of 10, with z at 1.96, gives about 0.72 to 1. The clamps take off what rounding may
// push past 0 or 1.
Interval wilson_interval(double p, double n) {
  if (!(n > 0)) return {};
  const double z2 = kZ95 * kZ95;
  const double denom = 1 + z2 / n;
  const double center = (p + z2 / (2 * n)) / denom;
  const double half = kZ95 * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n)) / denom;
  return {std::max(0.0, center - half), std::min(1.0, center + half)};
}

// Takes two of the sorted values as bounds, with no assumption about their distribution. Ten
// values and q = 0.5 give the 2nd and the 9th: P(B <= 1) is 0.011, within the tail, while P(B <=
// 2) is 0.055. Too few values give nullopt, as no rank then leaves a small enough tail.
std::optional<Interval> quantile_interval(const std::vector<double>& sorted, double q) {
  const size_t n = sorted.size();
  if (n == 0 || !(q > 0 && q < 1)) return std::nullopt;
  // cdf[j]: P(B <= j) for B ~ Binomial(n, q), the count of values below the true quantile.
  std::vector<double> cdf(n + 1);
  const double nn = static_cast<double>(n);
  double sum = 0;
  for (size_t j = 0; j <= n; ++j) {
    const double jj = static_cast<double>(j);
    // Each term is summed up in logarithms, since the factorials themselves overflow a double from
    // 171 on.
    sum += std::exp(std::lgamma(nn + 1) - std::lgamma(jj + 1) - std::lgamma(nn - jj + 1) +
                    jj * std::log(q) + (nn - jj) * std::log1p(-q));
    cdf[j] = sum;
  }
  // x(l) <= quantile exactly when B >= l; quantile < x(u) exactly when B <= u - 1 (ranks from 1).
  size_t l = 0, u = 0;
  for (size_t r = 1; r <= n && cdf[r - 1] <= kTail; ++r) l = r;
  for (size_t r = n; r >= 1 && 1 - cdf[r - 1] <= kTail; --r) u = r;
  if (l == 0 || u == 0 || l > u) return std::nullopt;
  return Interval{sorted[l - 1], sorted[u - 1]};
}

// Rounds outward, so the stated interval is never narrower than the exact one: 0.1234567 becomes
// 0.123456 as a low end and 0.123457 as a high end. The states are judged on these figures, so
// they agree with what is printed.
Interval published(Interval exact) {
  return {std::floor(exact.low * kPlaces) / kPlaces, std::ceil(exact.high * kPlaces) / kPlaces};
}

const char* state_name(State s) {
  switch (s) {
    case State::kMet:
      return "met";
    case State::kNotMet:
      return "not met";
    case State::kUndecided:
      return "undecided";
  }
  return "?";
}

State state_of(Interval iv, double target, Side side) {
  if (side == Side::kAtLeast) {
    if (iv.low >= target) return State::kMet;
    if (iv.high < target) return State::kNotMet;
  } else {
    if (iv.high <= target) return State::kMet;
    if (iv.low > target) return State::kNotMet;
  }
  return State::kUndecided;
}

std::optional<uint64_t> cases_to_decide(double p, double target, Side side, uint64_t from) {
  const auto decided = [&](uint64_t n) {
    return state_of(published(wilson_interval(p, static_cast<double>(n))), target, side) !=
           State::kUndecided;
  };
  // Doubles until some count decides, then halves the gap: from 11 it tries 11, 22, 44, 88, and if
  // 88 decides it searches between 11 and 88. A rate equal to the target runs into kMaxCases and
  // gives nullopt.
  uint64_t hi = std::max<uint64_t>(from, 1);
  while (!decided(hi)) {
    if (hi >= kMaxCases) return std::nullopt;
    hi = std::min(kMaxCases, hi * 2);
  }
  // The far bound of the interval nears the rate as the cases grow: the first n that decides.
  uint64_t lo = std::max<uint64_t>(from, 1);
  // The search below needs `lo` undecided and `hi` decided, and keeps them so at each step.
  if (decided(lo)) return lo;
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    (decided(mid) ? hi : lo) = mid;
  }
  return hi;
}

std::optional<uint64_t> seeds_to_decide(uint64_t k, uint64_t n, uint64_t runs, double target,
                                        Side side) {
  if (n == 0 || runs == 0) return std::nullopt;
  const double p = static_cast<double>(k) / static_cast<double>(n);
  // The search starts past n because the n cases at hand have left the target undecided.
  const std::optional<uint64_t> cases = cases_to_decide(p, target, side, n + 1);
  if (!cases) return std::nullopt;
  // Seeds bring cases at the rate seen so far: n over runs.
  const double seeds =
      std::ceil(static_cast<double>(*cases) * static_cast<double>(runs) / static_cast<double>(n));
  // With 10 cases from 5 runs, a need of 40 cases means 20 seeds in all, so 15 more. The min keeps
  // the unsigned difference from wrapping below zero.
  return std::max<uint64_t>(
      1, static_cast<uint64_t>(seeds) - std::min<uint64_t>(runs, static_cast<uint64_t>(seeds)));
}

Verdict judge_odds(uint64_t k, uint64_t n, uint64_t runs, double target, Side side) {
  Verdict v;
  v.k = k;
  v.n = n;
  v.interval = published(wilson_interval(k, n));
  v.state = state_of(*v.interval, target, side);
  if (v.state == State::kUndecided) v.seeds_to_decide = seeds_to_decide(k, n, runs, target, side);
  return v;
}

Verdict judge_quantile(std::vector<double> values, double q, uint64_t runs, double target,
                       Side side) {
  std::sort(values.begin(), values.end());
  Verdict v;
  v.n = values.size();
  // A value equal to the target counts as within it, on either side.
  for (double x : values) v.k += (side == Side::kAtMost ? x <= target : x >= target) ? 1 : 0;
  if (const std::optional<Interval> iv = quantile_interval(values, q)) {
    v.interval = published(*iv);
    v.state = state_of(*v.interval, target, side);
  }
  if (v.state != State::kUndecided || v.n == 0 || runs == 0) return v;
  // The share of values at or below the target decides which end of the interval must pass it.
  const double n = static_cast<double>(v.n);
  const double below =
      static_cast<double>(side == Side::kAtMost ? v.k : v.n - v.k) / n;  // at most: x <= t
  const double gap = std::fabs(below - q);
  // With the share exactly at q there is no distance to resolve, and the division below would be
  // by zero.
  if (gap == 0) return v;
  // The fewest values with which an interval exists at all: both tails within 2.5 %.
  const double least = std::ceil(std::log(kTail) / std::log(std::max(q, 1 - q)));
  // The first figure is where the normal half-width shrinks to the gap: q = 0.9 and a gap of 0.05
  // need about 139 values. `least` is 36 for q = 0.9 and 6 for a median; n + 1 is there because n
  // values did not decide.
  const double needed =
      std::max({std::ceil(kZ95 * kZ95 * q * (1 - q) / (gap * gap)), least, n + 1});
  const double seeds = std::ceil(needed * static_cast<double>(runs) / n);
  // Tested before the casts, as a double too large for uint64_t has no defined conversion. Written
  // with a negation, it turns NaN away too.
  if (!(seeds < static_cast<double>(kMaxCases))) return v;
  v.seeds_to_decide = std::max<uint64_t>(
      1, static_cast<uint64_t>(seeds) - std::min<uint64_t>(runs, static_cast<uint64_t>(seeds)));
  return v;
}

namespace {

// t(0.975, df) for df 1..30; beyond, the normal quantile is within 2 % of it.
constexpr double kStudent975[] = {12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306,
                                  2.262,  2.228, 2.201, 2.179, 2.160, 2.145, 2.131, 2.120,
                                  2.110,  2.101, 2.093, 2.086, 2.080, 2.074, 2.069, 2.064,
                                  2.060,  2.056, 2.052, 2.048, 2.045, 2.042};

// `df` must be at least 1; mean_interval sees to that by refusing fewer than two values.
double student975(size_t df) {
  return df <= std::size(kStudent975) ? kStudent975[df - 1] : kZ95;
}

}  // namespace

std::optional<Interval> mean_interval(const std::vector<double>& values) {
  if (values.size() < 2) return std::nullopt;
  const double n = static_cast<double>(values.size());
  double mean = 0;
  for (double x : values) mean += x;
  mean /= n;
  double ss = 0;
  for (double x : values) ss += (x - mean) * (x - mean);
  // The values 1 and 3 have mean 2 and a standard error of 1, so one degree of freedom gives 2
  // plus or minus 12.706.
  const double half = student975(values.size() - 1) * std::sqrt(ss / (n - 1)) / std::sqrt(n);
  return Interval{mean - half, mean + half};
}

Verdict judge_mean(const std::vector<double>& values, uint64_t runs, double target, Side side) {
  Verdict v;
  v.n = values.size();
  // `k` is for the report only: the state comes from the interval of the mean, which can miss a
  // target that most runs keep.
  for (double x : values) v.k += (side == Side::kAtMost ? x <= target : x >= target) ? 1 : 0;
  if (const std::optional<Interval> iv = mean_interval(values)) {
    v.interval = published(*iv);
    v.state = state_of(*v.interval, target, side);
  }
  if (v.state != State::kUndecided || v.n == 0 || runs == 0) return v;
  double mean = 0;
  for (double x : values) mean += x;
  mean /= static_cast<double>(v.n);
  if (mean == target) return v;
  // One value shows no spread to reckon with, so the estimate is then the two runs an interval
  // takes at least.
  double needed = 2;
  if (v.n >= 2) {
    double ss = 0;
    for (double x : values) ss += (x - mean) * (x - mean);
    const double sd = std::sqrt(ss / static_cast<double>(v.n - 1));
    // A deviation of 4 and a distance of 2 give a ratio of about 3.92, so 16 runs. Squaring drops
    // the sign, so the side of the target the mean lies on does not matter.
    const double ratio = kZ95 * sd / (target - mean);
    needed = std::max({needed, std::ceil(ratio * ratio), static_cast<double>(v.n + 1)});
  }
  const double seeds = std::ceil(needed * static_cast<double>(runs) / static_cast<double>(v.n));
  if (!(seeds < static_cast<double>(kMaxCases))) return v;
  v.seeds_to_decide = std::max<uint64_t>(
      1, static_cast<uint64_t>(seeds) - std::min<uint64_t>(runs, static_cast<uint64_t>(seeds)));
  return v;
}

// One failed run outweighs all targets, and one target not met outweighs any undecided. Without
// runs the answer is undecided even when there are no targets; with runs and no targets it is met.
State combination_state(const std::vector<State>& targets, uint64_t runs, uint64_t failed) {
  if (failed > 0) return State::kNotMet;
  bool undecided = runs == 0;
  for (State s : targets) {
    if (s == State::kNotMet) return State::kNotMet;
    undecided = undecided || s == State::kUndecided;
  }
  return undecided ? State::kUndecided : State::kMet;
}

}  // namespace sim::plan
