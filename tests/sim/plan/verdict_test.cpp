// Verdicts at their boundaries: a target is met only when its whole 95 % interval lies on its
// side, not met when the whole interval lies on the other side, else undecided with the seeds
// likely to decide it; the order-statistic interval of a quantile; a combination's state.
#include "sim/plan/verdict.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sim::plan {
namespace {

TEST(Verdict, StatesJustInsideAndOutsideTheirIntervals) {
  const auto at_least = Side::kAtLeast, at_most = Side::kAtMost;
  const struct {
    uint64_t k, n;
    double target;
    Side side;
    State state;
    const char* why;
  } cases[] = {
      // All of n: the low bound n / (n + z^2) passes 0.5 between 3 and 4.
      {4, 4, 0.5, at_least, State::kMet, "low 0.5101"},
      {3, 3, 0.5, at_least, State::kUndecided, "low 0.4385"},
      // None of n: the high bound z^2 / (n + z^2) drops below 0.5 between 3 and 4.
      {0, 4, 0.5, at_least, State::kNotMet, "high 0.4899"},
      {0, 3, 0.5, at_least, State::kUndecided, "high 0.5616"},
      // At most 25 %: none of 12 runs is enough, none of 11 is not.
      {0, 12, 0.25, at_most, State::kMet, "high 0.2425"},
      {0, 11, 0.25, at_most, State::kUndecided, "high 0.2588"},
      // Every one of 2 over a 25 % ceiling is out; 1 of 1 is not yet.
      {2, 2, 0.25, at_most, State::kNotMet, "low 0.3425"},
      {1, 1, 0.25, at_most, State::kUndecided, "low 0.2066"},
      // The user's case: an estimate on the target's side is not a met target.
      {19, 20, 0.9, at_least, State::kUndecided, "p 0.95, low 0.7639"},
      {95, 100, 0.9, at_least, State::kUndecided, "p 0.95, low 0.8883"},
      {190, 200, 0.9, at_least, State::kMet, "p 0.95, low 0.9103"},
      // No case counted: the interval is all of 0..1.
      {0, 0, 0.5, at_least, State::kUndecided, "no case"},
      {0, 0, 0.0, at_least, State::kMet, "at least 0: always"},
      {0, 0, 1.0, at_most, State::kMet, "at most 1: always"},
      // A target of certainty: never met by an interval, not met once a case misses.
      {1000, 1000, 1.0, at_least, State::kUndecided, "low < 1"},
      {999, 1000, 1.0, at_least, State::kNotMet, "high < 1"},
      {0, 1000, 0.0, at_most, State::kUndecided, "high > 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.k) + " of " + std::to_string(c.n) + ", target " +
                 std::to_string(c.target) + ": " + c.why);
    const Verdict v = judge_odds(c.k, c.n, c.n, c.target, c.side);
    EXPECT_EQ(state_name(v.state), std::string(state_name(c.state)));
    // The state read back from the interval as published is the state judged.
    ASSERT_TRUE(v.interval.has_value());
    EXPECT_EQ(state_of(*v.interval, c.target, c.side), v.state);
    EXPECT_EQ(v.seeds_to_decide.has_value(),
              v.state == State::kUndecided && c.n > 0 && c.k * 1.0 / c.n != c.target);
  }
}

TEST(Verdict, PublishedIntervalsHoldTheExactOnes) {
  const Interval p = published({0.1234564, 0.1234561});
  EXPECT_DOUBLE_EQ(p.low, 0.123456);
  EXPECT_DOUBLE_EQ(p.high, 0.123457);
  for (uint64_t n = 1; n < 60; ++n) {
    for (uint64_t k = 0; k <= n; ++k) {
      const Interval exact = wilson_interval(k, n), shown = published(exact);
      EXPECT_LE(shown.low, exact.low);
      EXPECT_GE(shown.high, exact.high);
      EXPECT_LT(exact.low - shown.low, 1e-6);
      EXPECT_LT(shown.high - exact.high, 1e-6);
    }
  }
}

// The estimate: at the rate seen, the seeds at which the interval clears the target.
TEST(Verdict, SeedsLikelyToDecide) {
  const struct {
    uint64_t k, n, runs;
    double target;
    Side side;
    std::optional<uint64_t> seeds;
  } cases[] = {
      {0, 4, 4, 0.25, Side::kAtMost, 8},      // met at 0 of 12 runs
      {0, 11, 11, 0.25, Side::kAtMost, 1},    // one more
      {2, 2, 4, 0.5, Side::kAtLeast, 4},      // half a storm a seed: 4 storms at 8 seeds
      {3, 3, 3, 0.5, Side::kAtLeast, 1},      // 4 of 4 is met
      {5, 10, 10, 0.5, Side::kAtLeast, {}},   // on the target: no number decides it
      {0, 0, 10, 0.5, Side::kAtLeast, {}},    // no storm yet in 10 seeds
      {1, 1, 0, 0.5, Side::kAtLeast, {}},     // no run
      {10, 10, 10, 1.0, Side::kAtLeast, {}},  // certainty never comes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.k) + " of " + std::to_string(c.n) + " over " +
                 std::to_string(c.runs) + " runs");
    EXPECT_EQ(seeds_to_decide(c.k, c.n, c.runs, c.target, c.side), c.seeds);
  }
  // Where the rate is not an end of 0..1: the interval of the same rate decides at the cases
  // found and not one before them.
  for (const double p : {0.7, 0.9, 0.97}) {
    for (const double target : {0.8, 0.95}) {
      SCOPED_TRACE(std::to_string(p) + " against " + std::to_string(target));
      const std::optional<uint64_t> n = cases_to_decide(p, target, Side::kAtLeast, 1);
      ASSERT_TRUE(n.has_value());
      const auto state = [&](uint64_t count) {
        return state_of(published(wilson_interval(p, static_cast<double>(count))), target,
                        Side::kAtLeast);
      };
      EXPECT_EQ(state(*n), p > target ? State::kMet : State::kNotMet);
      EXPECT_EQ(state(*n - 1), State::kUndecided);
    }
  }
}

