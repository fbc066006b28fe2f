// Each failure of the run in plain words: what happened, the figures behind it, and what
// would have avoided it.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "sim/analysis/analysis.h"
#include "words.h"

namespace sim::analysis {
namespace {

// Turns failed and nearly failed cycles into records that each hold a kind, a time, figures as
// JSON and a paragraph of text. RunAnalysis::diagnose walks the cycles twice, first for errors by
// the phase that failed, then for phases that finished close to their limit, and sorts the whole
// list by time at the end. The builders take limits and pump constants from the settings and share
// time_went to split a phase's time. That helper also writes into the figures it is handed, and
// the purge text reads the cause back from there, so the order of these calls matters.
std::string cm(double v) {
  return num_text(v, 1) + " cm";
}
std::string ml(double v) {
  return num_text(v, 1) + " mL";
}

// The depth at the cycle's end alone picks between the two kinds, and every later choice of
// wording follows from that one flag. n is the cycle's number counted from 1, as diagnose passes
// it.
Diagnosis prime_failure(const AnalysisSettings& cfg, const Cycle& c, size_t n) {
  Diagnosis d;
  d.at_us = c.end_us;
  const double prime_s = c.prime_s();
  // Water exactly level with the intake counts as dry: 5.0 cm of water with the intake at 5.0 cm
  // gives dry_prime. Written as a negated "greater than", the test also sends a depth that is not
  // a number to the dry side.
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
    // Volume over flow: a 30 mL line at 0.05 mL a step and 200 steps a second fills in 30 / (0.05
    // * 200) = 3 s. Both pump constants must be above zero for the figure to mean anything.
    const double fill_s = cfg.line_volume_ml / (cfg.ml_per_step * cfg.steps_per_s);
    t += "The intake was under water (" + cm(c.depth_at_end_cm) + " deep, intake at " +
         cm(cfg.intake_height_cm) + "), but the line of " + ml(cfg.line_volume_ml) +
         " takes about " + num_text(fill_s, 1) + " s to fill at the pump's speed; " +
         std::to_string(c.prime_steps) + " steps displaced " + ml(c.prime_displaced_ml) + ". ";
  }
  // One field serves both endings: it holds the restart's time when the flag below is set, and the
  // run's end otherwise. The texts measure the halt from end_us, so it must not lie before that.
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
  // Neither branch ends its sentence. The Dash part that follows adds a clause to it and the
  // closing full stop, so the two blocks have to stay together and in this order.
  if (c.telemetry_lines_in_halt == 0) {
    t += "Telemetry stopped with the halt: no level was sent after it";
    t += c.last_telemetry_us != 0 ? " (the last at " + utc_at(cfg, c.last_telemetry_us) + ")"
                                  : " (none was sent before it either)";
  } else {
    t += "Telemetry went on: " + std::to_string(c.telemetry_lines_in_halt) +
         " telemetry lines after the halt";
  }
  // Zero stands for "never closed", as it stands for "none sent" in last_telemetry_us above.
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
    // Each branch supplies the comma before the last piece of advice. An operator's sample is not
    // held back by the threshold V4, so raising V4 would not be enough there and the text adds the
    // advice on V9.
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

// A phase's span of the cycle, [from, until), since power-on.
struct PhaseSpan {
  // A start of 0 marks a phase that never began. The subtraction is unsigned, so an end before the
  // start would wrap to a huge time; near_limit rules that out before it asks for seconds. A span
  // from 2,000,000 to 4,500,000 gives 2.5 s.
  uint64_t from = 0, until = 0;
  double seconds() const { return static_cast<double>(until - from) / 1e6; }
};
// A phase ends where the next one starts. When the next start is 0, the cycle went no further and
// its own end closes the span: a sample begun at 10 s, with no purge and the cycle over at 70 s,
// spans 60 s. Other phases get an empty span.
PhaseSpan span_of(const Cycle& c, Phase p) {
  switch (p) {
    case Phase::Prime:
      return {c.prime_us, c.sample_us ? c.sample_us : c.end_us};
    case Phase::Sample:
      return {c.sample_us, c.purge_us ? c.purge_us : c.end_us};
    case Phase::Purge:
      return {c.purge_us, c.report_us ? c.report_us : c.end_us};
    default:
      return {};
  }
}

// Keeps three decimals in the figures, so 12.34567 s is stored as 12.346.
double ms_rounded(double s) {
  return std::round(s * 1000.0) / 1000.0;
}

// Where a phase's time went, as the run measured it: inside the network's and the console's
// calls, as the simulated device counted them, and the rest to the pump's stepping; without
// those counts (a run on the chip), the pump's runs against the waits between them.
std::string time_went(const Cycle& c, const PhaseSpan& p, Json& figures) {
  const double total = p.seconds();
  double network = 0, console = 0;
  // The call fills network and console through its reference arguments and returns false when the
  // run has no such counts; the code after this block then works from the pump's runs instead.
  if (c.call_seconds(p.from, p.until, network, console)) {
    // Pumping is what remains of the phase, not a measurement. The floor at zero covers calls that
    // were counted as longer than the phase itself.
    const double pumping = std::max(0.0, total - network - console);
    figures["pumping_s"] = ms_rounded(pumping);
    figures["network_s"] = ms_rounded(network);
    figures["console_s"] = ms_rounded(console);
    std::string t = "Of its " + num_text(total, 1) + " s, the pump took " + num_text(pumping, 1) +
                    " s, calls to the network " + num_text(network, 1) +
                    " s and writes to the console " + num_text(console, 1) + " s";
    // Calls are named as the cause once they pass a fifth of the phase together, and the larger of
    // the two gets the name. In a 60 s phase the mark is 12 s: 9 s of network and 4 s of console
    // make 13 s, so the cause is the network. A tie goes to the network.
    if (total > 0 && network + console > 0.2 * total) {
      const bool net = network >= console;
      figures["cause"] = net ? "network" : "console";
      t += net ? ": waiting on the network, not the pump, took the time"
               : ": the console's writes, not the pump, took the time";
    } else {
      figures["cause"] = "pumping";
    }
    return t + ". ";
  }
  // Capping the pump's time at the phase's length keeps the waiting time from going negative.
  const double pumping = std::min(c.pumping_s(p.from, p.until), total);
  const double waiting = total - pumping;
  figures["pumping_s"] = ms_rounded(pumping);
  figures["waiting_s"] = ms_rounded(waiting);
  std::string t = "Of its " + num_text(total, 1) + " s, the pump stepped for " +
                  num_text(pumping, 1) + " s and " + num_text(waiting, 1) +
                  " s went to waiting inside other calls between steps";
  // The same fifth applies here: 45 s of stepping in a 60 s phase leaves 15 s of waits, above the
  // 12 s mark, so the cause is "waiting". This value arises only on this path, as the counts
  // cannot say which call held the firmware.
  if (total > 0 && waiting > 0.2 * total) {
    t += ": the waits, not the pump, took the time";
    figures["cause"] = "waiting";
  } else {
    figures["cause"] = "pumping";
  }
  return t + ". ";
}

// The firmware's purge limit: twice the cycle's prime, or 45 s after a prime of a second or
// less (the start-up purge has none).
double purge_limit_s(const Cycle& c) {
  // Without a prime the time is taken as 0, which leads to the 45 s limit. The limit is not steady
  // around one second: a prime of 1.0 s allows 45 s, one of 1.1 s only 2.2 s, and one of 8 s
  // allows 16 s.
  const double prime_s = c.prime_us ? c.prime_s() : 0.0;
  return prime_s > 1.0 ? 2.0 * prime_s : 45.0;
}

// A phase that ended within its limit but came close to it: a warning with the figures.
std::optional<Diagnosis> near_limit(const AnalysisSettings& cfg, const Cycle& c, size_t n,
                                    Phase phase) {
  const PhaseSpan p = span_of(c, phase);
  // Leaves out phases that never began or have no length, and so guards the unsigned subtraction
  // in seconds().
  if (p.from == 0 || p.until <= p.from) return std::nullopt;
  // Whatever is neither prime nor sample gets the purge's limit; diagnose passes only these three
  // phases.
  const double limit_s = phase == Phase::Prime    ? cfg.prime_limit_ms / 1000.0
                         : phase == Phase::Sample ? cfg.sample_limit_ms / 1000.0
                                                  : purge_limit_s(c);
  const double took_s = p.seconds();
  // Both ends of the range count as near. With a share of 0.8 and a limit of 60 s, phases of 48 s
  // to 60 s are reported; one past the limit is not a near miss.
  if (took_s < cfg.near_limit_share * limit_s || took_s > limit_s) return std::nullopt;
  const char* name = phase == Phase::Prime ? "prime" : phase == Phase::Sample ? "sample" : "purge";
  Diagnosis d;
  d.warning = true;
  d.at_us = p.until;
  d.kind = std::string(name) + "_near_limit";
  d.figures = Json{{"cycle", n},
                   {"phase", name},
                   {"phase_s", std::round(took_s * 1000.0) / 1000.0},
                   {"limit_s", std::round(limit_s * 1000.0) / 1000.0},
                   {"share", std::round(took_s / limit_s * 1000.0) / 1000.0}};
  std::string t = "Near miss at " + when_text(cfg, p.until) + ": the " + name + " took " +
                  num_text(took_s, 1) + " s of its " + num_text(limit_s, 1) + " s limit (" +
                  num_text(100.0 * took_s / limit_s, 0) +
                  " %) and ended without a fault; a little more would have halted the device. ";
  // Has to come after the figures are assigned above, since time_went adds its own entries to them
  // and the assignment would wipe those out.
  t += time_went(c, p, d.figures);
  if (phase == Phase::Purge) {
    t += "The purge's limit is twice the prime's time, so a quick prime leaves the purge little "
         "room: a purge slowed by waits or a longer line would pass it.";
  } else if (phase == Phase::Sample) {
    t += "To keep a margin: set V1 lower, or check what slowed the pump.";
  } else {
    t += "To keep a margin: check the intake's height against the water and the line's length.";
  }
  d.text = t;
  return d;
}

// Handles the sample and the purge only: any failed phase other than the sample is worded as a
// purge, so the caller must filter first.
Diagnosis phase_over_limit(const AnalysisSettings& cfg, const Cycle& c, size_t n) {
  Diagnosis d;
  d.at_us = c.end_us;
  const bool sample = c.failed_phase == Phase::Sample;
  d.kind = sample ? "sample_over_limit" : "purge_over_limit";
  const double limit_s = cfg.sample_limit_ms / 1000.0;
  // The pump moves in whole steps, so the part step is dropped: 100 mL at 0.03 mL a step needs
  // 3333 steps, or about 16.7 s at 200 steps a second. The line for most_ml runs the sum
  // backwards: 60 s at that speed gives 360 mL.
  const double steps_needed = std::floor(c.volume_setting_ml / cfg.ml_per_step);
  const double needed_s = steps_needed / cfg.steps_per_s;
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
    t += time_went(c, span_of(c, Phase::Sample), d.figures);
    // Tells a setting that is too large from lost time. At 200 steps a second and a 60 s limit, a
    // volume of 12,000 steps or more uses up the limit even at full speed; with fewer steps, the
    // phase must have been slowed.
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
    // The cause is known once the time is told apart.
    const std::string went = time_went(c, span_of(c, Phase::Purge), d.figures);
    // The last choice in the chain stands for "waiting", the one cause left that time_went can
    // set. A new cause there needs its own advice here.
    d.text = "Purge over its time limit at " + when_text(cfg, c.end_us) + ": the purge ran " +
             num_text(c.purge_s(), 1) + " s, past its limit (twice the prime's " +
             num_text(c.prime_s(), 1) + " s, or 45 s after a prime of a second or less). " + went +
             "The device halted in its error state. To avoid it: " +
             (d.figures["cause"] == "pumping"   ? "check the pump and its driver."
              : d.figures["cause"] == "network" ? "find what held the network's calls (a "
                                                  "link down, a slow server)."
              : d.figures["cause"] == "console" ? "print less from the pump's phases."
                                                : "find what held the firmware between steps.");
  }
  return d;
}

}  // namespace

