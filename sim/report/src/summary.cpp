// The run's summary as JSON and as a short human text. Nothing here reads a clock, so the same
// run gives the same bytes.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "sim/record/run_record.h"
#include "sim/report/run_report.h"
#include "sim/scenario/scenario_settings.h"
#include "sim/scenario/time_text.h"

namespace sim::report {

namespace {

// Splits the time since power-on into whole seconds, added to the start, and leftover
// microseconds: 2,500,000 us gives start + 2 s and 500,000 us.
std::string wall_at(const RunRecord& r, TimeUs since_power_on) {
  const int64_t start = r.scenario->device.wall_clock_start_s;
  return format_date_time(start + static_cast<int64_t>(since_power_on / 1000000),
                          static_cast<uint32_t>(since_power_on % 1000000));
}

// Three decimals, as the dashboard shows volumes and depths.
std::string fmt3(double v) {
  char buf[64];
  // snprintf cuts a text that does not fit in the 64 bytes, so a huge value is shortened and never
  // overruns the buffer.
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// Rounded for reports, so that the last bits of a float sum never reach the output.
double milli(double v) {
  // In the default rounding mode ties go to the even neighbour: 0.0625 becomes 62.5 thousandths,
  // then 62, and so 0.062. NaN passes through unchanged.
  return std::nearbyint(v * 1000.0) / 1000.0;
}

// The pump's drift: what a step moved at power-on and at the end, against the calibration.
std::string pump_drift_text(const RunRecord& r) {
  const world::World& w = *r.world;
  char buf[160];
  // The world is asked by device clock time, not time since power-on, so the clock's start is
  // added to ran_us. Six decimals are printed because the change in one step's volume can be far
  // below a thousandth of a millilitre.
  std::snprintf(buf, sizeof buf,
                "    drift %+.2f %%/day: %.6f mL per step at power-on, %.6f mL at the end\n",
                w.config().pump_drift_percent_per_day, w.config().ml_per_step,
                w.ml_per_step(r.scenario->device.clock_start_us + r.ran_us));
  return buf;
}

// The line of summary.txt that says where a run stopped by a signal stopped; "" for others.
std::string interrupted_text(const RunRecord& r) {
  if (r.interrupted_by == 0) return "";
  return "  interrupted  at " + format_elapsed(r.ran_us) + " of virtual time by " +
         signal_name(r.interrupted_by) + ", before the end at " +
         format_elapsed(r.scenario->duration_us) +
         ": these reports hold the run so far; the checks due at the end were not made\n";
}

std::string result_text(const RunRecord& r) {
  // The signal is tested before the exit code, so an interrupted run never reads "ok", even with
  // exit code 0. The code is printed for every result but "ok".
  const std::string code = "(exit " + std::to_string(r.exit_code) + ")";
  if (r.interrupted_by != 0) return "INTERRUPTED " + code;
  return r.exit_code == 0 ? "ok" : "FAILED " + code;
}

// The visits of the run, in time order: each bottle swap with what it took away, each restart
// with who made it. One screen: the first few; all of them are in summary.json.
std::string visits_text(const RunRecord& r, const analysis::Analysis& a) {
  // Swaps and restarts come from the analysis as separate lists; both are turned into this one
  // shape so that they can be sorted together by time.
  struct Visit {
    uint64_t at_us;
    std::string what;
  };
  std::vector<Visit> visits;
  for (size_t i = 0; i < a.bottle_swaps.size(); ++i) {
    // Volumes are matched to swaps by index; a swap without a recorded volume shows as 0.000 mL
    // instead of reading past the end of the list.
    const double ml = i < a.bottle_swap_ml.size() ? a.bottle_swap_ml[i] : 0.0;
    visits.push_back({a.bottle_swaps[i], "bottle swapped, " + fmt3(ml) + " mL taken away"});
  }
  for (size_t i = 0; i < a.restarts.size(); ++i) {
    // Causes are matched to restarts by index too. A missing cause, or any other than
    // "halt_restart", gives the plain wording.
    const bool os = i < a.restart_causes.size() && a.restart_causes[i] == "halt_restart";
    visits.push_back({a.restarts[i], os ? "restarted by the device OS after a halt" : "restarted"});
  }
  if (visits.empty()) return "";
  // Swaps were pushed before restarts, and the stable sort keeps that order for equal times, so a
  // swap and a restart at the same microsecond list the swap first on every run.
  std::stable_sort(visits.begin(), visits.end(),
                   [](const Visit& x, const Visit& y) { return x.at_us < y.at_us; });
  std::string o = "  visits       " + std::to_string(a.bottle_swaps.size()) + " bottle swap" +
                  (a.bottle_swaps.size() == 1 ? "" : "s") + ", " +
                  std::to_string(a.restarts.size()) + " restart" +
                  (a.restarts.size() == 1 ? "" : "s") + "\n";
  // The heading above counts all visits, while only the first eight get a line: with 11 visits the
  // last line says 3 more.
  constexpr size_t kShown = 8;
  for (size_t i = 0; i < visits.size() && i < kShown; ++i) {
    o += "    [" + format_elapsed(visits[i].at_us) + "] " + wall_at(r, visits[i].at_us) + " " +
         visits[i].what + '\n';
  }
  if (visits.size() > kShown) {
    o += "    ... " + std::to_string(visits.size() - kShown) + " more in summary.json\n";
  }
  return o;
}

}  // namespace

// Builds the whole summary from the finished run without changing it. The pointers `scenario` and
// `world` must be set, since they are dereferenced unchecked; `analysis` may be null and then
// gives a JSON null. The wall-clock speed and log level are left to the caller,
// RunReports::finished, so that this object depends on the run alone.
Json summary_json(const AnalysedRun& r) {
  const Scenario& sc = *r.scenario;
  const world::World& w = *r.world;
  const world::PumpStats& p = w.pump();
  Json expectations = Json::array();
  for (const ExpectationResult& x : r.expectations) {
    expectations.push_back(Json{{"what", x.what}, {"ok", x.ok}, {"detail", x.detail}});
    // "reached" is written only when false, so a reader must take its absence as true.
    if (!x.reached) expectations.back()["reached"] = false;
  }
  // Volumes and depths go through milli(), while ml_per_step_end keeps its full precision, as a
  // step's volume would lose most of its digits at three decimals. Depth and step volume are asked
  // at clock_start_us + ran_us, the device clock time of the run's end.
  Json j{
      {"scenario", sc.name},
      {"file", sc.file},
      {"seed", sc.seed},
      {"start", format_date_time_s(sc.device.wall_clock_start_s)},
      {"duration", format_duration(sc.duration_us)},
      {"realtime", r.realtime},
      {"ran_us", r.ran_us},
      {"end", wall_at(r, r.ran_us)},
      {"exit_code", r.exit_code},
      {"crash", r.crash ? Json(*r.crash) : Json(nullptr)},
      {"firmware",
       {{"final_state", state_name(r.firmware.state)},
        {"in_setup", r.firmware.in_setup},
        {"loop_passes", r.firmware.loop_passes},
        {"samples", r.firmware.samples},
        {"ml_to_collect", r.firmware.ml_to_collect},
        {"depth_cm", milli(r.firmware.depth)},
        {"battery_v", milli(r.firmware.batt_volt)}}},
      {"world",
       {{"depth_cm", milli(w.depth_cm(sc.device.clock_start_us + r.ran_us))},
        {"bottle_ml", milli(w.bottle().volume_ml())},
        {"bottle_capacity_ml", milli(w.bottle().capacity_ml())},
        {"spilled_ml", milli(w.bottle().spilled_ml())},
        {"line_ml", milli(w.line().fill_ml())},
        {"line_volume_ml", milli(w.line().volume_ml())},
        {"sensor_wet", w.sensor_wet()}}},
      {"pins",
       {{"step_pulses", r.step_edges},
        {"forward_steps", p.forward_steps},
        {"backward_steps", p.backward_steps},
        {"disabled_steps", p.disabled_steps},
        {"enable_changes", p.enable_changes},
        {"direction_changes", p.direction_changes},
        {"pump_runs", w.pump_runs().size()},
        {"drawn_in_ml", milli(p.drawn_in_ml)},
        {"returned_ml", milli(p.returned_ml)},
        {"ml_per_step_end", w.ml_per_step(sc.device.clock_start_us + r.ran_us)}}},
      {"peers", r.peers},
      {"heap", r.heap},
      {"energy", r.energy},
      {"data", r.data},
      {"findings", r.findings},
      {"expectations", expectations},
      {"analysis", r.analysis ? r.analysis->to_json() : Json()},
  };
  if (r.realtime.is_null()) j.erase("realtime");  // virtual-time runs keep their old shape
  // "chip", "overrides" and "interrupted" are present only when they apply, unlike "crash", which
  // is always there and null without a crash.
  if (!r.chip.is_null()) j["chip"] = r.chip;
  if (!sc.overrides.empty()) j["overrides"] = sc.overrides;  // the settings of --set
  // Every setting as run, for compare to name what differs between runs.
  Json settings = Json::object();
  // The settings become an object keyed by name, so two runs can be matched setting by setting
  // whatever the order they were listed in.
  for (const auto& [key, value] : scenario::scenario_settings(sc)) settings[key] = value;
  j["settings"] = std::move(settings);
  if (r.interrupted_by != 0) {
    j["interrupted"] = Json{{"signal", signal_name(r.interrupted_by)},
                            {"at_us", r.ran_us},
                            {"at", format_elapsed(r.ran_us)}};
  }
  return j;
}

// Builds the text top to bottom in `o`. Most rows go through line(); the blocks made elsewhere are
// appended whole. It reads the same record as summary_json but shortens long lists, for which it
// points the reader to summary.json.
std::string summary_text(const AnalysedRun& r) {
  const Scenario& sc = *r.scenario;
  const world::World& w = *r.world;
  const world::PumpStats& p = w.pump();
  std::string o;
  auto line = [&](const std::string& label, const std::string& text) {
    std::string l = "  " + label;
    // Pads the indented label to 15 characters so that the texts line up: "ran" takes 5 with its
    // indent and gets 10 spaces. resize also cuts, so a label over 13 characters would lose its
    // end, and one of exactly 13 would touch its text.
    l.resize(15, ' ');
    o += l + text + '\n';
  };
  o += "== sampler-sim summary: " + (sc.name.empty() ? std::string("(unnamed)") : sc.name) +
       (sc.file.empty() ? "" : " (" + sc.file + ")") + ", seed " + std::to_string(sc.seed) + '\n';
  // Only the first override carries the label; the rest leave it blank and line up beneath it.
  for (size_t i = 0; i < sc.overrides.size(); ++i) line(i == 0 ? "--set" : "", sc.overrides[i]);
  line("ran", format_duration(r.ran_us) + " of virtual time, " +
                  format_date_time_s(sc.device.wall_clock_start_s) + " to " + wall_at(r, r.ran_us));
  o += interrupted_text(r);
  if (!r.realtime.is_null()) {
    line("mode", "real time: virtual time followed the wall clock; not reproducible");
    for (const std::string& n : r.notices) o += "    note: " + n + '\n';
  }
  line("final state", std::string(state_name(r.firmware.state)) +
                          (r.firmware.in_setup ? " (still in setup)" : "") + ", " +
                          std::to_string(r.firmware.loop_passes) + " passes of loop");
  // Totals over the whole run: the firmware's own count starts again at every restart, and
  // the bottle holds only what came after the last swap.
  const analysis::Analysis* a = r.analysis ? &r.analysis->result() : nullptr;
  // False without an analysis as well, so the code below may use it without testing `a` again.
  const bool restarted = a && !a->restarts.empty();
  // With an analysis the run's total comes first, and the firmware's count is added only after a
  // restart: 40 samples with 12 since the last restart print both numbers. Without one, the
  // firmware's count is all there is.
  line("samples", (a ? std::to_string(a->samples) + " taken over the run" +
                           (restarted ? " (" + std::to_string(r.firmware.samples) +
                                            " since the last restart, as the firmware counts)"
                                      : "")
                     : std::to_string(r.firmware.samples) + " taken") +
                      "; volume setting " + std::to_string(r.firmware.ml_to_collect) + " mL");
  // The run's total is what was taken away plus what is in the bottle now: swaps of 400 and 350 mL
  // with 120 mL in place give 750 mL taken away and 870 mL over the run. Spilled water is shown
  // apart and is not in that total.
  double swapped_ml = 0;
  if (a) {
    for (const double ml : a->bottle_swap_ml) swapped_ml += ml;
  }
  line("bottle",
       fmt3(w.bottle().volume_ml()) + " of " + fmt3(w.bottle().capacity_ml()) + " mL" +
           (w.bottle().spilled_ml() > 0 ? ", " + fmt3(w.bottle().spilled_ml()) + " mL spilled"
                                        : "") +
           (a && !a->bottle_swaps.empty()
                ? "; " + fmt3(swapped_ml) + " mL taken away in " +
                      std::to_string(a->bottle_swaps.size()) + " bottle" +
                      (a->bottle_swaps.size() > 1 ? "s" : "") + ": " +
                      fmt3(swapped_ml + w.bottle().volume_ml()) + " mL over the run"
                : ""));
  if (a) o += visits_text(r, *a);
  line("intake line", fmt3(w.line().fill_ml()) + " of " + fmt3(w.line().volume_ml()) +
                          " mL, sensor " + (w.sensor_wet() ? "wet" : "dry"));
  line("pump", std::to_string(p.forward_steps) + " steps forward, " +
                   std::to_string(p.backward_steps) + " back, " + std::to_string(p.disabled_steps) +
                   " while disabled; " + std::to_string(w.pump_runs().size()) + " runs, " +
                   std::to_string(p.enable_changes) + " enable changes");
  // Without drift a step moves the same volume throughout, so the line would say nothing.
  if (w.config().pump_drift_percent_per_day != 0) o += pump_drift_text(r);
  line("depth", "water " + fmt3(w.depth_cm(sc.device.clock_start_us + r.ran_us)) +
                    " cm; firmware reads " + fmt3(r.firmware.depth) + " cm");
  // These texts are appended as they are, without line(), so each must bring its own indent and
  // newline; an empty one leaves no trace.
  o += r.peers_text;
  o += r.heap_text;
  o += r.energy_text;
  o += r.data_text;
  o += r.chip_text;
  o += r.realtime_text;
  if (r.findings.empty()) {
    line("findings", "none");
  } else {
    line("findings", std::to_string(r.findings.size()));
    // One screen: the first few; all of them are in summary.json and events.jsonl.
    constexpr size_t kShown = 8;
    for (size_t i = 0; i < r.findings.size() && i < kShown; ++i) {
      // `f` is const, so operator[] cannot add a missing key: every finding must hold t_us, kind
      // and message, and get() throws if one has the wrong type.
      const Json& f = r.findings[i];
      o += "    [" + format_elapsed(f["t_us"].get<TimeUs>()) + "] " + f["kind"].get<std::string>() +
           ": " + f["message"].get<std::string>() + '\n';
    }
    if (r.findings.size() > kShown) {
      o += "    ... " + std::to_string(r.findings.size() - kShown) + " more in summary.json\n";
    }
  }
  if (r.analysis) o += r.analysis->to_text();
  if (!r.expectations.empty()) {
    size_t met = 0, not_reached = 0;
    for (const ExpectationResult& x : r.expectations) {
      // `ok` counts as 0 or 1, and expectations not reached are counted separately from those met.
      met += x.ok;
      not_reached += x.reached ? 0 : 1;
    }
    line("expectations",
         std::to_string(met) + " of " + std::to_string(r.expectations.size()) + " met" +
             (not_reached ? ", " + std::to_string(not_reached) + " not reached" : std::string()));
    for (const ExpectationResult& x : r.expectations) {
      // The two tests are independent, and an expectation that was met and reached prints nothing;
      // only its count appears above.
      if (x.failed()) o += "    FAILED " + x.what + ": " + x.detail + '\n';
      if (!x.reached) o += "    not reached " + x.what + ": " + x.detail + '\n';
    }
  }
  if (r.crash) line("crash", *r.crash);
  line("result", result_text(r));
  return o;
}

}  // namespace sim::report
