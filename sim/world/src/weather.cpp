// The seeded drawing of a season's storms and the water depth they make.
#include "sim/world/weather.h"

#include <algorithm>
#include <cmath>

#include "sim/world/splitmix.h"

namespace sim::world {

namespace {

constexpr TimeUs kMs = 1000;
constexpr double kTwoPi = 6.283185307179586;

constexpr TimeUs kS = 1000000;

// Uniform in [lo, hi] in whole seconds (rounded up from lo, down from hi).
TimeUs uniform_s(uint64_t& state, TimeUs lo_us, TimeUs hi_us) {
  const TimeUs lo = (lo_us + kS - 1) / kS, hi = std::max(lo, hi_us / kS);
  return (lo + splitmix::below(state, hi - lo + 1)) * kS;
}

// A standard normal draw (Box-Muller, one of the pair).
double standard_normal(uint64_t& state) {
  const double u1 = 1.0 - splitmix::unit(state);  // (0, 1]: the logarithm stays finite
  const double u2 = splitmix::unit(state);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

// The base flow from `a` to `b` as straight segments, bent where the drift meets a limit.
void add_base(const RandomWeather& w, Profile& p, TimeUs a, TimeUs b) {
  if (b <= a) return;
  const double from = weather_base_cm(w, a), to = weather_base_cm(w, b);
  const double drift = w.base_drift_cm_per_day;
  const double limit = drift < 0 ? 0.0 : kMaxWeatherDepthCm;
  const double unclamped =
      w.base_cm + drift * static_cast<double>(b) / static_cast<double>(kWeatherDay);
  if (drift != 0 && from != limit && (drift < 0 ? unclamped < 0 : unclamped > limit)) {
    // The drift reaches the limit between a and b: a ramp to it, then a hold.
    const double at_limit = static_cast<double>(kWeatherDay) * (limit - w.base_cm) / drift;
    const TimeUs bend = std::clamp(static_cast<TimeUs>(at_limit), a + 1, b);
    p.add_segment({a, bend, from, limit, Shape::Linear});
    if (bend < b) p.add_segment({bend, b, limit, limit, Shape::Linear});
    return;
  }
  p.add_segment({a, b, from, to, Shape::Linear});
}

}  // namespace

double weather_base_cm(const RandomWeather& w, TimeUs t) {
  const double v = w.base_cm + w.base_drift_cm_per_day * static_cast<double>(t) /
                                   static_cast<double>(kWeatherDay);
  return std::clamp(v, 0.0, kMaxWeatherDepthCm);
}

bool in_dry_spell(const RandomWeather& w, TimeUs t) {
  if (w.dry_spell_every_us == 0 || t < w.dry_spell_every_us) return false;
  return t % w.dry_spell_every_us < w.dry_spell_length_us;
}

std::vector<DrawnStorm> draw_storms(const RandomWeather& w, uint64_t seed, TimeUs duration_us) {
  std::vector<DrawnStorm> out;
  if (w.mean_interval_us == 0) return out;
  // Its own stream: the drawn faults start from the seed with another constant.
  uint64_t state = seed ^ 0xbb67ae8584caa73bull;
  const double mean_ms = static_cast<double>(w.mean_interval_us / kMs);
  TimeUs arrival = 0;  // the last drawn arrival
  TimeUs free_at = 0;  // the end of the last storm
  while (true) {
    // Exponential gaps in whole milliseconds, as the drawn faults' are, weighed against the
    // time left before they are added.
    const double gap_ms = std::max(1.0, std::floor(-mean_ms * std::log1p(-splitmix::unit(state))));
    const TimeUs left_us = duration_us - arrival;
    if (gap_ms >= static_cast<double>(left_us / kMs + (left_us % kMs != 0))) break;
    arrival += static_cast<TimeUs>(gap_ms) * kMs;
    // Every arrival draws all its figures, so that whether one is kept does not shift the next.
    const double crest = w.crest_median_cm * std::exp(w.crest_spread * standard_normal(state));
    const TimeUs rise = uniform_s(state, w.rise_min_us, w.rise_max_us);
    const TimeUs recession = uniform_s(state, w.recession_min_us, w.recession_max_us);
    const TimeUs start = std::max(arrival, free_at);
    if (start >= duration_us || in_dry_spell(w, start)) continue;
    DrawnStorm s{start, 0.0, rise, recession};
    // Hundredths of a cm, at least one, cut so the crest stays within the deepest water.
    const double room =
        kMaxWeatherDepthCm - std::max(weather_base_cm(w, start), weather_base_cm(w, s.end_us()));
    s.crest_cm = std::min(std::max(0.01, std::round(crest * 100.0) / 100.0), room);
    out.push_back(s);
    free_at = s.end_us();
  }
  return out;
}

Profile weather_profile(const RandomWeather& w, const std::vector<DrawnStorm>& storms,
                        TimeUs duration_us) {
  Profile p = Profile::constant(weather_base_cm(w, 0));
  TimeUs t = 0;
  for (const DrawnStorm& s : storms) {
    add_base(w, p, t, s.start_us);
    const double from = weather_base_cm(w, s.start_us);
    const double to = weather_base_cm(w, s.end_us());
    // The recession's time constant is a quarter of its limb, as for a storm segment given
    // without one.
    p.add_segment(storm_segment(s.start_us, s.end_us(), from, from + s.crest_cm, to, s.rise_us,
                                std::max<TimeUs>(1, s.recession_us / 4)));
    t = s.end_us();
  }
  if (w.base_drift_cm_per_day != 0) add_base(w, p, t, std::max(t, duration_us));
  return p;
}

}  // namespace sim::world
