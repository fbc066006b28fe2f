// Each failure of the run in plain words: what happened, the figures behind it, and what
// would have avoided it.
#include <algorithm>
#include <cmath>
#include <string>

#include "sim/analysis/analysis.h"
#include "words.h"

namespace sim::analysis {
namespace {

// Turns each cycle that failed while priming, sampling or purging into a diagnosis: a kind, a
// time, the figures as data and a text built from the same values. diagnose() walks the recorded
// cycles, hands a prime failure to prime_failure() and a sample or purge failure to
// phase_over_limit(), runs the bottle count and spill checks, and sorts the list by time. The two
// builders read only the settings and the one cycle they are given. finish() calls diagnose()
// last, because the texts need the ends of cycles and halts to be settled.
std::string cm(double v) {
  return num_text(v, 1) + " cm";
}
std::string ml(double v) {
  return num_text(v, 1) + " mL";
}

// Builds the text in order: the event, its cause, the halt, what the links did during the halt,
// and the advice. The cause picked at the start also picks the advice at the end. n is the cycle's
// number counted from one.
Diagnosis prime_failure(const AnalysisSettings& cfg, const Cycle& c, size_t n) {
  Diagnosis d;
  d.at_us = c.end_us;
  const double prime_s = c.prime_s();
  // The negated comparison makes a depth equal to the intake height, and a NaN depth, count as
  // dry. With the intake at 5.0 cm, 5.0 is dry and 5.1 is not.
  const bool dry = !(c.depth_at_end_cm > cfg.intake_height_cm);
  d.kind = dry ? "dry_prime" : "prime_timeout";
  d.figures = Json{{"cycle", n},
                   {"prime_s", prime_s},
                   {"prime_limit_s", cfg.prime_limit_ms / 1000.0},
                   {"water_depth_cm", c.depth_at_end_cm},
                   {"intake_height_cm", cfg.intake_height_cm},
                   {"line_volume_ml", cfg.line_volume_ml},
                   {"prime_steps", c.prime_steps},
                   {"prime_displaced_ml", c.prime_displaced_ml},
                   {"trigger", trigger_name(c.trigger)}};
  std::string t = std::string(dry ? "Dry prime" : "Prime timed out") + " at " +
                  when_text(cfg, c.end_us) + ": the prime gave up after " + num_text(prime_s, 1) +
                  " s (limit " + num_text(cfg.prime_limit_ms / 1000.0, 0) +
                  " s) with no water at the sensor. ";
  if (dry) {
    t += "The water stood " + cm(c.depth_at_end_cm) + " deep, not above the intake at " +
         cm(cfg.intake_height_cm) +
         " over the bed, so the pump moved air: " + std::to_string(c.prime_steps) +
         " steps displaced " + ml(c.prime_displaced_ml) + " and no water entered the line. ";
  } else {
    // Line volume over flow rate, so both pump settings must be above zero. A 30 mL line at 0.01
    // mL a step and 100 steps a second takes 30 s.
    const double fill_s = cfg.line_volume_ml / (cfg.ml_per_step * cfg.steps_per_s);
    t += "The intake was under water (" + cm(c.depth_at_end_cm) + " deep, intake at " +
         cm(cfg.intake_height_cm) + "), but the line of " + ml(cfg.line_volume_ml) +
         " takes about " + num_text(fill_s, 1) + " s to fill at the pump's speed; " +
         std::to_string(c.prime_steps) + " steps displaced " + ml(c.prime_displaced_ml) + ". ";
  }
  // For a cycle still halted when the run ends, finish() sets halt_end_us to the run's end before
  // it calls diagnose(). The differences to end_us below rely on that.
  d.figures["halt_until_us"] = c.halt_end_us;
  d.figures["halt_ended_by_restart"] = c.halt_ended_by_restart;
  if (c.halt_ended_by_restart) {
    t += "The device halted in its error state and took no sample until the restart at " +
         when_text(cfg, c.halt_end_us) + ", " + span_text(c.halt_end_us - c.end_us) + " later. ";
  } else {
    t += "The device halted in its error state and takes no sample until a restart; none came "
         "in the " +
         span_text(c.halt_end_us - c.end_us) + " to the run's end. ";
  }
  d.figures["telemetry_lines_in_halt"] = c.telemetry_lines_in_halt;
  d.figures["last_telemetry_us"] = c.last_telemetry_us;
  d.figures["dash_lines_in_halt"] = c.dash_lines_in_halt;
  d.figures["dash_closed_us"] = c.dash_closed_us;
  // Both branches leave their sentence open, without a full stop; the Dash branches below continue
  // it with a comma and close it.
  if (c.telemetry_lines_in_halt == 0) {
    t += "Telemetry stopped with the halt: no level was sent after it";
    // A last telemetry time of zero means that no line was ever sent, so it must not be printed as
    // a time.
    t += c.last_telemetry_us != 0 ? " (the last at " + utc_at(cfg, c.last_telemetry_us) + ")"
                                  : " (none was sent before it either)";
  } else {
    t += "Telemetry went on: " + std::to_string(c.telemetry_lines_in_halt) +
         " telemetry lines after the halt";
  }
  // Zero means that the server never closed the connection. Only then is the count of Dash frames
  // put into the text; the figures carry it in both cases.
  if (c.dash_closed_us != 0) {
    t += ", and the Dash server closed the device's connection at " +
         utc_at(cfg, c.dash_closed_us) + ". ";
  } else {
    t += ", while the Dash link stayed up (" + std::to_string(c.dash_lines_in_halt) +
         " Dash frames after the halt), so the dashboard shows the device online although it "
         "no longer samples. ";
  }
  if (dry) {
    t += "To avoid it: set the threshold V4 above the intake's " + cm(cfg.intake_height_cm) +
         " so that no scheduled cycle starts while the intake is dry";
    // Only an operator's request gets the extra V9 advice, since the threshold does not hold such
    // a cycle back. The other triggers need just the comma that joins the two halves of the
    // sentence.
    t += c.trigger == Trigger::Operator ? ", ask for a sample (V9) only while the water is above "
                                          "the intake,"
                                        : ",";
    t += " or mount the intake lower; after a halt, restart the device.";
  } else {
    t += "To avoid it: shorten the intake line or check it for leaks and blockages; after a "
         "halt, restart the device.";
  }
  d.text = t;
  return d;
}

// Expects a failed phase of Sample or Purge, as diagnose() ensures; anything but Sample is worded
// as a purge.
Diagnosis phase_over_limit(const AnalysisSettings& cfg, const Cycle& c, size_t n) {
  Diagnosis d;
  d.at_us = c.end_us;
  const bool sample = c.failed_phase == Phase::Sample;
  d.kind = sample ? "sample_over_limit" : "purge_over_limit";
  const double limit_s = cfg.sample_limit_ms / 1000.0;
  // Whole steps only: 10 mL at 0.75 mL a step is 13.3, counted as 13 steps.
  const double steps_needed = std::floor(c.volume_setting_ml / cfg.ml_per_step);
  const double needed_s = steps_needed / cfg.steps_per_s;
  // Rounded down to whole millilitres for the advice on V1: 50.5 s at 10 steps a second and 0.25
  // mL a step is 126.25, given as 126 mL.
  const double most_ml = std::floor(limit_s * cfg.steps_per_s * cfg.ml_per_step);
  if (sample) {
    d.figures = Json{{"cycle", n},
                     {"sample_s", c.sample_s()},
                     {"sample_limit_s", limit_s},
                     {"volume_ml", c.volume_setting_ml},
                     {"steps_needed", steps_needed},
                     {"seconds_needed", needed_s},
                     {"steps_pumped", c.sample_steps},
                     {"most_ml_within_limit", most_ml}};
    std::string t = "Sample over its time limit at " + when_text(cfg, c.end_us) +
                    ": the sample phase pumped for " + num_text(c.sample_s(), 1) +
                    " s and stopped at the firmware's limit of " + num_text(limit_s, 0) +
                    " s after " + std::to_string(c.sample_steps) + " steps. ";
    // Tells a setting that asks too much from a pump that runs slow. At 100 steps a second, 0.5 mL
    // a step and a 60 s limit, 4000 mL needs 80 s and the setting is blamed; 2000 mL needs 40 s,
    // so the pump is.
    if (needed_s >= limit_s) {
      t += "A volume of " + std::to_string(c.volume_setting_ml) + " mL (V1) takes " +
           num_text(steps_needed, 0) + " steps, about " + num_text(needed_s, 0) +
           " s at the pump's " + num_text(cfg.steps_per_s, 0) +
           " steps a second, more than the limit. The device halted in its error state. To "
           "avoid it: set V1 to at most " +
           num_text(most_ml, 0) + " mL.";
    } else {
      t += "A volume of " + std::to_string(c.volume_setting_ml) + " mL (V1) needs only " +
           num_text(steps_needed, 0) + " steps, about " + num_text(needed_s, 0) +
           " s, so the pump ran slower than its set speed. The device halted in its error "
           "state. To avoid it: check the pump and its driver.";
    }
    d.text = t;
  } else {
    d.figures = Json{{"cycle", n}, {"purge_s", c.purge_s()}, {"prime_s", c.prime_s()}};
    // The purge limit is not computed here. The text restates the firmware's rule in words, so a
    // change to that rule has to be made here as well.
    d.text = "Purge over its time limit at " + when_text(cfg, c.end_us) + ": the purge ran " +
             num_text(c.purge_s(), 1) + " s, past its limit (twice the prime's " +
             num_text(c.prime_s(), 1) +
             " s, or 45 s after a prime of a second or less). The device halted in its error "
             "state. To avoid it: check the pump and its driver.";
  }
  return d;
}

}  // namespace

// Appends to the list without clearing it, so a second call would double the entries; the
// finished_ flag in finish() keeps it to one.
void RunAnalysis::diagnose() {
  std::vector<Diagnosis>& out = out_.diagnoses;
  for (size_t i = 0; i < out_.cycles.size(); ++i) {
    const Cycle& c = out_.cycles[i];
    // Cycles cut by a restart or by the run's end are no failures of the device and get no
    // diagnosis.
    if (c.outcome != Outcome::Error) continue;
    if (c.failed_phase == Phase::Prime) out.push_back(prime_failure(cfg_, c, i + 1));
    if (c.failed_phase == Phase::Sample || c.failed_phase == Phase::Purge) {
      out.push_back(phase_over_limit(cfg_, c, i + 1));
    }
  }
  diagnose_bottle_count();
  diagnose_spill();
  // Sorting comes after all the checks, so that whatever they add is placed by time too. A stable
  // sort keeps entries of equal time in the order they were added.
  std::stable_sort(out.begin(), out.end(),
                   [](const Diagnosis& a, const Diagnosis& b) { return a.at_us < b.at_us; });
}

}  // namespace sim::analysis
