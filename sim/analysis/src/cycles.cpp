// The firmware's side of the run as its events show it: state changes make the cycles, the
// Dash server's writes to the device make its settings, a restart resets both.
#include <cstdlib>
#include <string>

#include "sim/analysis/analysis.h"

namespace sim::analysis {
namespace {

std::string text_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double seconds_between(uint64_t from, uint64_t to) {
  if (from == 0 || to < from) return kNone;
  return static_cast<double>(to - from) / 1e6;
}

// The whole number the firmware reads from a pin's text: leading digits, saturated to 32 bits.
int32_t firmware_int(const std::string& text) {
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
  } else if (type == "restart") {
    on_restart(t);
  } else if (type == "peer") {
    on_peer(t, text_of(body, "peer"), text_of(body, "log"));
  } else if (type == "pump_run") {
    on_pump_run(t, body);
  } else if (type == "bottle_swap") {
    out_.bottle_swaps.push_back(t);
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
  open_cycle_ = static_cast<int64_t>(out_.cycles.size()) - 1;
  cycle_stretch_id_ = 0;
  if (stretch_open_ && trigger != Trigger::StartupPurge) ++stretch_.cycles_begun;
}

void RunAnalysis::close_cycle(uint64_t t, Outcome outcome, Phase failed) {
  if (open_cycle_ < 0) return;
  Cycle& c = out_.cycles[static_cast<size_t>(open_cycle_)];
  c.end_us = t;
  c.outcome = outcome;
  c.failed_phase = failed;
  c.depth_at_end_cm = last_.water_depth_cm;
  if (outcome == Outcome::Error) {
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
      const size_t dots = log.rfind(" dots", arrow);
      const size_t count = dots == std::string::npos ? dots : log.rfind(' ', dots - 1);
      if (count != std::string::npos) {
        out_.links.telemetry_points +=
            std::strtoull(log.substr(count + 1, dots - count - 1).c_str(), nullptr, 10);
      }
    }
    last_telemetry_us_ = t;
    if (halted != nullptr) ++halted->telemetry_lines_in_halt;
    return;
  }
  if (peer != "dash") return;
  if (halted != nullptr) {
    ++halted->dash_lines_in_halt;
    if (halted->dash_closed_us == 0 && log.find("closed") != std::string::npos) {
      halted->dash_closed_us = t;
    }
  }
  // A write the server sends to the device: "srv>dev HARDWARE id=3 vw|9|1".
  const std::string head = "srv>dev HARDWARE ";
  if (log.compare(0, head.size(), head) != 0) return;
  const size_t vw = log.find(" vw|");
  if (vw == std::string::npos) return;
  const size_t pin_at = vw + 4;
  const size_t bar = log.find('|', pin_at);
  if (bar == std::string::npos) return;
  const int pin = std::atoi(log.substr(pin_at, bar - pin_at).c_str());
  const int32_t value = firmware_int(log.substr(bar + 1));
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
  if (text_of(body, "direction") != "forward") return;
  if (c.prime_us != 0 && t >= c.prime_us && (c.sample_us == 0 || t < c.sample_us)) {
    c.prime_steps += steps;
    c.prime_displaced_ml += ml;
  } else if (c.sample_us != 0 && t >= c.sample_us) {
    c.sample_steps += steps;
  }
}

}  // namespace sim::analysis
