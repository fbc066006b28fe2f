// Moving mean of water-presence readings and battery voltages.
#include "MeanFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr int32_t kLow = 0;
constexpr int32_t kHigh = 1;

// The water-presence filter: 25 readings, integer mean.
MeanFilter<int32_t> fullOfHigh() {
  MeanFilter<int32_t> f(25);
  for (int i = 0; i < 25; ++i) f.AddValue(kHigh);
  return f;
}

TEST(MeanFilterWater, OneLowAmongTwentyFourHighGivesZero) {
  for (int lowAt = 0; lowAt < 25; ++lowAt) {
    MeanFilter<int32_t> f = fullOfHigh();
    int32_t mean = -1;
    for (int i = 0; i < 25; ++i) mean = f.AddValue(i == lowAt ? kLow : kHigh);
    EXPECT_EQ(mean, 0) << "LOW at position " << lowAt;
  }
}

TEST(MeanFilterWater, TakesTwentyFiveHighInARowToReturnToOne) {
  MeanFilter<int32_t> f = fullOfHigh();
  EXPECT_EQ(f.AddValue(kLow), 0);
  for (int i = 1; i <= 24; ++i) EXPECT_EQ(f.AddValue(kHigh), 0) << i << " HIGH after the LOW";
  EXPECT_EQ(f.AddValue(kHigh), 1);
  // A LOW in the middle of the recovery starts the count again.
  f.AddValue(kLow);
  for (int i = 0; i < 10; ++i) f.AddValue(kHigh);
  f.AddValue(kLow);
  for (int i = 1; i <= 24; ++i) EXPECT_EQ(f.AddValue(kHigh), 0);
  EXPECT_EQ(f.AddValue(kHigh), 1);
}

TEST(MeanFilterWater, CountsFromTheFirstReadingWhileFilling) {
  MeanFilter<int32_t> f(25);
  EXPECT_EQ(f.count(), 0u);
  EXPECT_EQ(f.AddValue(kHigh), 1);
  EXPECT_EQ(f.AddValue(kHigh), 1);
  EXPECT_EQ(f.AddValue(kHigh), 1);
  EXPECT_EQ(f.count(), 3u);
  EXPECT_EQ(f.AddValue(kLow), 0);
  // Start-up fills it with 51 readings; it holds 25 from then on.
  for (int i = 0; i < 47; ++i) f.AddValue(kHigh);
  EXPECT_EQ(f.count(), 25u);
}

struct IntCase {
  const char* name;
  int32_t window;
  std::vector<int32_t> values;
  std::vector<int32_t> means;  // after each value
};

TEST(MeanFilterInt, IntegerMeanTruncatesTowardZero) {
  const IntCase cases[] = {
      {"filling then sliding", 3, {10, 20, 30, 40, 50}, {10, 15, 20, 30, 40}},
      {"positive remainder", 4, {1, 2, 2, 2}, {1, 1, 1, 1}},
      {"negative remainder truncates up", 4, {-1, -2, -2, -2}, {-1, -1, -1, -1}},
      {"mixed signs", 2, {-7, 2, -1, 4}, {-7, -2, 0, 1}},
      {"window of one", 1, {5, -9, 3}, {5, -9, 3}},
      {"old value leaves the window", 2, {100, 0, 0, 1}, {100, 50, 0, 0}},
  };
  for (const IntCase& c : cases) {
    MeanFilter<int32_t> f(c.window);
    for (size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(f.AddValue(c.values[i]), c.means[i]) << c.name << ", value " << i;
    }
  }
}

TEST(MeanFilterInt, ExtremeReadingsDoNotOverflowTheSum) {
  MeanFilter<int32_t> f(25);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(f.AddValue(INT32_MAX), INT32_MAX);
  // The window turns over from all INT32_MAX to all INT32_MIN.
  for (int64_t lows = 1; lows <= 30; ++lows) {
    const int64_t k = lows < 25 ? lows : 25;
    const int64_t expected = ((25 - k) * INT32_MAX + k * static_cast<int64_t>(INT32_MIN)) / 25;
    ASSERT_EQ(f.AddValue(INT32_MIN), expected) << lows << " INT32_MIN held";
  }
}

