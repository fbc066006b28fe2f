// Portable cases of the kits: median and coefficient of variation of level readings, and the
// moving means of the water-presence and battery filters.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "MeanFilter.h"
#include "SampleStats.h"
#include "portable_cases.h"

namespace {

using portable::Result;

// Checks the two number helpers by feeding them hand-worked inputs and reporting through the
// Result that the runner passes in. Floats are compared bit for bit, except for the coefficient of
// variation, which is held against a second calculation in double with a small tolerance. The mean
// filters carry their window from one AddValue() to the next, so the order of calls within a case
// is part of what is tested. A failed check is recorded and the case goes on, save where it
// returns early. The table at the end is what kitsCases() hands to the runner.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

void medianOfSortedCopy(Result& r) {
  struct Case {
    float samples[6];
    int count;
    float median;
  };
  const Case cases[] = {
      {{7.5f}, 1, 7.5f},
      {{3, 1, 2}, 3, 2},
      {{9, 9, 4, 4, 1}, 5, 4},
      {{-5, 10, -20, 0, 3}, 5, 0},
      {{4, 1, 3, 2}, 4, 2.5f},
      {{1, 1000, 3000, 4095}, 4, 2000},
      {{kNaN, 1, 2}, 3, 2},  // NaN sorts last
      {{4095, 0, 4095, 0, 4095, 0}, 6, 2047.5f},
  };
  for (const Case& c : cases) {
    // The median is taken from a copy of the whole row, so the memcmp after the call can tell
    // whether the input was reordered. Entries that a row leaves out are zero and take part in
    // that comparison, though not in the median.
    float samples[6];
    memcpy(samples, c.samples, sizeof samples);
    SampleStats stats;
    PCHECK_FLOAT(r, stats.median(samples, c.count), c.median);
    PCHECK(r, memcmp(samples, c.samples, sizeof samples) == 0);  // the caller's array is kept
  }
}

void medianOfAHundredReadings(Result& r) {
  float samples[SampleStats::kCapacity];
  // 37 and 100 share no factor, so the first hundred values are 0 to 99, each once, in mixed
  // order: 0, 37, 74, 11 and so on. The two middle ones are 49 and 50, hence 49.5.
  for (int i = 0; i < SampleStats::kCapacity; ++i) samples[i] = static_cast<float>((i * 37) % 100);
  SampleStats stats;
  PCHECK_FLOAT(r, stats.median(samples, SampleStats::kCapacity), 49.5f);
  // The array has no element for this extra count, so the count must be refused before the samples
  // are read. isnan() is used because PCHECK_FLOAT would ask for one particular NaN bit pattern.
  PCHECK(r, std::isnan(stats.median(samples, SampleStats::kCapacity + 1)));
  PCHECK(r, std::isnan(stats.median(samples, 0)));
  PCHECK(r, std::isnan(stats.median(nullptr, 3)));
}

// The sample coefficient of variation in percent, computed plainly in double.
double referenceCv(const float* v, int m) {
  double sum = 0;
  for (int i = 0; i < m; ++i) sum += v[i];
  const double mean = sum / m;
  double squares = 0;
  for (int i = 0; i < m; ++i) squares += (v[i] - mean) * (v[i] - mean);
  // Needs at least two readings and a mean other than zero, or a division by zero results. For {1,
  // 2} the mean is 1.5 and the squares add up to 0.5, so the result is 100 * 0.7071 / 1.5, about
  // 47.14.
  return 100.0 * std::sqrt(squares / (m - 1)) / mean;
}

void coefficientOfVariation(Result& r) {
  struct Case {
    float samples[8];
    int count;
  };
  const Case cases[] = {
      {{2, 4, 4, 4, 5, 5, 7, 9}, 8},
      {{1, 2}, 2},
      {{-3, -1, -2}, 3},  // a negative mean gives a negative figure
      {{0.5f, 0.25f, 0.125f, 2.0f}, 4},
      {{1800, 1801, 1799, 1802, 1798, 1800}, 6},
  };
  for (const Case& c : cases) {
    float samples[8];
    memcpy(samples, c.samples, sizeof samples);
    SampleStats stats;
    const double want = referenceCv(c.samples, c.count);
    const double got = stats.CV(samples, c.count);
    // The bound grows with the expected figure. It takes fabs(want) because {-3, -1, -2} gives
    // -50: the signed value would make the bound negative and no result could meet it. A NaN
    // result fails too, as its comparison is false.
    PCHECK(r, std::fabs(got - want) <= std::fabs(want) * 1e-5);
  }
  float equal[4] = {2077, 2077, 2077, 2077};
  float zeros[4] = {0, 0, 0, 0};
  SampleStats stats;
  // Equal readings must give a positive zero exactly, since the check compares bits and would
  // refuse -0.0.
  PCHECK_FLOAT(r, stats.CV(equal, 4), 0.0f);
  PCHECK(r, std::isnan(stats.CV(zeros, 4)));  // 0 / 0
  PCHECK(r, std::isnan(stats.CV(equal, 1)));  // no spread from one reading
  PCHECK(r, std::isnan(stats.CV(nullptr, 4)));
}

void waterFilterNeedsTwentyFiveHighs(Result& r) {
  MeanFilter<int32_t> f(25);
  for (int i = 0; i < 51; ++i) f.AddValue(1);  // start-up fills it with 51 readings
  PCHECK_INT(r, f.count(), 25);
  PCHECK_INT(r, f.AddValue(0), 0);
  // The zero is the newest value now, and each further 1 pushes out an older 1. The sum therefore
  // stays at 24, and 24 / 25 is 0 in integers. The 25th high pushes out the zero itself and the
  // mean becomes 25 / 25. The early return keeps one fault from filling the report with repeated
  // lines.
  for (int i = 1; i <= 24; ++i) {
    if (!PCHECK_INT(r, f.AddValue(1), 0)) return;
  }
  PCHECK_INT(r, f.AddValue(1), 1);
}

void integerMeanTruncatesTowardZero(Result& r) {
  struct Case {
    int32_t window;
    int32_t values[5];
    int32_t means[5];
  };
  // Until the window is full the divisor is the number of values held: the first row gives 10,
  // then 30 / 2, then 60 / 3. The signs matter in the third row, where (-7 + 2) / 2 must be -2;
  // rounding downwards would give -3.
  const Case cases[] = {
      {3, {10, 20, 30, 40, 50}, {10, 15, 20, 30, 40}},
      {4, {-1, -2, -2, -2, -2}, {-1, -1, -1, -1, -2}},
      {2, {-7, 2, -1, 4, 0}, {-7, -2, 0, 1, 2}},
      {1, {5, -9, 3, 0, 1}, {5, -9, 3, 0, 1}},
  };
  for (const Case& c : cases) {
    MeanFilter<int32_t> f(c.window);
    for (int i = 0; i < 5; ++i) PCHECK_INT(r, f.AddValue(c.values[i]), c.means[i]);
  }
  MeanFilter<int32_t> extreme(25);
  for (int i = 0; i < 30; ++i) extreme.AddValue(INT32_MAX);
  PCHECK_INT(r, extreme.AddValue(INT32_MAX), INT32_MAX);  // the 64-bit sum does not overflow
  // The second template argument limits the window, so a request for 100 ends up as 8, and a
  // request for 0 is raised to 1.
  MeanFilter<int32_t, 8> clamped(100);
  PCHECK_INT(r, clamped.window(), 8);
  MeanFilter<int32_t> atLeastOne(0);
  PCHECK_INT(r, atLeastOne.window(), 1);
}

void floatMeanOfBatteryReadings(Result& r) {
  MeanFilter<float> f(50);
  PCHECK_FLOAT(r, f.AddValue(12.0f), 12.0f);
  PCHECK_FLOAT(r, f.AddValue(13.0f), 12.5f);
  // The sums 12, 25 and 39.5 are exact in binary, so the division is the one step that rounds and
  // a comparison by bits is fair.
  PCHECK_FLOAT(r, f.AddValue(14.5f), 39.5f / 3.0f);
  MeanFilter<float> two(2);
  two.AddValue(1.0f);
  two.AddValue(3.0f);
  PCHECK_FLOAT(r, two.AddValue(5.0f), 4.0f);  // 1 has left the window
}

void floatSumAddsBeforeItSubtracts(Result& r) {
  // Floats near 1e8 are 8 apart: (1e8 + 1) - 1e8 is 0, where (1e8 - 1e8) + 1 would be 1.
  MeanFilter<float> one(1);
  one.AddValue(1e8f);
  PCHECK_FLOAT(r, one.AddValue(1.0f), 0.0f);
  // The sum goes to 1e8, stays there when the first 1 is added, and stays there again for the
  // second. Taking 1e8 out then leaves 0. A filter that added up its window afresh would answer 1
  // and fail here.
  MeanFilter<float> two(2);
  two.AddValue(1e8f);
  two.AddValue(1.0f);
  PCHECK_FLOAT(r, two.AddValue(1.0f), 0.0f);  // holds 1 and 1, but the sum kept neither
}

// The host runner builds test names from group and name with other characters turned into
// underscores, so two entries must still differ after that.
const portable::Case kCases[] = {
    {"kits", "median of the sorted copy", medianOfSortedCopy},
    {"kits", "median of a hundred readings and its limits", medianOfAHundredReadings},
    {"kits", "coefficient of variation", coefficientOfVariation},
    {"kits", "water filter needs twenty-five highs", waterFilterNeedsTwentyFiveHighs},
    {"kits", "integer mean truncates toward zero", integerMeanTruncatesTowardZero},
    {"kits", "float mean of battery readings", floatMeanOfBatteryReadings},
    {"kits", "float sum adds before it subtracts", floatSumAddsBeforeItSubtracts},
};

}  // namespace

// The list points into a static table, so it stays valid for the whole run and nobody has to free
// it.
portable::CaseList kitsCases() {
  return {kCases, sizeof kCases / sizeof kCases[0]};
}
