// The world model: pump steps move water through the intake line into the bottle; sensors read
// the water and the battery; invariants are checked after every change and every reading.
#include "sim/world/world.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace sim::world {

const char* finding_kind_name(FindingKind kind) {
  switch (kind) {
    case FindingKind::BottleOverflow:
      return "bottle_overflow";
    case FindingKind::StepWhileDisabled:
      return "step_while_disabled";
    case FindingKind::InvariantBroken:
      return "invariant_broken";
  }
  // The switch has no default label, so a value outside the listed kinds ends up here instead of
  // running off the end of the function.
  return "unknown";
}

namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(what);
}

std::string ml_text(double ml) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.3f mL", ml);
  return buf;
}

}  // namespace

// Stops at the first failing check, whose text becomes the exception message. The finiteness tests
// matter because an infinite value would pass a plain lower bound.
void validate(const WorldConfig& c) {
  require(std::isfinite(c.intake_height_cm), "intake height must be a finite number");
  require(std::isfinite(c.line_volume_ml) && c.line_volume_ml >= 0,
          "intake line volume must not be negative");
  require(std::isfinite(c.line_initial_ml) && c.line_initial_ml >= 0 &&
              c.line_initial_ml <= c.line_volume_ml,
          "initial line fill must lie between 0 and the line volume");
  require(std::isfinite(c.ml_per_step) && c.ml_per_step > 0, "mL per step must be positive");
  // At -100 percent the constructor's log1p(-1) would be minus infinity, so the bound is strict.
  require(std::isfinite(c.pump_drift_percent_per_day) && c.pump_drift_percent_per_day > -100,
          "pump drift must be a finite number above -100 percent per day");
  require(std::isfinite(c.bottle_capacity_ml) && c.bottle_capacity_ml > 0,
          "bottle capacity must be positive");
  require(std::isfinite(c.bottle_initial_ml) && c.bottle_initial_ml >= 0 &&
              c.bottle_initial_ml <= c.bottle_capacity_ml,
          "initial bottle volume must lie between 0 and the capacity");
  require(std::isfinite(c.level_noise_counts) && c.level_noise_counts >= 0,
          "level noise must not be negative");
  if (c.quality) {
    require(c.rating.has_value(), "what the water carries needs the site's rating for its flow");
    validate(*c.quality);
  }
  const WorldPins& p = c.pins;
  for (uint16_t pin : {p.water, p.step, p.direction, p.enable, p.battery, p.level}) {
    require(pin < 256, "pin numbers must be below 256");
  }
}

// The comma expression validates the configuration before it is moved, so a bad one throws before
// any member is built. The other initialisers read cfg_, so the class must declare it ahead of
// them. The drift becomes a logarithmic rate per microsecond: 10 percent a day gives ln(1.1) /
// 86400e6.
World::World(WorldConfig cfg)
    : cfg_((validate(cfg), std::move(cfg))),
      line_(cfg_.line_volume_ml, cfg_.line_initial_ml),
      bottle_(cfg_.bottle_capacity_ml, cfg_.bottle_initial_ml),
      noise_(cfg_.seed),
      drift_per_us_(std::log1p(cfg_.pump_drift_percent_per_day / 100.0) / 86400e6) {}

// Console storms are added on top of the configured profile, and where several overlap their
// depths sum.
double World::depth_cm(TimeUs now) const {
  const TimeUs t = scenario_time(now);
  double d = cfg_.depth_cm.at(t);
  for (const Segment& s : storms_) {
    // The end is exclusive, which keeps the fraction below 1 and rules out a division by zero for
    // an empty segment.
    if (t >= s.start && t < s.end) {
      d += shape_value(s, static_cast<double>(t - s.start) / static_cast<double>(s.end - s.start));
    }
  }
  return d;
}

// Zero means no storm. A storm in the profile takes precedence over console storms, and among
// overlapping console storms the first in the list gives the key.
uint64_t World::storm_key(TimeUs now) const {
  const TimeUs t = scenario_time(now);
  const int64_t i = cfg_.depth_cm.segment_at(t);
  if (i >= 0 && cfg_.depth_cm.segments()[static_cast<size_t>(i)].shape == Shape::Storm) {
    // The added 1 keeps segment 0 apart from the "no storm" result.
    return static_cast<uint64_t>(i) + 1;
  }
  // A console storm by its start, in the upper half of the keys so as never to meet a segment's.
  for (const Segment& s : storms_) {
    if (t >= s.start && t < s.end) return (uint64_t{1} << 63) | s.start;
  }
  return 0;
}

