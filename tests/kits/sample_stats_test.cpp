// Median and coefficient of variation of level readings.
#include "SampleStats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Sample coefficient of variation computed plainly in double, independent of the kit's
// float rounding steps.
double referenceCvPercent(const std::vector<float>& v) {
  // Summing in double keeps rounding far below the tolerances of the CV comparisons. The caller
  // must pass at least two readings with a nonzero mean, since both v.size() - 1 and the mean are
  // divisors.
  double sum = 0;
  for (float x : v) sum += x;
  const double mean = sum / static_cast<double>(v.size());
  double squares = 0;
  for (float x : v) squares += (x - mean) * (x - mean);
  // The n - 1 divisor makes this the sample deviation, and the signed mean gives the result its
  // sign. For 2, 4, 4, 4, 5, 5, 7, 9 the squares add up to 32, so the result is 100 * sqrt(32 / 7)
  // / 5, about 42.76.
  return 100.0 * std::sqrt(squares / static_cast<double>(v.size() - 1)) / mean;
}

std::vector<float> alternating(float a, float b, int each) {
  std::vector<float> v;
  for (int i = 0; i < each; ++i) {
    v.push_back(a);
    v.push_back(b);
  }
  return v;
}

struct MedianCase {
  const char* name;
  std::vector<float> samples;
  float expected;
};

// In the NaN case the sort order decides the result: 1, 2, NaN has 2 in the middle, while NaN at
// the front would give 1.
TEST(SampleStatsMedian, MiddleOfTheSortedCopy) {
  const MedianCase cases[] = {
      {"single", {7.5f}, 7.5f},
      {"odd, unsorted", {3, 1, 2}, 2},
      {"odd, descending with duplicates", {9, 9, 4, 4, 1}, 4},
      {"odd, negatives", {-5, 10, -20, 0, 3}, 0},
      {"even, mean of the two middle", {4, 1, 3, 2}, 2.5f},
      {"even, middle values far apart", {1, 1000, 3000, 4095}, 2000},
      {"even, two values", {10, 11}, 10.5f},
      {"alternating a,b 50 each: (a+b)/2 though no reading has it", alternating(1000, 1001, 50),
       1000.5f},
      {"alternating far apart", alternating(4095, 0, 50), 2047.5f},
      {"NaN sorts last", {NAN, 1, 2}, 2},
  };
  for (const MedianCase& c : cases) {
    SampleStats stats;
    std::vector<float> samples = c.samples;
    EXPECT_EQ(stats.median(samples.data(), static_cast<int>(samples.size())), c.expected) << c.name;
  }
}

TEST(SampleStatsMedian, HundredReadingsGiveMeanOfFiftiethAndFiftyFirst) {
  // 0..99 scrambled: the 50th and 51st smallest are 49 and 50.
  std::vector<float> samples;
  // 37 and 100 share no factor, so the 100 products modulo 100 hit each value from 0 to 99 once.
  for (int i = 0; i < 100; ++i) samples.push_back(static_cast<float>((i * 37) % 100));
  SampleStats stats;
  EXPECT_EQ(stats.median(samples.data(), 100), 49.5f);
}

TEST(SampleStatsMedian, LeavesCallersArrayUnchanged) {
  float samples[] = {5, 3, 9, 1, 7, 2};
  float before[6];
  std::memcpy(before, samples, sizeof samples);
  SampleStats stats;
  EXPECT_EQ(stats.median(samples, 6), 4.0f);
  // Comparing the bytes also catches a reordering, which an in-place sort would leave behind even
  // with a correct median.
  EXPECT_EQ(std::memcmp(before, samples, sizeof samples), 0);
}

TEST(SampleStatsMedian, EarlierCallsDoNotAffectLaterOnes) {
  SampleStats stats;
  float big[] = {100, 200, 300, 400, 500};
  float small[] = {1, 2, 3};
  EXPECT_EQ(stats.median(big, 5), 300);
  EXPECT_EQ(stats.median(small, 3), 2);
  EXPECT_EQ(stats.median(big, 2), 150);  // only the first m values count
}

