// The firmware's side of the run as its events show it: state changes make the cycles, the
// Dash server's writes to the device make its settings, a restart resets both.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "sim/analysis/analysis.h"

namespace sim::analysis {
namespace {

// A missing key or a value that is not text reads as empty, which matches none of the event types,
// so such an event is passed over.
std::string text_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A time of 0 stands for "not reached". A cycle still open has an end of 0, which is before its
// start, so its last phase gives kNone as well. From 2000000 to 5500000 is 3.5 s.
double seconds_between(uint64_t from, uint64_t to) {
  if (from == 0 || to < from) return kNone;
  return static_cast<double>(to - from) / 1e6;
}

// The whole number the firmware reads from a pin's text: leading digits, saturated to 32 bits.
int32_t firmware_int(const std::string& text) {
  // Text without leading digits gives 0, "3.7" gives 3, and "5000000000" stops at 2147483647.
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

Phase phase_of_state(const std::string& s) {
  if (s == "Priming") return Phase::Prime;
  if (s == "Sampling") return Phase::Sample;
  if (s == "Purging") return Phase::Purge;
  if (s == "Reporting") return Phase::Report;
  return Phase::None;
}

}  // namespace

double Cycle::prime_s() const {
  return seconds_between(prime_us, sample_us ? sample_us : end_us);
}
double Cycle::sample_s() const {
  return seconds_between(sample_us, purge_us ? purge_us : end_us);
}
double Cycle::purge_s() const {
  return seconds_between(purge_us, report_us ? report_us : end_us);
}
double Cycle::pumping_s(uint64_t from, uint64_t until) const {
  uint64_t us = 0;
  for (const auto& [start, end] : pump_spans) {
    const uint64_t a = std::max(start, from), b = std::min(end, until);
    if (b > a) us += b - a;
  }
  return static_cast<double>(us) / 1e6;
}

bool Cycle::call_seconds(uint64_t from, uint64_t until, double& network_s,
                         double& console_s) const {
  const CallMark* a = nullptr;
  const CallMark* b = nullptr;
  for (const CallMark& m : call_marks) {
    if (m.at_us == from) a = &m;
    if (m.at_us == until) b = &m;
  }
  if (a == nullptr || b == nullptr || b->network_us < a->network_us ||
      b->console_us < a->console_us) {
    return false;
  }
  network_s = static_cast<double>(b->network_us - a->network_us) / 1e6;
  console_s = static_cast<double>(b->console_us - a->console_us) / 1e6;
  return true;
}

RunAnalysis::RunAnalysis(AnalysisSettings settings) : cfg_(settings), storms_(settings.site) {
  millis_at_boot_ = cfg_.clock_start_ms;
  interval_min_ = cfg_.default_interval_min;
  bottle_setting_ml_ = cfg_.default_bottle_ml;
}

void RunAnalysis::on_event(uint64_t t, const Json& body) {
  if (finished_) return;
  const std::string type = text_of(body, "type");
  if (type == "state") {
    on_state(t, text_of(body, "from"), text_of(body, "to"));
    mark_calls(t, body);
  } else if (type == "restart") {
    on_restart(t);
    out_.restart_causes.push_back(text_of(body, "cause"));
  } else if (type == "peer") {
    on_peer(t, text_of(body, "peer"), text_of(body, "log"));
  } else if (type == "pump_run") {
    on_pump_run(t, body);
  } else if (type == "bottle_swap") {
    out_.bottle_swaps.push_back(t);
    const auto taken = body.find("taken_ml");
    out_.bottle_swap_ml.push_back(taken != body.end() && taken->is_number() ? taken->get<double>()
                                                                            : 0.0);
  } else if (type == "console" && text_of(body, "text") == "Attempting to reconnect") {
    ++out_.links.telemetry_sends;
  } else if (type == "finding" && text_of(body, "kind") == "bottle_overflow") {
    if (open_cycle_ >= 0)
      out_.cycles[static_cast<size_t>(open_cycle_)].spilled = true;
    else if (bottle_pending_ >= 0)
      out_.cycles[static_cast<size_t>(bottle_pending_)].spilled = true;
  }
}

void RunAnalysis::open_cycle(uint64_t t, Trigger trigger) {
  Cycle c;
  c.start_us = t;
  c.trigger = trigger;
  // Depths, settings and counts are copied as they stand at the start, so a setting written during
  // the cycle does not alter what this cycle is said to have run with.
  c.water_depth_cm = last_.water_depth_cm;
  c.firmware_depth_cm = last_.firmware_depth_cm;
  c.threshold_cm = last_.threshold_cm;
  c.volume_setting_ml = volume_ml_;
  c.bottle_setting_ml = bottle_setting_ml_;
  c.samples_before = samples_since_boot_;
  c.bottle_before_ml = last_.bottle_ml;
  c.bottle_after_ml = last_.bottle_ml;
  if (trigger == Trigger::StartupPurge)
    c.purge_us = t;
  else
    c.prime_us = t;
  out_.cycles.push_back(c);
  // An index is kept instead of a pointer, because later cycles can make the vector move its
  // contents.
  open_cycle_ = static_cast<int64_t>(out_.cycles.size()) - 1;
  cycle_stretch_id_ = 0;
  // A startup purge takes no sample, so it does not count as a cycle begun in this stretch.
  if (stretch_open_ && trigger != Trigger::StartupPurge) ++stretch_.cycles_begun;
}

// The network's and the console's call time at a change of state, for the cycle it starts a
// phase of or ends (a run without the figures, such as one on the chip, has none).
void RunAnalysis::mark_calls(uint64_t t, const Json& body) {
  const auto net = body.find("network_us"), con = body.find("console_us");
  if (net == body.end() || con == body.end() || !net->is_number_unsigned() ||
      !con->is_number_unsigned()) {
    return;
  }
  const int64_t idx = open_cycle_ >= 0 ? open_cycle_ : static_cast<int64_t>(out_.cycles.size()) - 1;
  if (idx < 0) return;
  Cycle& c = out_.cycles[static_cast<size_t>(idx)];
  if (t < c.start_us || (c.end_us != 0 && t > c.end_us)) return;
  constexpr size_t kMostMarks = 16;  // a cycle changes state five times
  if (c.call_marks.size() < kMostMarks) {
    c.call_marks.push_back({t, net->get<uint64_t>(), con->get<uint64_t>()});
  }
}

void RunAnalysis::close_cycle(uint64_t t, Outcome outcome, Phase failed) {
  // With no cycle open nothing happens, so on_state and on_restart can call this without asking
  // first.
  if (open_cycle_ < 0) return;
  Cycle& c = out_.cycles[static_cast<size_t>(open_cycle_)];
  c.end_us = t;
  c.outcome = outcome;
  c.failed_phase = failed;
  c.depth_at_end_cm = last_.water_depth_cm;
  if (outcome == Outcome::Error) {
    // Remembers the halted cycle after it is closed, so that on_peer can go on counting in it and
    // on_restart can end its halt.
    halted_cycle_ = open_cycle_;
    c.last_telemetry_us = last_telemetry_us_;
  }
  bottle_pending_ = open_cycle_;
  open_cycle_ = -1;
}

void RunAnalysis::on_state(uint64_t t, const std::string& from, const std::string& to) {
  state_ = to;
  Cycle* c = open_cycle_ >= 0 ? &out_.cycles[static_cast<size_t>(open_cycle_)] : nullptr;
  if (to == "Priming" && from == "Idle") {
    close_cycle(t, Outcome::RunEnded, Phase::None);  // none should be open
    const bool asked = sample_now_ && volume_ml_ > 0;
    open_cycle(t, asked ? Trigger::Operator : Trigger::Schedule);
    return;
  }
  if (to == "Purging" && from == "Initialize") {
    close_cycle(t, Outcome::RunEnded, Phase::None);
    open_cycle(t, Trigger::StartupPurge);
    return;
  }
  if (c == nullptr) return;
  if (to == "Sampling") {
    c->sample_us = t;
    cycle_stretch_id_ = stretch_open_ ? stretch_.id : 0;
  } else if (to == "Purging" && from == "Sampling") {
    c->purge_us = t;
    // The firmware counts the sample and restarts its interval from the phase's start.
    ++samples_since_boot_;
    ++out_.samples;
    const uint64_t since_boot_ms = (c->sample_us - boot_us_) / 1000;
    last_sample_ms_ = static_cast<uint32_t>(millis_at_boot_ + since_boot_ms);
    last_sample_us_ = c->sample_us;
    if (cycle_stretch_id_ != 0) {
      Stretch* s = nullptr;
      if (stretch_open_ && stretch_.id == cycle_stretch_id_) s = &stretch_;
      for (auto it = out_.stretches.rbegin(); s == nullptr && it != out_.stretches.rend(); ++it) {
        if (it->id == cycle_stretch_id_) s = &*it;
      }
      if (s != nullptr) {
        ++s->samples;
        if (s->first_sample_us == 0) s->first_sample_us = c->sample_us;
      }
    }
  } else if (to == "Reporting") {
    c->report_us = t;
    sample_now_ = false;  // the report clears a request, whether or not it started this cycle
  } else if (to == "Idle" && from == "Reporting") {
    close_cycle(t, Outcome::Ok, Phase::None);
  } else if (to == "Error") {
    close_cycle(t, Outcome::Error, phase_of_state(from));
  }
}

void RunAnalysis::on_restart(uint64_t t) {
  // Comes before the resets, so a cycle under way is recorded as cut. A halted cycle is already
  // closed and is handled by the block below.
  close_cycle(t, Outcome::CutByRestart, Phase::None);
  if (halted_cycle_ >= 0) {
    Cycle& h = out_.cycles[static_cast<size_t>(halted_cycle_)];
    h.halt_end_us = t;
    h.halt_ended_by_restart = true;
    halted_cycle_ = -1;
  }
  out_.restarts.push_back(t);
  // Static initialisation: every setting and counter to its power-on value, millis() from 0.
  state_ = "Initialize";
  boot_us_ = t;
  millis_at_boot_ = 0;
  volume_ml_ = 0;
  interval_min_ = cfg_.default_interval_min;
  bottle_setting_ml_ = cfg_.default_bottle_ml;
  sample_now_ = false;
  samples_since_boot_ = 0;
  last_sample_ms_ = 0;
}

void RunAnalysis::on_peer(uint64_t t, const std::string& peer, const std::string& log) {
  Cycle* halted = halted_cycle_ >= 0 ? &out_.cycles[static_cast<size_t>(halted_cycle_)] : nullptr;
  if (peer == "telemetry") {
    // "tcp POST <device> 3 dots -> OK": a request whose points were stored.
    const size_t arrow = log.rfind(" -> ");
    if (arrow != std::string::npos && log.compare(arrow + 4, std::string::npos, "OK") == 0) {
      ++out_.links.telemetry_sends_ok;
      // Works backwards from the arrow: in "3 dots -> OK" it finds " dots", then the space before
      // the 3, and reads what lies between. Without " dots" the request is counted but adds no
      // points.
      const size_t dots = log.rfind(" dots", arrow);
      const size_t count = dots == std::string::npos ? dots : log.rfind(' ', dots - 1);
      if (count != std::string::npos) {
        out_.links.telemetry_points +=
            std::strtoull(log.substr(count + 1, dots - count - 1).c_str(), nullptr, 10);
      }
    }
    // Set by any telemetry line, stored or not; close_cycle copies it into a cycle that ends in
    // error.
    last_telemetry_us_ = t;
    if (halted != nullptr) ++halted->telemetry_lines_in_halt;
    return;
  }
  if (peer != "dash") return;
  if (halted != nullptr) {
    ++halted->dash_lines_in_halt;
    // Only the first closing during the halt is kept; later ones leave the time as it is.
    if (halted->dash_closed_us == 0 && log.find("closed") != std::string::npos) {
      halted->dash_closed_us = t;
    }
  }
  // A write the server sends to the device: "srv>dev HARDWARE id=3 vw|9|1".
  const std::string head = "srv>dev HARDWARE ";
  if (log.compare(0, head.size(), head) != 0) return;
  const size_t vw = log.find(" vw|");
  if (vw == std::string::npos) return;
  // In "vw|9|1" this is the place of the 9; the next bar ends the pin, and the rest is the value,
  // 1.
  const size_t pin_at = vw + 4;
  const size_t bar = log.find('|', pin_at);
  if (bar == std::string::npos) return;
  const int pin = std::atoi(log.substr(pin_at, bar - pin_at).c_str());
  const int32_t value = firmware_int(log.substr(bar + 1));
  // Mirrors what the firmware now holds. The values take effect for the cycles opened from here
  // on, and a restart puts them back.
  switch (pin) {
    case 1:
      volume_ml_ = value;
      break;
    case 3:
      interval_min_ = value;
      break;
    case 5:
      bottle_setting_ml_ = value;
      break;
    case 9:
      sample_now_ = value != 0;
      break;
    default:
      break;  // V4: the samples carry the firmware's threshold
  }
}

void RunAnalysis::on_pump_run(uint64_t t, const Json& body) {
  note_aliquot(t, body);
  // The cycle the run belongs to: the open one, or the last closed one when the event comes late.
  int64_t idx = open_cycle_ >= 0 ? open_cycle_ : static_cast<int64_t>(out_.cycles.size()) - 1;
  if (idx < 0) return;
  Cycle& c = out_.cycles[static_cast<size_t>(idx)];
  if (t < c.start_us || (c.end_us != 0 && t > c.end_us)) return;
  const auto steps_it = body.find("steps");
  const auto ml_it = body.find("ml");
  const uint64_t steps =
      steps_it != body.end() && steps_it->is_number() ? steps_it->get<uint64_t>() : 0;
  const double ml = ml_it != body.end() && ml_it->is_number() ? ml_it->get<double>() : 0.0;
  // Enough for every phase of a cycle split by waits; a pump that stops every few steps for
  // longer than a run's gap makes more, and those are not told apart from waiting.
  constexpr size_t kMostSpans = 4096;
  const auto end_it = body.find("end_us");
  if (end_it != body.end() && end_it->is_number_unsigned() && c.pump_spans.size() < kMostSpans) {
    // A run's end is its last step's time; the step's own period is part of the stretch.
    const uint64_t period_us = static_cast<uint64_t>(1e6 / cfg_.steps_per_s);
    c.pump_spans.emplace_back(t, std::max(end_it->get<uint64_t>(), t) + period_us);
  }
  if (text_of(body, "direction") != "forward") return;
  if (c.prime_us != 0 && t >= c.prime_us && (c.sample_us == 0 || t < c.sample_us)) {
    c.prime_steps += steps;
    c.prime_displaced_ml += ml;
  } else if (c.sample_us != 0 && t >= c.sample_us) {
    c.sample_steps += steps;
  }
}

}  // namespace sim::analysis
