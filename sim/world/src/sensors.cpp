// Inverse calibrations of the level sensor and the battery input.
#include "sim/world/sensors.h"

#include <algorithm>
#include <array>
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

namespace {

// The firmware's reading of every count, worked out once: a battery that changes all the time
// is read on every pass of the firmware's loop.
const std::array<double, kAdcMax + 1>& battery_table() {
  static const std::array<double, kAdcMax + 1> table = [] {
    std::array<double, kAdcMax + 1> t{};
    for (int c = 0; c <= kAdcMax; ++c) t[static_cast<size_t>(c)] = firmware_battery_volts(c);
    return t;
  }();
  return table;
}

}  // namespace

int battery_counts(double volts) {
  if (!(volts > 0.0)) return 0;
  const auto& v = battery_table();
  // The curve rises over 1..4095: find the first count that reads at least `volts`.
  if (v[kAdcMax] <= volts) return kAdcMax;
  const int lo = static_cast<int>(std::lower_bound(v.begin() + 1, v.end(), volts) - v.begin());
  const auto at = [&](int c) { return v[static_cast<size_t>(c)]; };
  if (lo > 1 && volts - at(lo - 1) < at(lo) - volts) return lo - 1;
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
