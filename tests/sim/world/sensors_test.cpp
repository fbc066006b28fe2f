// The analog sensors: level counts invert the firmware's depth formula, battery counts invert
// its voltage polynomial, and the noise is a deterministic standard normal.
#include "sim/world/sensors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/world/noise.h"

namespace sim::world {
namespace {

// The firmware's reading of one level count, as it computes it (double, rounded to float).
float firmware_depth(int counts) {
  return static_cast<float>(static_cast<float>(counts) * -0.0394 + 81.848);
}

TEST(LevelSensor, FirmwareReadsBackTheDepthWithinHalfACount) {
  const double half_count_cm = 0.0394 / 2 + 1e-6;
  for (double depth = -79.0; depth <= 81.8; depth += 0.37) {
    const int c = level_counts(depth, 0.0);
    ASSERT_GE(c, 0);
    ASSERT_LE(c, kAdcMax);
    EXPECT_NEAR(firmware_depth(c), depth, half_count_cm) << "depth " << depth;
  }
  EXPECT_EQ(level_counts(42.448, 0.0), 1000);
  EXPECT_EQ(level_counts(0.0, 0.0), 2077);
}

TEST(LevelSensor, ClampsToTheAdcRange) {
  EXPECT_EQ(level_counts(90.0, 0.0), 0);       // deeper than 0 counts can show
  EXPECT_EQ(level_counts(-100.0, 0.0), 4095);  // below the sensor's range
  EXPECT_EQ(level_counts(42.448, -5000.0), 0);
  EXPECT_EQ(level_counts(42.448, 5000.0), 4095);
  EXPECT_EQ(level_counts(42.448, 2.4), 1002);
  EXPECT_EQ(level_counts(42.448, -2.6), 997);
}

TEST(BatteryInput, CurveRisesOverTheWholeAdcRange) {
  EXPECT_EQ(firmware_battery_volts(0), 0.0);
  EXPECT_EQ(firmware_battery_volts(4096), 0.0);
  for (int c = 2; c <= kAdcMax; ++c) {
    ASSERT_GT(firmware_battery_volts(c), firmware_battery_volts(c - 1)) << "count " << c;
  }
}

TEST(BatteryInput, FirmwareReadsBackTheTargetVolts) {
  for (double volts = 0.5; volts <= 31.5; volts += 0.173) {
    const int c = battery_counts(volts);
    ASSERT_GE(c, 1);
    // The nearest count: no other count reads closer to the target.
    const double err = std::fabs(firmware_battery_volts(c) - volts);
    EXPECT_LE(err, std::fabs(firmware_battery_volts(c - 1) - volts)) << volts;
    if (c < kAdcMax) {
      EXPECT_LE(err, std::fabs(firmware_battery_volts(c + 1) - volts)) << volts;
    }
    EXPECT_LT(err, 0.02) << volts;  // the ADC step is at most about 0.011 V on this curve
  }
  EXPECT_NEAR(firmware_battery_volts(battery_counts(12.6)), 12.6, 0.005);
  EXPECT_EQ(battery_counts(0.0), 0);
  EXPECT_EQ(battery_counts(-3.0), 0);
  EXPECT_EQ(battery_counts(100.0), kAdcMax);

  BatteryAdc adc;
  EXPECT_EQ(adc.counts(12.6), battery_counts(12.6));
  EXPECT_EQ(adc.counts(3.3), battery_counts(3.3));
}

TEST(GaussianNoise, SameSeedSameSequenceOtherSeedOther) {
  GaussianNoise a(42), b(42), c(43);
  int differ = 0;
  for (int i = 0; i < 1000; ++i) {
    const double x = a.next();
    ASSERT_EQ(x, b.next()) << "draw " << i;
    differ += x != c.next();
  }
  EXPECT_GT(differ, 990);
}

TEST(GaussianNoise, IsAStandardNormal) {
  GaussianNoise g(7);
  const int n = 200000;
  double sum = 0, sq = 0;
  int within_one = 0;
  for (int i = 0; i < n; ++i) {
    const double x = g.next();
    ASSERT_TRUE(std::isfinite(x));
    sum += x;
    sq += x * x;
    within_one += std::fabs(x) < 1.0;
  }
  const double mean = sum / n;
  EXPECT_NEAR(mean, 0.0, 0.01);
  EXPECT_NEAR(std::sqrt(sq / n - mean * mean), 1.0, 0.01);
  EXPECT_NEAR(static_cast<double>(within_one) / n, 0.6827, 0.005);
}

}  // namespace
}  // namespace sim::world
