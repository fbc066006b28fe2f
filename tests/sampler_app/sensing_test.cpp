// Sensing and signal conditioning: water-presence filter, battery curve and filter, level
// measurement (median, CV, depth).
#include <cmath>

#include "firmware_fixture.h"

namespace sampler_test {
namespace {

using Sensing = FirmwareTest;

// Count 0 must read as 0.0 V although the curve's constant term alone is about 0.034 V, so zero is
// treated apart from the curve. Count 1 already follows it: 0.0341 + 0.0011 gives 0.035.
TEST_F(Sensing, BatteryCurveAtKnownCounts) {
  struct Case {
    int counts;
    double volts;
  } cases[] = {{0, 0.0}, {1, 0.035}, {1000, 0.944}, {2000, 1.737}, {4095, 3.140}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counts);
    world.battery_counts = c.counts;
    EXPECT_NEAR(ReadVoltage(VOLT_PIN), c.volts, 0.0005);
  }
}

// The curve is evaluated in single precision; every reading stays within two float steps of the
// calibration's double-precision form rounded to float, as the firmware used to compute it.
TEST_F(Sensing, BatteryCurveMatchesItsDoublePrecisionFormAtEveryCount) {
  for (int counts = 1; counts <= 4095; ++counts) {
    world.battery_counts = counts;
    const double x = counts;
    const auto reference =
        static_cast<float>(-1.6e-14 * std::pow(x, 4) + 1.18171e-10 * std::pow(x, 3) -
                           3.01211691e-07 * (x * x) + 0.001109019271794 * x + 0.034143524634089);
    const auto got = static_cast<float>(ReadVoltage(VOLT_PIN));
    const float step = std::nextafter(reference, 10.0f) - reference;
    ASSERT_LE(std::fabs(got - reference), 2 * step) << counts << " counts";
  }
}

TEST_F(Sensing, BatteryWindowOfFiftyReadingsGivesTheScaledMean) {
  world.battery_counts = 2000;
  for (int i = 0; i < 50; ++i) updateBatteryVoltage();
  // The curve gives about 1.7367 V at 2000 counts, and battVolt is about 10.125 times that.
  EXPECT_NEAR(battVolt, 17.584f, 0.001f);
}

TEST_F(Sensing, InvalidBatteryReadingEntersTheFilterAsZeroVolts) {
  world.battery_counts = 2000;
  updateBatteryVoltage();
  const float one_good = battVolt;
  world.battery_counts = 0;
  updateBatteryVoltage();
  // The mean covers the readings taken so far, not a full window of fifty: one good reading and
  // one zero give half.
  EXPECT_NEAR(battVolt, one_good / 2, 0.0001f);
}

TEST_F(Sensing, WaterFilterNeedsAWholeWindowOfDryReadings) {
  // One wet reading among the last 25 keeps waterMean at 0; 25 dry readings in a row give 1.
  world.wet_after_steps = 0;  // wet
  waterMean = static_cast<uint32_t>(meanFilter.AddValue(digitalRead(WATER_PIN)));
  EXPECT_EQ(waterMean, 0u);
  world.intake_dry = true;
  for (int i = 0; i < 24; ++i) {
    waterMean = static_cast<uint32_t>(meanFilter.AddValue(digitalRead(WATER_PIN)));
    EXPECT_EQ(waterMean, 0u) << "after " << i + 1 << " dry readings";
  }
  // The cast drops the fraction, so 24 dry readings out of 25 (0.96) still give 0. This 25th dry
  // reading pushes the wet one out of the window.
  waterMean = static_cast<uint32_t>(meanFilter.AddValue(digitalRead(WATER_PIN)));
  EXPECT_EQ(waterMean, 1u);
}

TEST_F(Sensing, SteadyLevelGivesMedianZeroCvAndDepth) {
  world.level_counts = 1000;
  const uint32_t start = NowMs();
  measureLevel();
  EXPECT_EQ(smoothed, 1000.0f);
  EXPECT_EQ(smoothedCV, 0.0f);
  EXPECT_EQ(depth, 42.448f);
  EXPECT_EQ(v, 1000);
  // 100 readings, each followed by a 10 ms pause.
  EXPECT_GE(NowMs() - start, 1000u);
  EXPECT_LT(NowMs() - start, 1100u);
}

TEST_F(Sensing, MedianOfTwoAlternatingValuesIsTheirMidpoint) {
  world.level_sequence = {900, 1100};
  measureLevel();
  // The 100 readings are 50 of each value, so the two middle ones after sorting are 900 and 1100.
  EXPECT_EQ(smoothed, 1000.0f);
  EXPECT_GT(smoothedCV, 0.0f);
  EXPECT_EQ(measurements[0], 900.0f);
  EXPECT_EQ(measurements[1], 1100.0f) << "the caller's readings stay in their order";
}

// The calibration's stated points: 81.848 cm at 0 counts, 42.448 cm at 1000, about 0 cm at 2077,
// and below zero past it, unclamped.
TEST_F(Sensing, DepthFollowsTheCalibrationWithoutClamping) {
  struct Case {
    int counts;
    float depth;
    float within;
  } cases[] = {
      {0, 81.848f, 0.0f}, {1000, 42.448f, 0.0f}, {2077, 0.0f, 0.02f}, {4095, -79.495f, 0.001f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counts);
    world.level_counts = c.counts;
    measureLevel();
    EXPECT_NEAR(depth, c.depth, c.within);
  }
}

TEST_F(Sensing, AllZeroReadingsGiveANotANumberCv) {
  world.level_counts = 0;
  measureLevel();
  // The CV divides by the mean, and 0 / 0 is not a number; the depth does not depend on it.
  EXPECT_TRUE(std::isnan(smoothedCV));
  EXPECT_EQ(depth, 81.848f);
}

TEST_F(Sensing, MeasurementNeverWritesPastItsArray) {
  NUMSAMPLES = 250;
  world.level_counts = 1500;
  measureLevel();
  EXPECT_EQ(smoothed, 1500.0f);
}

}  // namespace
}  // namespace sampler_test
