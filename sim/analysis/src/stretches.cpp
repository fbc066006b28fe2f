// The water against the firmware's threshold, second by second: stretches at or above it and
// the windows in them where no cycle started, each with the firmware's reason; and the site's
// storms, with what the firmware did in each of their seconds.
#include <algorithm>
#include <cmath>

#include "sim/analysis/analysis.h"

namespace sim::analysis {

void RunAnalysis::on_sample(const Sample& s) {
  if (finished_) return;
  // The bottle of a cycle just closed: the first second after it has all its water.
  if (bottle_pending_ >= 0 && open_cycle_ != bottle_pending_) {
    Cycle& c = out_.cycles[static_cast<size_t>(bottle_pending_)];
    c.bottle_after_ml = s.bottle_ml;
    if (s.t_us >= c.end_us) bottle_pending_ = -1;
  }
  Cycle* open = open_cycle_ >= 0 ? &out_.cycles[static_cast<size_t>(open_cycle_)] : nullptr;
  if (open != nullptr) open->bottle_after_ml = s.bottle_ml;
  // A spill: the world counts water over the brim; without that count, a bottle at capacity.
  const bool spill_count_grew = !std::isnan(s.spilled_ml) && s.spilled_ml > spilled_seen_ + 1e-9;
  const bool at_brim = s.bottle_ml >= cfg_.bottle_capacity_ml - 1e-6;
  Cycle* pumping = open != nullptr        ? open
                   : bottle_pending_ >= 0 ? &out_.cycles[static_cast<size_t>(bottle_pending_)]
                                          : nullptr;
  if (pumping != nullptr && (spill_count_grew || at_brim)) {
    pumping->spilled = true;
    if (spill_count_grew) pumping->spilled_ml += s.spilled_ml - spilled_seen_;
  }
  if (!std::isnan(s.spilled_ml)) spilled_seen_ = std::max(spilled_seen_, s.spilled_ml);

  if (at_brim && !bottle_was_full_) out_.bottle_full.push_back(s.t_us);
  bottle_was_full_ = at_brim;
  if (s.dash_online >= 0) {
    ++out_.links.dash_sampled_s;
    out_.links.dash_online_s += s.dash_online > 0 ? 1 : 0;
  }

  last_ = s;
  have_sample_ = true;
  track_stretch(s);
  track_storm(s, track_window(s));
}

void RunAnalysis::track_stretch(const Sample& s) {
  const bool above = s.water_depth_cm >= s.threshold_cm;  // false with a NaN
  if (above && !stretch_open_) {
    stretch_ = Stretch{};
    stretch_.id = next_stretch_id_++;
    stretch_.start_us = s.t_us;
    stretch_.threshold_cm = s.threshold_cm;
    stretch_open_ = true;
  } else if (!above && stretch_open_) {
    close_stretch(s.t_us, false);
  }
  if (stretch_open_ && !(s.water_depth_cm <= stretch_.crest_cm)) {
    stretch_.crest_cm = s.water_depth_cm;
    stretch_.crest_us = s.t_us;
  }
}

void RunAnalysis::close_stretch(uint64_t t, bool at_end) {
  stretch_open_ = false;
  stretch_.end_us = t;
  stretch_.open_at_end = at_end;
  if (t - stretch_.start_us >= cfg_.min_stretch_us) out_.stretches.push_back(stretch_);
}

bool RunAnalysis::interval_due(uint64_t t) const {
  // The firmware's own arithmetic: 32-bit milliseconds since its (re)start, wrapping.
  const uint32_t now_ms = static_cast<uint32_t>(millis_at_boot_ + (t - boot_us_) / 1000);
  const uint32_t interval_ms = static_cast<uint32_t>(interval_min_) * 60000u;
  return static_cast<uint32_t>(now_ms - last_sample_ms_) >= interval_ms;
}

bool RunAnalysis::count_allows() const {
  const uint32_t after_next = (samples_since_boot_ + 1) * static_cast<uint32_t>(volume_ml_);
  return static_cast<float>(bottle_setting_ml_) >= static_cast<float>(after_next);
}

Reason RunAnalysis::reason_at(const Sample& s, bool& covered) const {
  covered = false;
  if (open_cycle_ >= 0) {
    const Cycle& c = out_.cycles[static_cast<size_t>(open_cycle_)];
    // A sampling cycle begun in this stretch is the stretch being sampled, not a miss.
    covered = c.trigger != Trigger::StartupPurge && c.start_us >= stretch_.start_us;
    return Reason::PumpRunning;
  }
  if (state_ == "Error") return Reason::HaltedInError;
  if (state_ == "Initialize") return Reason::StartingUp;
  if (volume_ml_ <= 0) return Reason::NoVolume;
  if (!count_allows()) return Reason::BottleCountReached;
  if (!interval_due(s.t_us)) return Reason::IntervalNotDue;
  if (!(s.firmware_depth_cm >= s.threshold_cm)) return Reason::DepthNotMeasured;
  return Reason::Unexplained;  // every condition held: a cycle should have started
}

int RunAnalysis::track_window(const Sample& s) {
  if (!stretch_open_) {
    if (window_open_) close_window(s.t_us, false);
    return -1;
  }
  bool covered = false;
  const Reason r = reason_at(s, covered);
  if (window_open_ && (covered || r != window_.reason)) close_window(s.t_us, false);
  if (covered) return -1;
  if (!window_open_) {
    window_ = MissedWindow{};
    window_.start_us = s.t_us;
    window_.reason = r;
    window_.threshold_cm = s.threshold_cm;
    window_.volume_ml = volume_ml_;
    window_.interval_min = interval_min_;
    window_.bottle_setting_ml = bottle_setting_ml_;
    window_.samples_since_start = samples_since_boot_;
    window_.last_sample_us = last_sample_us_;
    window_.firmware_depth_cm = s.firmware_depth_cm;
    window_open_ = true;
  }
  if (!(s.water_depth_cm <= window_.max_depth_cm)) window_.max_depth_cm = s.water_depth_cm;
  return static_cast<int>(r);
}

void RunAnalysis::close_window(uint64_t t, bool at_end) {
  window_open_ = false;
  window_.end_us = t;
  window_.open_at_end = at_end;
  if (t - window_.start_us < cfg_.min_window_us) return;
  // Waiting for the operator's interval is the sampler doing as it was told, not a miss.
  (window_.reason == Reason::IntervalNotDue ? out_.waits : out_.windows).push_back(window_);
}

void RunAnalysis::finish(uint64_t end_us) {
  if (finished_) return;
  close_cycle(end_us, Outcome::RunEnded, Phase::None);
  if (halted_cycle_ >= 0) out_.cycles[static_cast<size_t>(halted_cycle_)].halt_end_us = end_us;
  if (window_open_) close_window(end_us, true);
  if (stretch_open_) close_stretch(end_us, true);
  storms_.finish(end_us);
  for (; storms_closed_ < storms_.closed().size(); ++storms_closed_) {
    close_storm(storms_.closed()[storms_closed_]);
  }
  out_.end_us = end_us;
  judge_storms();
  judge_quality();
  diagnose();
  finished_ = true;
}

}  // namespace sim::analysis
