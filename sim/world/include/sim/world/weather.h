// A season's weather drawn from a seed: storms on a slowly drifting base flow, turned into the
// water depth's plan.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/clock.h"
#include "sim/world/profile.h"

namespace sim::world {

constexpr TimeUs kWeatherMinute = TimeUs{60} * 1000000;
constexpr TimeUs kWeatherDay = TimeUs{24} * 60 * kWeatherMinute;
// The deepest the drawn water gets: crests are cut to it.
constexpr double kMaxWeatherDepthCm = 1000.0;

// What the weather is drawn from. Storm starts arrive at exponential gaps of mean
// `mean_interval_us`; a storm's crest above the base flow is log-normal (median
// `crest_median_cm`, `crest_spread` the sigma of its logarithm); its rise (start to crest) and
// recession (crest to end) are uniform in their ranges. No storm starts in a dry spell: from each
// multiple of `dry_spell_every_us` on for `dry_spell_length_us`.
struct RandomWeather {
  TimeUs mean_interval_us = 0;  // 0: no drawn weather
  double crest_median_cm = 30.0;
  double crest_spread = 0.5;
  TimeUs rise_min_us = 30 * kWeatherMinute;
  TimeUs rise_max_us = 180 * kWeatherMinute;
  TimeUs recession_min_us = 120 * kWeatherMinute;
  TimeUs recession_max_us = 720 * kWeatherMinute;
  double base_cm = 20.0;
  double base_drift_cm_per_day = 0.0;
  TimeUs dry_spell_every_us = 0;  // 0: no dry spells
  TimeUs dry_spell_length_us = 0;
};

// One drawn storm. Times since power-on; the crest is above the base flow at the start.
struct DrawnStorm {
  TimeUs start_us = 0;
  double crest_cm = 0.0;
  TimeUs rise_us = 0;
  TimeUs recession_us = 0;
  TimeUs end_us() const { return start_us + rise_us + recession_us; }
};

// The base flow at `t`: base_cm drifting, never below 0 nor above kMaxWeatherDepthCm.
double weather_base_cm(const RandomWeather& w, TimeUs t);

// Whether `t` falls in a dry spell.
bool in_dry_spell(const RandomWeather& w, TimeUs t);

// The storms of a run of `duration_us`, in time order. A storm drawn to start while the one
// before still runs starts when that one ends; one that would start in a dry spell or at or
// after the run's end is not drawn. The same inputs give the same storms on every host; the
// generator is the seed's own stream for the weather, apart from the drawn faults'.
std::vector<DrawnStorm> draw_storms(const RandomWeather& w, uint64_t seed, TimeUs duration_us);

// The water depth over a run of `duration_us`: the base flow, and each storm a storm segment
// from the base at its start, cresting `crest_cm` above that, back to the base at its end.
Profile weather_profile(const RandomWeather& w, const std::vector<DrawnStorm>& storms,
                        TimeUs duration_us);

}  // namespace sim::world
