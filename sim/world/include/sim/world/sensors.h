// The analog sensors as the firmware sees them: the level sensor's and the battery input's ADC
// counts, produced from physical values by inverting the firmware's own calibration.
#pragma once

#include <cstdint>

namespace sim::world {

constexpr int kAdcMax = 4095;

// The firmware's level calibration: depth_cm = counts * kLevelSlope + kLevelOffset.
constexpr double kLevelSlope = -0.0394;
constexpr double kLevelOffset = 81.848;

// Counts (not rounded, not clamped) that the firmware reads as `depth_cm`.
double level_counts_exact(double depth_cm);
// One ADC reading of the level sensor: the exact counts plus `noise_counts`, rounded to the
// nearest count and clamped to 0..4095.
int level_counts(double depth_cm, double noise_counts);

// The firmware's battery reading of a steady input: poly(counts) * 10 * 1.0125 volts, 0 for
// counts outside 1..4095. Computed as the firmware computes it.
double firmware_battery_volts(int counts);

// The ADC count whose firmware reading is nearest to `volts`: 0 for 0 V or less, 4095 above
// the top of the range. Remembers the last answer, as the voltage changes slowly.
class BatteryAdc {
 public:
  int counts(double volts);

 private:
  bool cached_ = false;
  double last_volts_ = 0.0;
  int last_counts_ = 0;
};

int battery_counts(double volts);

}  // namespace sim::world