TEST(MeanFilterInt, WindowIsClampedToTheStorage) {
  MeanFilter<int32_t, 8> big(100);
  EXPECT_EQ(big.window(), 8u);
  for (int i = 0; i < 8; ++i) big.AddValue(0);
  EXPECT_EQ(big.AddValue(80), 10);  // 80 / 8: one zero left the window

  MeanFilter<int32_t, 8> none(0);
  EXPECT_EQ(none.window(), 1u);
  EXPECT_EQ(none.AddValue(3), 3);
  EXPECT_EQ(none.AddValue(9), 9);
  MeanFilter<int32_t, 8> negative(-4);
  EXPECT_EQ(negative.window(), 1u);
}

// The battery voltage at 2000 ADC counts through the input divider's calibration curve.
double voltsAt2000Counts() {
  const double x = 2000.0;
  return -1.6e-14 * std::pow(x, 4) + 1.18171e-10 * std::pow(x, 3) - 3.01211691e-07 * x * x +
         0.001109019271794 * x + 0.034143524634089;
}

TEST(MeanFilterFloat, BatteryWindowOfFiftyIdenticalReadings) {
  MeanFilter<float> f(50);
  const float reading = static_cast<float>(voltsAt2000Counts());
  float mean = 0;
  for (int i = 0; i < 50; ++i) mean = f.AddValue(reading);
  EXPECT_EQ(f.count(), 50u);
  EXPECT_NEAR(mean, reading, reading * 1e-6);
  EXPECT_NEAR(static_cast<float>(static_cast<double>(mean) * 10 * 1.0125), 17.584, 0.001);
  // A long sample phase: the incremental float sum drifts only by rounding.
  for (int i = 0; i < 100000; ++i) mean = f.AddValue(reading);
  EXPECT_NEAR(mean, reading, reading * 1e-4);
}

TEST(MeanFilterFloat, MeanOfTheLastFiftyReadings) {
  MeanFilter<float> f(50);
  std::vector<float> readings;
  for (int i = 0; i < 180; ++i) readings.push_back(1.2f + 0.01f * static_cast<float>(i % 37));
  for (size_t i = 0; i < readings.size(); ++i) {
    const float mean = f.AddValue(readings[i]);
    const size_t first = i >= 49 ? i - 49 : 0;
    double expected = 0;
    for (size_t k = first; k <= i; ++k) expected += readings[k];
    expected /= static_cast<double>(i - first + 1);
    ASSERT_NEAR(mean, expected, 1e-4) << "after reading " << i;
  }
}

TEST(MeanFilterFloat, FloatDivisionKeepsFractions) {
  MeanFilter<float> f(50);
  EXPECT_EQ(f.AddValue(1.0f), 1.0f);
  EXPECT_EQ(f.AddValue(2.0f), 1.5f);
  EXPECT_EQ(f.AddValue(0.0f), 1.0f);
  EXPECT_EQ(f.AddValue(-7.0f), -1.0f);
}

// The float sum takes the new value first and then gives up the leaving one; the rounding of
// (sum + new) - old differs from that of (sum - old) + new. Near 1e8 floats are 8 apart, so a
// reading of 1 is lost when it is added to a sum of 1e8 but kept when the 1e8 leaves first.
TEST(MeanFilterFloat, SumAddsTheNewValueBeforeSubtractingTheLeavingOne) {
  struct Case {
    const char* name;
    int32_t window;
    std::vector<float> values;
    float mean;  // after the last value
  };
  const Case cases[] = {
      // (1e8 + 1) - 1e8 = 0; the other order would give (1e8 - 1e8) + 1 = 1.
      {"window of one", 1, {1e8f, 1.0f}, 0.0f},
      // The window holds 1 and 1, but the sum kept neither: (1e8 + 1) - 1e8 = 0, mean 0; the
      // other order would keep the second 1 (mean 0.5).
      {"window of two", 2, {1e8f, 1.0f, 1.0f}, 0.0f},
      // The lost ones stay lost: the sum is 0 while the window holds 1, 1, 1, 1.
      {"window of four", 4, {1e8f, 1.0f, 1.0f, 1.0f, 1.0f}, 0.0f},
  };
  for (const Case& c : cases) {
    MeanFilter<float> f(c.window);
    float mean = 0;
    for (float v : c.values) mean = f.AddValue(v);
    EXPECT_EQ(mean, c.mean) << c.name;
  }
}

TEST(MeanFilterFloat, InvalidReadingEntersAsZeroAndLowersTheMean) {
  MeanFilter<float> f(50);
  for (int i = 0; i < 50; ++i) f.AddValue(1.6f);
  EXPECT_NEAR(f.AddValue(0.0f), 1.6f * 49 / 50, 1e-5);
}

}  // namespace
