// A solar panel's output over the day: the sun's elevation at the site's latitude and longitude
// on the date, a clear sky's share of the panel's rating, and cloudy days drawn from the seed.
#pragma once

#include <cstdint>

#include "sim/energy/energy_settings.h"

namespace sim::energy {

// Sine of the sun's elevation at unix time `unix_s` (negative below the horizon).
double sun_elevation_sine(double unix_s, double latitude_deg, double longitude_deg);
// Whether the site's day holding `unix_s` is cloudy, drawn from `seed` and the day alone.
bool cloudy_day(double unix_s, const SolarSettings& s, uint64_t seed);
// The panel's output in watts at `unix_s`.
double panel_watts(double unix_s, const SolarSettings& s, uint64_t seed);

}  // namespace sim::energy
