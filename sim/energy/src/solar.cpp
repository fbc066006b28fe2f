// The sun's position by the low-precision formulas of the astronomical almanac (about 0.01
// degree over this century), which is far finer than a panel's output needs.
#include "sim/energy/solar.h"

#include <algorithm>
#include <cmath>

#include "sim/world/splitmix.h"

namespace sim::energy {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kJ2000UnixS = 946728000.0;  // 2000-01-01 12:00 UTC

}  // namespace

double sun_elevation_sine(double unix_s, double latitude_deg, double longitude_deg) {
  const double n = (unix_s - kJ2000UnixS) / 86400.0;
  const double mean_lon = std::fmod(280.460 + 0.9856474 * n, 360.0) * kDeg;
  const double anomaly = std::fmod(357.528 + 0.9856003 * n, 360.0) * kDeg;
  const double ecl_lon =
      mean_lon + (1.915 * std::sin(anomaly) + 0.020 * std::sin(2 * anomaly)) * kDeg;
  const double obliquity = (23.439 - 0.0000004 * n) * kDeg;
  const double declination = std::asin(std::sin(obliquity) * std::sin(ecl_lon));
  const double right_asc = std::atan2(std::cos(obliquity) * std::sin(ecl_lon), std::cos(ecl_lon));
  // Greenwich mean sidereal time, then the local hour angle.
  const double gmst = std::fmod(280.46061837 + 360.98564736629 * n, 360.0) * kDeg;
  const double hour_angle = gmst + longitude_deg * kDeg - right_asc;
  const double lat = latitude_deg * kDeg;
  return std::sin(lat) * std::sin(declination) +
         std::cos(lat) * std::cos(declination) * std::cos(hour_angle);
}

bool cloudy_day(double unix_s, const SolarSettings& s, uint64_t seed) {
  // The site's solar day, so that a day's weather does not change at midnight UTC.
  const double local_s = unix_s + s.longitude_deg / 15.0 * 3600.0;
  uint64_t state =
      seed ^ (static_cast<uint64_t>(std::floor(local_s / 86400.0)) * 0xd1b54a32d192ed03ull);
  return world::splitmix::unit(state) * 100.0 < s.cloudy_day_percent;
}

double panel_watts(double unix_s, const SolarSettings& s, uint64_t seed) {
  if (s.panel_w <= 0) return 0.0;
  const double sine = sun_elevation_sine(unix_s, s.latitude_deg, s.longitude_deg);
  if (sine <= 0) return 0.0;
  const double sky = cloudy_day(unix_s, s, seed) ? s.cloudy_fraction : 1.0;
  return s.panel_w * s.clear_sky_fraction * sine * sky;
}

}  // namespace sim::energy
