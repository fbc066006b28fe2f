// Value and time ticks of the report's plots.
#include "sim/report/scale.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sim::report {
namespace {

// The range may run backwards: 15 is halfway from 10 to 20, so it lands at 100 + 0.5 x (0 - 100) =
// 50. A domain of no width has no such fraction, so any input goes to the middle of the range,
// even one far outside the domain.
TEST(LinearScale, MapsDomainOntoRangeAndAnEmptyDomainToTheMiddle) {
  const LinearScale s{10, 20, 100, 0};  // pixels grow downwards
  EXPECT_DOUBLE_EQ(s(10), 100);
  EXPECT_DOUBLE_EQ(s(20), 0);
  EXPECT_DOUBLE_EQ(s(15), 50);
  const LinearScale flat{5, 5, 0, 200};
  EXPECT_DOUBLE_EQ(flat(5), 100);
  EXPECT_DOUBLE_EQ(flat(1e9), 100);
}

// A single value gets room on both sides, as 30 becomes 26..34, so that a constant series can
// still be drawn. Limits that are NaN, infinite or in the wrong order fall back to 0..1.
TEST(NiceRange, CoversTheDataWithRoundEnds) {
  struct Case {
    double lo, hi, want_lo, want_hi;
  } cases[] = {
      {0.3, 9.6, 0, 10}, {27.2, 31.9, 27, 32}, {-3, 3, -4, 4},
      {30, 30, 26, 34},  {0, 0, -1, 1},        {0, 3600, 0, 4000},
      {NAN, 1, 0, 1},    {5, 1, 0, 1},         {INFINITY, -INFINITY, 0, 1},
  };
  for (const Case& c : cases) {
    const auto [lo, hi] = nice_range(c.lo, c.hi);
    EXPECT_DOUBLE_EQ(lo, c.want_lo) << c.lo << ".." << c.hi;
    EXPECT_DOUBLE_EQ(hi, c.want_hi) << c.lo << ".." << c.hi;
    // Only a proper input range has to be covered: the fallback for 5..1 is 0..1, which does not
    // contain 5.
    if (std::isfinite(c.lo) && std::isfinite(c.hi) && c.lo <= c.hi) {
      EXPECT_LE(lo, c.lo);
      EXPECT_GE(hi, c.hi);
    }
  }
}

// Ticks are multiples of the step, not offsets from the low end: 27..33 starts at 28. The maximum
// guides the choice of step and is no hard limit, as 0..10 with 5 gives six labels.
TEST(ValueTicks, RoundStepsWithTheDecimalsTheStepNeeds) {
  struct Case {
    double lo, hi;
    int max;
    std::vector<std::string> labels;
  } cases[] = {
      {0, 10, 5, {"0", "2", "4", "6", "8", "10"}},
      {0, 1, 5, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
      {-4, 4, 5, {"-4", "-2", "0", "2", "4"}},
      {27, 33, 5, {"28", "30", "32"}},
      {0, 4000, 5, {"0", "1000", "2000", "3000", "4000"}},
      {0.1, 0.3, 3, {"0.1", "0.2", "0.3"}},
      {1, 1, 5, {}},
      {2, 1, 5, {}},
  };
  for (const Case& c : cases) {
    const std::vector<Tick> ticks = value_ticks(c.lo, c.hi, c.max);
    std::vector<std::string> labels;
    for (const Tick& t : ticks) {
      labels.push_back(t.label);
      // Decimal steps such as 0.1 are not exact in binary, so a tick at the end of the range may
      // miss it by a rounding error.
      EXPECT_GE(t.at, c.lo - 1e-9);
      EXPECT_LE(t.at, c.hi + 1e-9);
    }
    EXPECT_EQ(labels, c.labels) << c.lo << ".." << c.hi;
  }
}

TEST(TimeTicks, RoundWallClockTimesLabelledForTheSpan) {
  const int64_t start = 1781258460;  // 2026-06-12 10:01:00 UTC
  struct Case {
    double t0, t1;
    std::vector<std::string> labels;
  } cases[] = {
      // 90 s: every 15 s, with seconds.
      {0, 90, {"10:01:00", "10:01:15", "10:01:30", "10:01:45", "10:02:00", "10:02:15", "10:02:30"}},
      // 2 h: every 15 minutes, aligned to the wall clock, not to power-on.
      {0, 7200, {"10:15", "10:30", "10:45", "11:00", "11:15", "11:30", "11:45", "12:00"}},
      // A day across midnight: the date at midnight.
      {0, 86400, {"12:00", "15:00", "18:00", "21:00", "Jun 13", "03:00", "06:00", "09:00"}},
      // A week: one tick per day, each a date.
      {0, 7 * 86400.0, {"Jun 13", "Jun 14", "Jun 15", "Jun 16", "Jun 17", "Jun 18", "Jun 19"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> labels;
    for (const Tick& t : time_ticks(c.t0, c.t1, start, 8)) {
      labels.push_back(t.label);
      // Tick positions are seconds since the start, while labels show wall-clock time: with a
      // start at 10:01, the label 10:15 stands at 840.
      EXPECT_GE(t.at, c.t0);
      EXPECT_LE(t.at, c.t1);
    }
    EXPECT_EQ(labels, c.labels) << c.t0 << ".." << c.t1;
  }
  EXPECT_TRUE(time_ticks(5, 5, start, 8).empty());
}

// The fourth argument is the smallest step allowed. Without it, so short a range could get
// fractional ticks, as 0..1 does above, which mean nothing for counts.
TEST(ValueTicks, CountsGetWholeNumbersOnly) {
  std::vector<std::string> labels;
  for (const Tick& t : value_ticks(0, 2, 5, 1)) labels.push_back(t.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"0", "1", "2"}));
}

// The two values around the new year are one second apart, so every field of the date and time has
// to roll over at once. The last case is a leap day.
TEST(WallText, DatesAcrossMonthAndYearEnds) {
  EXPECT_EQ(wall_text(0), "1970-01-01 00:00:00");
  EXPECT_EQ(wall_text(1781258460), "2026-06-12 10:01:00");
  EXPECT_EQ(wall_text(1798761599), "2026-12-31 23:59:59");
  EXPECT_EQ(wall_text(1798761600), "2027-01-01 00:00:00");
  EXPECT_EQ(wall_text(1709164800), "2024-02-29 00:00:00");
}

}  // namespace
}  // namespace sim::report