// Water exactly at the intake height counts as dry, and intake_dry_ overrides any depth.
bool World::intake_submerged(TimeUs now) const {
  return !intake_dry_ && depth_cm(now) > cfg_.intake_height_cm;
}

void World::add_storm(TimeUs start, TimeUs length, double crest_cm) {
  // Storms over by the new start are dropped, so a later query for a time before that start no
  // longer sees them.
  storms_.erase(std::remove_if(storms_.begin(), storms_.end(),
                               [&](const Segment& s) { return s.end <= start; }),
                storms_.end());
  // A length of 8 s gives a 2 s rise and a time constant of (8 - 2) / 4 = 1.5 s. The minimum of 1
  // covers lengths under 4 us, where the division truncates to zero.
  const TimeUs rise = std::max<TimeUs>(1, length / 4);
  // The recession's time constant a quarter of the time from the crest to the end, as a storm
  // segment given without one.
  storms_.push_back(storm_segment(start, start + length, 0.0, crest_cm, 0.0, rise,
                                  std::max<TimeUs>(1, (length - rise) / 4)));
}

double World::battery_volts(TimeUs now) const {
  if (battery_modelled_) return modelled_volts_;
  return cfg_.battery_volts.at(scenario_time(now));
}

// Adds the still open enable period up to t without closing it, so asking changes nothing. The
// stepping time is returned as booked at the last step.
DriveTime World::drive_until(TimeUs t) const {
  DriveTime d{stepping_us_, enabled_us_};
  if (enable_held_ && t > enabled_since_) d.enabled_us += t - enabled_since_;
  return d;
}

// The drift compounds: at 10 percent a day, a step moves 1.1 * 1.1 = 1.21 times the configured
// volume after two days.
double World::ml_per_step(TimeUs now) const {
  if (drift_per_us_ == 0.0) return cfg_.ml_per_step;
  return cfg_.ml_per_step * std::exp(drift_per_us_ * static_cast<double>(scenario_time(now)));
}

int World::digital_input(uint16_t pin, TimeUs now) {
  check_invariants(now);
  if (pin == cfg_.pins.water) return sensor_wet() ? 0 : 1;
  return kNotDriven;
}

// Noise is drawn just for a level reading with a positive sigma, so battery readings do not shift
// the noise sequence.
int World::analog_input(uint16_t pin, TimeUs now) {
  check_invariants(now);
  if (pin == cfg_.pins.level) {
    const double sigma = cfg_.level_noise_counts;
    return level_counts(depth_cm(now), sigma > 0 ? sigma * noise_.next() : 0.0);
  }
  if (pin == cfg_.pins.battery) return battery_adc_.counts(battery_volts(now));
  return kNotDriven;
}

void World::output_changed(uint16_t pin, uint8_t level, TimeUs now) {
  if (pin >= levels_.size()) return;
  const uint8_t was = levels_[pin];
  const uint8_t is = level ? 1 : 0;
  levels_[pin] = is;
  // The driver holds its current while its enable input is driven LOW (told of every change,
  // and of the level when the pin starts to be driven).
  if (pin == cfg_.pins.enable) {
    // This runs before the unchanged-level return, since a first report of LOW may match the
    // stored level and must still start the clock. A repeated LOW keeps the original start: LOW at
    // 2 s and 3 s, then HIGH at 5 s, books 3 s.
    const bool held = is == 0;
    if (held && !enable_held_) enabled_since_ = now;
    if (!held && enable_held_) enabled_us_ += now - enabled_since_;
    enable_held_ = held;
  }
  if (was == is) return;
  if (pin == cfg_.pins.enable) ++stats_.enable_changes;
  if (pin == cfg_.pins.direction) ++stats_.direction_changes;
  // Only the rising edge moves the pump; the falling edge just stores the level.
  if (pin == cfg_.pins.step && is) step(now);
}

// A run ends on a change of direction or a pause longer than kRunGapUs; a change of enable does
// not end it. A new run clears both report flags, so each run can report one spill and one
// disabled pulse.
void World::note_run(TimeUs now, bool forward, bool enabled, double ml) {
  if (runs_.empty() || runs_.back().forward != forward || now - runs_.back().end > kRunGapUs) {
    runs_.push_back({now, now, forward, 0, 0});
    spill_reported_ = false;
    disabled_reported_ = false;
  }
  PumpRun& r = runs_.back();
  r.end = now;
  ++(enabled ? r.steps : r.disabled_steps);
  // This is the volume the pump displaces, counted even when the intake is dry; water_ml holds the
  // water actually moved.
  if (enabled) r.ml += ml;
}