TEST(Verdict, CombinationsMeetEveryTargetOnlyWhenEachIsMet) {
  const State met = State::kMet, no = State::kNotMet, open = State::kUndecided;
  const struct {
    std::vector<State> targets;
    uint64_t runs, failed;
    State state;
  } cases[] = {
      {{met, met, met}, 10, 0, met},
      {{met, open, met}, 10, 0, open},
      {{open, no, met}, 10, 0, no},
      {{met, met}, 10, 1, no},
      {{open}, 0, 0, open},
      {{}, 10, 0, met},
      {{}, 0, 0, open},
      {{no, no}, 10, 0, no},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state_name(combination_state(c.targets, c.runs, c.failed)),
              std::string(state_name(c.state)));
  }
}

// Distribution-free: the ranks around q n whose binomial tails are each at most 2.5 %.
TEST(Verdict, QuantileIntervalsByOrderStatistics) {
  std::vector<double> v;
  for (int i = 1; i <= 100; ++i) v.push_back(i);
  const auto first = [&](size_t n) { return std::vector<double>(v.begin(), v.begin() + n); };
  EXPECT_FALSE(quantile_interval(first(5), 0.5).has_value());  // 2 x 0.5^5 > 5 %
  const struct {
    size_t n;
    double q, low, high;
  } cases[] = {{6, 0.5, 1, 6}, {10, 0.5, 2, 9}, {100, 0.5, 40, 61}, {100, 0.9, 84, 96}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " values, q " + std::to_string(c.q));
    const std::optional<Interval> iv = quantile_interval(first(c.n), c.q);
    ASSERT_TRUE(iv.has_value());
    EXPECT_EQ(iv->low, c.low);
    EXPECT_EQ(iv->high, c.high);
  }
  EXPECT_FALSE(quantile_interval(first(20), 0.9).has_value());  // 0.9^20 = 12 % above all
  EXPECT_FALSE(quantile_interval({}, 0.5).has_value());
}