TEST(SampleStatsMedian, CountOutsideTheBufferGivesNaNAndWritesNothingPastIt) {
  // The kit's buffer is followed by a guard: a count above the capacity must not touch it.
  struct Guarded {
    SampleStats stats;
    float guard[8];
  } g;
  for (float& x : g.guard) x = -1.0f;
  // The array is as long as the largest count tried, so an unchecked copy would read valid memory
  // and show up as 42 written over the guard's -1.
  std::vector<float> samples(SampleStats::kCapacity + 8, 42.0f);
  const int counts[] = {SampleStats::kCapacity + 1, SampleStats::kCapacity + 8, 0, -1, -100};
  for (int m : counts) {
    EXPECT_TRUE(std::isnan(g.stats.median(samples.data(), m))) << "m=" << m;
  }
  for (float x : g.guard) EXPECT_EQ(x, -1.0f);
  EXPECT_TRUE(std::isnan(g.stats.median(nullptr, 3)));
  EXPECT_EQ(g.stats.median(samples.data(), SampleStats::kCapacity), 42.0f);
}

// The zero is compared exactly, so the computed mean must equal the readings. Sums such as 100 *
// 4095 = 409500 are whole numbers below 2^24, which float holds without rounding.
TEST(SampleStatsCv, AllEqualReadingsGiveZero) {
  const float levels[] = {1000.0f, 1.0f, 4095.0f, 2077.0f};
  for (float level : levels) {
    std::vector<float> samples(100, level);
    SampleStats stats;
    EXPECT_EQ(stats.CV(samples.data(), 100), 0.0f) << level;
  }
}

// Mean and deviation are both zero here, and 0 / 0 yields NaN instead of a CV of zero.
TEST(SampleStatsCv, AllZerosAreNotANumber) {
  std::vector<float> samples(100, 0.0f);
  SampleStats stats;
  EXPECT_TRUE(std::isnan(stats.CV(samples.data(), 100)));
}

TEST(SampleStatsCv, SingleReadingOrNoReadingIsNotANumber) {
  float one[] = {1234.0f};
  SampleStats stats;
  EXPECT_TRUE(std::isnan(stats.CV(one, 1)));  // m - 1 = 0 readings of spread
  EXPECT_TRUE(std::isnan(stats.CV(one, 0)));
  EXPECT_TRUE(std::isnan(stats.CV(one, -3)));
  EXPECT_TRUE(std::isnan(stats.CV(nullptr, 5)));
}

TEST(SampleStatsCv, MatchesTheSampleCoefficientOfVariation) {
  std::vector<float> adcNoise;
  for (int i = 0; i < 100; ++i) adcNoise.push_back(static_cast<float>(1800 + (i * 53) % 41 - 20));
  const std::vector<float> cases[] = {
      {2, 4, 4, 4, 5, 5, 7, 9},  // mean 5, s = sqrt(32/7)
      {1, 2},
      {-3, -1, -2},  // negative mean: negative CV
      {0.5f, 0.25f, 0.125f, 2.0f},
      alternating(1000, 1001, 50),
      adcNoise,
  };
  for (const std::vector<float>& c : cases) {
    std::vector<float> samples = c;
    SampleStats stats;
    const double expected = referenceCvPercent(c);
    // expected is negative for the case with a negative mean; fabs keeps the tolerance positive,
    // as a negative one could not be met.
    EXPECT_NEAR(stats.CV(samples.data(), static_cast<int>(samples.size())), expected,
                std::fabs(expected) * 1e-5)
        << "first reading " << c[0] << ", " << c.size() << " readings";
    EXPECT_EQ(samples, c) << "CV must not change the readings";
  }
}

TEST(SampleStatsCv, WorksBeyondTheMedianBufferSize) {
  // CV needs no copy, so a batch larger than the median's capacity is still evaluated.
  std::vector<float> samples = alternating(90, 110, 100);
  SampleStats stats;
  // Each reading lies 10 from the mean of 100, so the CV is 100 * sqrt(20000 / 199) / 100, about
  // 10.025.
  EXPECT_NEAR(stats.CV(samples.data(), 200), referenceCvPercent(samples), 1e-4);
}

}  // namespace