void World::step(TimeUs now) {
  const bool enabled = driver_enabled();
  const bool forward = direction_forward();
  const double ml = ml_per_step(now);
  // Must come first: the branches below book their water on runs_.back(), which this call creates
  // or extends.
  note_run(now, forward, enabled, ml);
  if (enabled) {
    // Adds the gap since the previous enabled step, so a first step or one after a longer pause
    // adds nothing.
    if (stepped_ && now - last_step_ <= kRunGapUs) stepping_us_ += now - last_step_;
    last_step_ = now;
    stepped_ = true;
  }
  if (!enabled) {
    // The driver ignores pulses while disabled; the firmware should not send them.
    ++stats_.disabled_steps;
    if (!disabled_reported_) {
      disabled_reported_ = true;
      add_finding(now, FindingKind::StepWhileDisabled,
                  std::string("step pulse while the pump driver is disabled (moves nothing), ") +
                      (forward ? "forward" : "backward"));
    }
  } else if (forward) {
    ++stats_.forward_steps;
    // A dry intake pumps air: nothing enters, and the line's water stays where it is.
    if (intake_submerged(now)) {
      stats_.drawn_in_ml += ml;
      PumpRun& run = runs_.back();
      run.water_ml += ml;
      // The line passes on what it cannot hold, and the bottle returns what it cannot take. If 2.0
      // mL leaves the line and 0.5 mL spills, the run books 1.5 mL in the bottle.
      const double past = line_.push(ml);
      const double spilled = past > 0 ? bottle_.add(past) : 0.0;
      run.bottle_ml += past - spilled;
      run.spilled_ml += spilled;
      if (spilled > 0 && !spill_reported_) {
        spill_reported_ = true;
        add_finding(now, FindingKind::BottleOverflow,
                    "sample bottle full at " + ml_text(bottle_.capacity_ml()) + "; water spills");
      }
    }
  } else {
    ++stats_.backward_steps;
    // The books take the amount the line reports, not the nominal ml, so that the water balance
    // still closes.
    const double returned = line_.draw_back(ml);
    stats_.returned_ml += returned;
    runs_.back().water_ml += returned;
  }
  // Checked only once line, bottle and totals are all updated; in between, the balance would not
  // add up.
  check_invariants(now);
}

void World::check_invariants(TimeUs now) {
  if (now < last_now_) broken(now, "time", "time ran backwards");
  last_now_ = now;
  const double line = line_.fill_ml();
  // Written as a negated range so that NaN, which fails every comparison, is reported too.
  if (!(line >= 0 && line <= line_.volume_ml())) {
    broken(now, "line",
           "intake line holds " + ml_text(line) + ", outside 0.." + ml_text(line_.volume_ml()));
  }
  const double bottle = bottle_.volume_ml();
  if (!(bottle >= 0 && bottle <= bottle_.capacity_ml())) {
    broken(now, "bottle",
           "bottle holds " + ml_text(bottle) + ", outside 0.." + ml_text(bottle_.capacity_ml()));
  }
  // Water is neither made nor lost: what came in and was not returned is in the line, the
  // bottle, spilled or carried away in swapped bottles.
  const double before = cfg_.line_initial_ml + cfg_.bottle_initial_ml;
  const double in = before + stats_.drawn_in_ml - stats_.returned_ml;
  const double held = line + bottle + bottle_.spilled_ml() + bottle_.taken_ml();
  // The tolerance grows with the water handled, as rounding errors add up over many steps: 999 mL
  // in all allows 0.001 mL.
  if (!(std::fabs(in - held) <= 1e-6 * (1.0 + stats_.drawn_in_ml + before))) {
    broken(now, "balance",
           "water balance: " + ml_text(in) + " taken in, " + ml_text(held) + " accounted");
  }
}

// Keyed by the invariant's short name, not the message, whose figures can differ at each check.
// The flag is set on every call, including those that add no finding.
void World::broken(TimeUs now, const char* invariant, const std::string& what) {
  invariant_broken_ = true;
  // Each broken invariant is reported once; a broken model would otherwise flood the report.
  if (broken_seen_.insert(invariant).second) {
    add_finding(now, FindingKind::InvariantBroken, what);
  }
}

void World::add_finding(TimeUs now, FindingKind kind, std::string message) {
  findings_.push_back({now, kind, std::move(message)});
}

}  // namespace sim::world
