// How many storms a scenario's drawn weather may make.
#include "sim/scenario/scenario_weather.h"

#include "sim/scenario/time_text.h"

namespace sim::scenario {

// Estimates the number of storms as run length divided by mean interval, and returns an empty text
// when that is within the limit. An interval of 0 leaves first, before the division.
std::string drawn_storms_refusal(const RandomWeather& w, TimeUs duration_us) {
  if (w.mean_interval_us == 0) return "";
  const uint64_t expected = duration_us / w.mean_interval_us;
  if (expected <= kMaxDrawnStorms) return "";
  // Rounded up to whole minutes: a bare 90 seconds becomes 2 minutes, since 1 would exceed the
  // limit again.
  const TimeUs least_min = (duration_us / kMaxDrawnStorms + kMinute - 1) / kMinute;
  return "about " + std::to_string(expected) + " storms would be drawn in " +
         format_duration(duration_us) + ", at most " + std::to_string(kMaxDrawnStorms) +
         " a run: make mean_interval at least " + format_duration(least_min * kMinute) +
         " or the run shorter";
}

}  // namespace sim::scenario
