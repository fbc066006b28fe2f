// A small script of a run for the analysis: per-second samples of a world the test sets, and
// the run's events at the times the test gives, in time order.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "sim/analysis/analysis.h"

namespace sim::analysis::test {

inline uint64_t us(double s) {
  return static_cast<uint64_t>(std::llround(s * 1e6));
}

inline AnalysisSettings base_settings() {
  AnalysisSettings s;
  s.wall_start_s = 1781258400;  // 2026-06-12T10:00:00Z
  s.intake_height_cm = 2.0;
  s.bottle_capacity_ml = 3600.0;
  return s;
}

class Driver {
 public:
  explicit Driver(AnalysisSettings s = base_settings()) : a(s) {}

  // The world from now on.
  Driver& water(double cm) {
    water_ = cm;
    return *this;
  }
  Driver& measured(double cm) {
    measured_ = cm;
    return *this;
  }  // the firmware's depth
  Driver& threshold(double cm) {
    threshold_ = cm;
    return *this;
  }
  Driver& bottle(double ml) {
    bottle_ = ml;
    return *this;
  }
  Driver& spilled(double ml) {
    spilled_ = ml;
    return *this;
  }
  Driver& dash_online(int online) {
    dash_online_ = online;
    return *this;
  }
  // Inside a storm by construction (nonzero), as the world tells it.
  Driver& storm_key(uint64_t key) {
    storm_key_ = key;
    return *this;
  }

  // The flow at the gauge and the concentration of the first constituent from now on.
  Driver& flow(double lps, double conc) {
    flow_ = lps;
    conc_ = conc;
    return *this;
  }

  // One sample a second, from the last one fed up to `s` seconds.
  Driver& until(double s) {
    for (; next_s_ <= s; ++next_s_) {
      Sample sample{us(static_cast<double>(next_s_)),
                    water_,
                    measured_,
                    threshold_,
                    bottle_,
                    spilled_,
                    dash_online_,
                    storm_key_};
      sample.flow_lps = flow_;
      sample.conc[0] = conc_;
      a.on_sample(sample);
    }
    return *this;
  }
  Driver& event(double s, const Json& body) {
    until(std::floor(s));
    a.on_event(us(s), body);
    return *this;
  }
  Driver& state(double s, const char* from, const char* to) {
    return event(s, Json{{"type", "state"}, {"from", from}, {"to", to}});
  }
  // A write the Dash server sends to the device.
  Driver& write(double s, int pin, int value) {
    return event(s, Json{{"type", "peer"},
                         {"peer", "dash"},
                         {"log", "srv>dev HARDWARE id=3 vw|" + std::to_string(pin) + "|" +
                                     std::to_string(value)}});
  }
  Driver& dash(double s, const std::string& log) {
    return event(s, Json{{"type", "peer"}, {"peer", "dash"}, {"log", log}});
  }
  Driver& telemetry(double s, const std::string& log = "tcp POST 3 dots -> OK") {
    return event(s, Json{{"type", "peer"}, {"peer", "telemetry"}, {"log", log}});
  }
  Driver& restart(double s) { return event(s, Json{{"type", "restart"}, {"loop_passes", 1}}); }
  Driver& pump(double s, bool forward, uint64_t steps, double ml, double end_s) {
    return event(s, Json{{"type", "pump_run"},
                         {"direction", forward ? "forward" : "backward"},
                         {"end_us", us(end_s)},
                         {"steps", steps},
                         {"disabled_steps", 0},
                         {"ml", ml}});
  }

  // A forward run of the pump that left `ml` in the bottle: an aliquot taken in at `s`.
  Driver& aliquot(double s, double ml) {
    return event(s, Json{{"type", "pump_run"},
                         {"direction", "forward"},
                         {"end_us", us(s + 10)},
                         {"steps", 1000},
                         {"ml", ml},
                         {"bottle_ml", ml}});
  }

  // The start-up purge at 3 s, idle at 10 s.
  Driver& startup() {
    state(3.0, "Initialize", "Purging");
    pump(3.1, false, 5000, 41.3, 8.1);
    state(9.0, "Purging", "Reporting");
    return state(9.5, "Reporting", "Idle");
  }
  // A whole cycle from `s`: prime, sample (the bottle gains `ml`), purge, report.
  Driver& cycle(double s, double prime_s, double sample_s, double ml, double purge_s = 6.0) {
    state(s, "Idle", "Priming");
    state(s + prime_s, "Priming", "Sampling");
    until(std::floor(s + prime_s + sample_s));
    bottle(bottle_ + ml);
    state(s + prime_s + sample_s, "Sampling", "Purging");
    state(s + prime_s + sample_s + purge_s, "Purging", "Reporting");
    return state(s + prime_s + sample_s + purge_s + 0.5, "Reporting", "Idle");
  }
  const Analysis& finish(double s) {
    until(std::floor(s));
    a.finish(us(s));
    return a.result();
  }

  RunAnalysis a;

 private:
  double water_ = 0.0;
  double measured_ = kNone;
  double threshold_ = 5.0;
  double bottle_ = 0.0;
  double spilled_ = kNone;
  int dash_online_ = -1;
  uint64_t storm_key_ = 0;
  double flow_ = kNone;
  double conc_ = kNone;
  int64_t next_s_ = 0;
};

}  // namespace sim::analysis::test
