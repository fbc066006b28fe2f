// Inverse calibrations of the level sensor and the battery input.
#include "sim/world/sensors.h"

#include <algorithm>
#include <cmath>

namespace sim::world {

double level_counts_exact(double depth_cm) {
  return (kLevelOffset - depth_cm) / -kLevelSlope;
}

int level_counts(double depth_cm, double noise_counts) {
  const double c = std::nearbyint(level_counts_exact(depth_cm) + noise_counts);
  if (!(c > 0.0)) return 0;  // also NaN
  if (c > kAdcMax) return kAdcMax;
  return static_cast<int>(c);
}

double firmware_battery_volts(int counts) {
  const double x = counts;
  if (x < 1 || x > 4095) return 0.0;
  const double pin = -1.6e-14 * std::pow(x, 4) + 1.18171e-10 * std::pow(x, 3) -
                     3.01211691e-07 * (x * x) + 0.001109019271794 * x + 0.034143524634089;
  return pin * 10 * 1.0125;
}

int battery_counts(double volts) {
  if (!(volts > 0.0)) return 0;
  // The curve rises over 1..4095: find the first count that reads at least `volts`.
  int lo = 1, hi = kAdcMax;
  if (firmware_battery_volts(hi) <= volts) return hi;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (firmware_battery_volts(mid) >= volts) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo > 1 && volts - firmware_battery_volts(lo - 1) < firmware_battery_volts(lo) - volts) {
    return lo - 1;
  }
  return lo;
}

int BatteryAdc::counts(double volts) {
  if (!cached_ || volts != last_volts_) {
    last_counts_ = battery_counts(volts);
    last_volts_ = volts;
    cached_ = true;
  }
  return last_counts_;
}

}  // namespace sim::world
