// Scales and axis ticks of the report's plots: a linear map from data to pixels, round-number
// value ticks, and time ticks on the wall clock (UTC) for times counted from power-on.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim::report {

// Maps [d0, d1] onto [r0, r1]; an empty domain maps everything to the middle of the range.
struct LinearScale {
  double d0 = 0, d1 = 1, r0 = 0, r1 = 1;
  double operator()(double v) const {
    return d1 == d0 ? (r0 + r1) / 2 : r0 + (v - d0) * (r1 - r0) / (d1 - d0);
  }
};

struct Tick {
  double at;  // data value (seconds since power-on for time ticks)
  std::string label;
};

// [lo, hi] widened to round numbers; a single value or an empty range gets a span around it.
std::pair<double, double> nice_range(double lo, double hi);

// Ticks at multiples of 1, 2 or 5 × 10^k inside [lo, hi], at most `max_ticks` steps apart end
// to end, labelled with as many decimals as the step needs.
// A step below `min_step` is raised to it (1 for counts).
std::vector<Tick> value_ticks(double lo, double hi, int max_ticks, double min_step = 0);

// Ticks for times [t0_s, t1_s] since power-on, at round wall-clock times (power-on was
// `wall_start_s`, seconds since 1970 UTC), at most `max_ticks` of them: "HH:MM:SS" for steps under
// a minute, "HH:MM" above, and the date ("Jun 13") at midnights.
std::vector<Tick> time_ticks(double t0_s, double t1_s, int64_t wall_start_s, int max_ticks);

// "2026-06-12 10:03:05" (UTC) for a time since 1970 in whole seconds.
std::string wall_text(int64_t seconds);

}  // namespace sim::report