// A target on the 90th percentile of a figure, one value a run: 1..100 s bound it between the
// 84th and the 96th value.
TEST(Verdict, QuantileTargetsAtTheEndsOfTheirInterval) {
  std::vector<double> values;
  for (int i = 100; i >= 1; --i) values.push_back(i);  // in any order
  const struct {
    double target;
    State state;
    std::optional<uint64_t> seeds;
  } cases[] = {
      {100, State::kMet, {}},        {96, State::kMet, {}},       // high 96
      {95.9, State::kUndecided, 39},                              // 95 % within: 139 values
      {90, State::kUndecided, {}},                                // 90 % within: q itself
      {84, State::kUndecided, 1},    {83.9, State::kNotMet, {}},  // low 84
      {10, State::kNotMet, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("target " + std::to_string(c.target));
    const Verdict v = judge_quantile(values, 0.9, 100, c.target, Side::kAtMost);
    EXPECT_EQ(state_name(v.state), std::string(state_name(c.state)));
    ASSERT_TRUE(v.interval.has_value());
    EXPECT_EQ(v.interval->low, 84);
    EXPECT_EQ(v.interval->high, 96);
    EXPECT_EQ(v.n, 100u);
    EXPECT_EQ(v.k, static_cast<uint64_t>(std::min(100.0, std::floor(c.target))));
    EXPECT_EQ(v.seeds_to_decide, c.seeds);
  }
  // Too few values to bound a 90th percentile (0.9^20 above 2.5 %): undecided, whatever they
  // are, until an interval can exist at 36 values.
  const std::vector<double> few(20, 5.0);
  const Verdict v = judge_quantile(few, 0.9, 20, 60, Side::kAtMost);
  EXPECT_EQ(v.state, State::kUndecided);
  EXPECT_FALSE(v.interval.has_value());
  EXPECT_EQ(v.seeds_to_decide, 16u);
  EXPECT_FALSE(judge_quantile({}, 0.9, 5, 60, Side::kAtMost).seeds_to_decide.has_value());
}

// A target on the mean of a figure with one value a run (the data a month): 9, 10 and 11 give
// a mean of 10 with s = 1, t(2) = 4.303, so 10 -/+ 2.484.
TEST(Verdict, MeanTargetsAtTheEndsOfTheirInterval) {
  const std::vector<double> values = {11, 9, 10};
  const std::optional<Interval> iv = mean_interval(values);
  ASSERT_TRUE(iv.has_value());
  EXPECT_NEAR(iv->low, 10 - 4.303 / std::sqrt(3.0), 1e-9);
  EXPECT_NEAR(iv->high, 10 + 4.303 / std::sqrt(3.0), 1e-9);
  const struct {
    double target;
    State state;
    uint64_t k;
    std::optional<uint64_t> seeds;
  } cases[] = {
      {12.49, State::kMet, 3, {}},      {12.48, State::kUndecided, 3, 1},  // high 12.484
      {10.5, State::kUndecided, 2, 13},  // (1.96 / 0.5)^2 = 15.4: 16 values
      {10, State::kUndecided, 2, {}},    // the mean itself: no number of seeds
      {7.52, State::kUndecided, 0, 1},  {7.51, State::kNotMet, 0, {}},  // low 7.516
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("target " + std::to_string(c.target));
    const Verdict v = judge_mean(values, 3, c.target, Side::kAtMost);
    EXPECT_EQ(state_name(v.state), std::string(state_name(c.state)));
    EXPECT_EQ(v.n, 3u);
    EXPECT_EQ(v.k, c.k);
    EXPECT_EQ(v.seeds_to_decide, c.seeds);
  }
  // Runs all alike are their mean exactly; one run bounds nothing, and a second might.
  EXPECT_EQ(judge_mean({5, 5, 5}, 3, 5, Side::kAtMost).state, State::kMet);
  const Verdict one = judge_mean({5}, 1, 6, Side::kAtMost);
  EXPECT_EQ(one.state, State::kUndecided);
  EXPECT_FALSE(one.interval.has_value());
  EXPECT_EQ(one.seeds_to_decide, 1u);
  EXPECT_FALSE(judge_mean({}, 0, 6, Side::kAtMost).seeds_to_decide.has_value());
  // Past 30 degrees of freedom the normal quantile stands in for t.
  std::vector<double> many;
  for (int i = 0; i < 40; ++i) many.push_back(i % 2 ? 1.0 : -1.0);
  const double s = std::sqrt(40.0 / 39.0);
  EXPECT_NEAR(mean_interval(many)->high, kZ95 * s / std::sqrt(40.0), 1e-9);
}

}  // namespace
}  // namespace sim::plan