// Appends to the list without clearing it, so a second call on the same results would repeat the
// entries.
void RunAnalysis::diagnose() {
  std::vector<Diagnosis>& out = out_.diagnoses;
  for (size_t i = 0; i < out_.cycles.size(); ++i) {
    const Cycle& c = out_.cycles[i];
    if (c.outcome != Outcome::Error) continue;
    if (c.failed_phase == Phase::Prime) out.push_back(prime_failure(cfg_, c, i + 1));
    if (c.failed_phase == Phase::Sample || c.failed_phase == Phase::Purge) {
      out.push_back(phase_over_limit(cfg_, c, i + 1));
    }
  }
  // Near misses: each phase that ended, and went on to the next, within its limit.
  for (size_t i = 0; i < out_.cycles.size(); ++i) {
    // Cycles that failed are looked at here too: one that halted in its purge may still have had a
    // prime close to its limit. The phase that failed has no start of a next phase, which keeps it
    // from being reported twice.
    const Cycle& c = out_.cycles[i];
    const bool prime_done = c.sample_us != 0, sample_done = c.purge_us != 0;
    const bool purge_done = c.report_us != 0;
    for (const auto& [phase, done] :
         {std::pair{Phase::Prime, prime_done}, std::pair{Phase::Sample, sample_done},
          std::pair{Phase::Purge, purge_done}}) {
      if (!done) continue;
      if (std::optional<Diagnosis> d = near_limit(cfg_, c, i + 1, phase)) out.push_back(*d);
    }
  }
  diagnose_bottle_count();
  diagnose_spill();
  // Stays last so that everything added before it falls into time order. Being stable, it leaves
  // entries of the same moment in the order they were added, errors ahead of near misses.
  std::stable_sort(out.begin(), out.end(),
                   [](const Diagnosis& a, const Diagnosis& b) { return a.at_us < b.at_us; });
}

}  // namespace sim::analysis
