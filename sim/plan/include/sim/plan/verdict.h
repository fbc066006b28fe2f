// Verdicts of a plan's targets from a few seeded runs. A target is met only when its whole 95 %
// interval lies on the target's side, not met when the whole interval lies on the other side,
// and undecided otherwise, with an estimate of the further seeds that would decide it. The merge,
// plan.json, plan.html and the command's last lines all take their verdicts from here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::plan {

// The two-sided 95 % quantile of the normal distribution.
constexpr double kZ95 = 1.959963984540054;

struct Interval {
  double low = 0.0, high = 1.0;
};

// The 95 % Wilson score interval of a rate `p` over `n` cases (p = k / n); [0, 1] for n = 0.
Interval wilson_interval(double p, double n);
inline Interval wilson_interval(uint64_t k, uint64_t n) {
  return n == 0 ? Interval{}
                : wilson_interval(static_cast<double>(k) / static_cast<double>(n),
                                  static_cast<double>(n));
}

// A distribution-free 95 % interval of the `q` quantile from sorted values: the order statistics
// x(l) and x(u) around rank q n with P(x(l) <= true quantile <= x(u)) >= 95 % by the binomial
// distribution, taken as symmetric in probability as the ranks allow. Nothing when there are
// too few values for such an interval to exist (for the median, fewer than 6).
std::optional<Interval> quantile_interval(const std::vector<double>& sorted, double q);

// An interval as plan.json shows it: rounded outward to six places, so that it holds the exact
// one and a verdict read back from the file is the verdict judged.
Interval published(Interval exact);

enum class Side {
  kAtLeast,  // the figure should be at least the target (storms sampled)
  kAtMost,   // at most the target (bottle full before a visit, halts)
};

enum class State { kMet, kNotMet, kUndecided };

// "met", "not met", "undecided": as plan.json, the page and the command's lines write them.
const char* state_name(State s);

// The state of a target against an interval: met when every value of it satisfies the target
// (at least: low >= target; at most: high <= target), not met when none does (high < target;
// low > target), else undecided.
State state_of(Interval interval, double target, Side side);

struct Verdict {
  State state = State::kUndecided;
  // As published; nothing for a quantile of too few values to bound it.
  std::optional<Interval> interval;
  uint64_t k = 0, n = 0;
  // Undecided only: the further seeds that would likely decide it (see seeds_to_decide). Nothing
  // when no estimate can be made (no case counted yet, or a rate equal to the target).
  std::optional<uint64_t> seeds_to_decide;
};

// The fewest cases at which the interval of the rate `p` decides against `target`; at least
// `from`. Nothing when no number of cases does (p equal to the target, or a target at the end
// of 0..1 that an interval never reaches) within 10^12 cases.
std::optional<uint64_t> cases_to_decide(double p, double target, Side side, uint64_t from);

// The further seeds that would likely decide an odds target with k of n cases counted over
// `runs` seeds: if the rate stays k / n and each seed brings n / runs cases, the seeds at which
// the interval clears the target, less those run. Nothing when n or runs is 0.
std::optional<uint64_t> seeds_to_decide(uint64_t k, uint64_t n, uint64_t runs, double target,
                                        Side side);

// The verdict of an odds target: k of n cases counted over `runs` seeded runs.
Verdict judge_odds(uint64_t k, uint64_t n, uint64_t runs, double target, Side side);

// The verdict of a target on the `q` quantile of a continuous figure (the first-sample delay),
// from its values over `runs` seeded runs, on quantile_interval: k is the values on the target's
// side of it, n all of them. Seeds likely to decide it: the ranks of that interval are about
// q n -/+ z sqrt(n q (1 - q)), so with F the share of the values on the target's side, the
// interval clears the target at about n' = z^2 q (1 - q) / (F - q)^2 values (and no fewer than
// an interval needs); values come at the rate seen so far (n over the runs). Nothing when F = q.
Verdict judge_quantile(std::vector<double> values, double q, uint64_t runs, double target,
                       Side side);

// The 95 % interval of the mean of `values` by Student's t: mean -/+ t(0.975, n - 1) s / sqrt(n).
// Nothing for fewer than two values. Values all the same give the point itself.
std::optional<Interval> mean_interval(const std::vector<double>& values);

// The verdict of a target on the mean of a figure with one value a run (the data a month), on
// mean_interval: k is the values on the target's side, n all of them. Seeds likely to decide it:
// the interval's half width shrinks as 1 / sqrt(n), so with the spread s seen so far it clears
// the target at about n' = (z s / (target - mean))^2 values (two at least). Nothing when the
// mean is the target, or with no value yet.
Verdict judge_mean(const std::vector<double>& values, uint64_t runs, double target, Side side);

// The state of a combination from those of its targets: met when every one is met (and none of
// its runs failed), not met when one is not met or a run failed, else undecided. With no target
// it is met when it has a run and none failed.
State combination_state(const std::vector<State>& targets, uint64_t runs, uint64_t failed);

}  // namespace sim::plan
