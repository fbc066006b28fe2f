// The run loop: builds the device, the world and the peers, runs the firmware in slices of
// virtual time, and writes the reports as it goes: after each slice whatever can no longer be
// preceded by anything still to come.
#include "sim/run/simulation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>

#include "chip_report.h"
#include "energy_checks.h"
#include "heap_report.h"
#include "realtime_link.h"
#include "run_energy.h"
#include "run_peers.h"
#include "run_timeline.h"
#include "sampler_app.h"
#include "sampler_globals.h"
#include "sim/chip/chip_firmware.h"
#include "sim/device.h"
#include "sim/report/run_report.h"
#include "sim/run/event_stream.h"
#include "sim/run/run_record.h"
#include "sim/runner.h"
#include "sim/scenario/time_text.h"

#if SAMPLER_SIM_DASH_PEER
#include "sim/peers/dash_peer.h"
#endif

namespace sim::run {

using report::ReportWriter;
using report::summary_json;
using report::summary_text;

namespace {

constexpr TimeUs kSliceUs = 1000000;  // expectations and progress are looked at this often

// "From X to Y" with two state names: the firmware's log of a state entry.
bool parse_transition(const std::string& line, std::string& from, std::string& to) {
  if (line.rfind("From ", 0) != 0) return false;
  for (const char* a : kStateNames) {
    const std::string head = std::string("From ") + a + " to ";
    if (line.rfind(head, 0) != 0) continue;
    const std::string rest = line.substr(head.size());
    for (const char* b : kStateNames) {
      if (rest == b) {
        from = a;
        to = b;
        return true;
      }
    }
  }
  return false;
}

void add_finding(RunRecord& r, TimeUs at, const std::string& kind, const std::string& message) {
  r.add(at, Json{{"type", "finding"}, {"kind", kind}, {"message", message}});
  r.findings.push_back(Json{{"t_us", at}, {"kind", kind}, {"message", message}});
}

void harvest_findings(RunRecord& r, size_t& seen, TimeUs origin) {
  const auto& f = r.world->findings();
  for (; seen < f.size(); ++seen) {
    const world::Finding& x = f[seen];
    add_finding(r, x.at - origin, world::finding_kind_name(x.kind), x.message);
  }
}

void harvest_peer_findings(RunRecord& r, RunPeers& peers, TimeUs origin) {
  for (const RunPeers::Finding& f : peers.new_findings()) {
    add_finding(r, f.at >= origin ? f.at - origin : 0, f.kind, f.message);
    ++r.protocol_findings;
  }
}

// The pump's record as the world keeps it: one event per stretch of pumping, once it is over
// at device time `now` (or the run is: `now` unset). A stretch is over when its direction changed
// or no step came for longer than the world's gap. The start of the first one not taken yet, if
// any.
std::optional<TimeUs> take_pump_runs(RunRecord& r, size_t& taken, TimeUs origin,
                                     std::optional<TimeUs> now) {
  const auto& runs = r.world->pump_runs();
  for (; taken < runs.size(); ++taken) {
    const world::PumpRun& run = runs[taken];
    const bool over = !now || taken + 1 < runs.size() || *now - run.end > world::World::kRunGapUs;
    if (!over) return run.start - origin;
    r.add(run.start - origin,
          Json{{"type", "pump_run"},
               {"direction", run.forward ? "forward" : "backward"},
               {"end_us", run.end - origin},
               {"steps", run.steps},
               {"disabled_steps", run.disabled_steps},
               {"ml", std::nearbyint(run.ml * 1000.0) / 1000.0},
               {"water_ml", std::nearbyint(run.water_ml * 1000.0) / 1000.0},
               {"bottle_ml", std::nearbyint(run.bottle_ml * 1000.0) / 1000.0},
               {"spilled_ml", std::nearbyint(run.spilled_ml * 1000.0) / 1000.0}},
          EventPhase::kPumpRun);
  }
  return std::nullopt;
}

// The pump's totals at the end.
void add_pins_event(RunRecord& r) {
  const world::PumpStats& p = r.world->pump();
  r.add(r.ran_us,
        Json{{"type", "pins"},
             {"step_pulses", r.step_edges},
             {"forward_steps", p.forward_steps},
             {"backward_steps", p.backward_steps},
             {"disabled_steps", p.disabled_steps},
             {"enable_changes", p.enable_changes},
             {"direction_changes", p.direction_changes}},
        EventPhase::kPins);
}

// The expectations checked since the last call, as events.
void add_expectation_events(RunRecord& r, size_t& added) {
  for (; added < r.expectations.size(); ++added) {
    const ExpectationResult& x = r.expectations[added];
    r.add(x.at.value_or(r.ran_us),
          x.reached
              ? Json{{"type", "expectation"}, {"what", x.what}, {"ok", x.ok}, {"detail", x.detail}}
              : Json{{"type", "expectation"},
                     {"what", x.what},
                     {"ok", x.ok},
                     {"reached", false},
                     {"detail", x.detail}},
          EventPhase::kExpectation);
  }
}

// What the analysis needs to know of the device and the world; the firmware's own figures
// keep their defaults.
analysis::AnalysisSettings analysis_settings(const Scenario& sc) {
  analysis::AnalysisSettings a;
  a.wall_start_s = sc.device.wall_clock_start_s;
  a.clock_start_ms = static_cast<uint32_t>(sc.device.clock_start_us / 1000);
  a.intake_height_cm = sc.world.intake_height_cm;
  a.line_volume_ml = sc.world.line_volume_ml;
  a.bottle_capacity_ml = sc.world.bottle_capacity_ml;
  a.pump_drift_percent_per_day = sc.world.pump_drift_percent_per_day;
  a.site = sc.site;
  a.permit = sc.permit;
  if (const auto& q = sc.world.quality) {
    for (const world::Constituent& c : q->constituents) {
      a.constituents.push_back(c.name);
      a.constituent_units.push_back(c.unit);
    }
    a.antecedent_dry_us = static_cast<uint64_t>(std::llround(q->antecedent_dry_days * 86400e6));
  }
  return a;
}

// The run between two slices, as RunHooks::live sees it.
class LiveView final : public LiveRun {
 public:
  LiveView(const Scenario& sc, world::World& world, RunPeers& peers, RunTimeline& timeline)
      : sc_(sc), world_(world), peers_(peers), timeline_(timeline) {}

  // The run loop stands at device time `t` (a slice's end).
  void stand_at(TimeUs t) { at_ = t; }
  // A slice is about to run: the operator's writes since the last one go to the Dash server.
  void send_writes() {
#if SAMPLER_SIM_DASH_PEER
    if (DashPeer* dash = peers_.dash_peer()) {
      for (const Write& w : writes_) dash->operator_write(w.at, w.pin, w.value);
    }
#endif
    writes_.clear();
  }
  // No slice follows: what the Dash server has due by now is done at once, the writes not sent
  // yet among it, rather than left to a slice, and so is each write made from now on. A replay
  // of the run does the same at its end, whether its writes of this time came due in its last
  // slice or not.
  void close() {
    closed_ = true;
    points_.clear();
    send_writes();
    settle();
  }
  void set_points(const std::vector<StoredPoint>& points) {
    points_.clear();
    for (const StoredPoint& p : points) points_.push_back({p.at, p.variable, p.value});
  }

  LiveFigures figures() const override {
    SimDevice& dev = device();
    const TimeUs now = dev.clock().now();
    LiveFigures f;
    f.done = now - sc_.device.clock_start_us;
    f.duration = sc_.duration_us;
    f.stands_at = at_ - sc_.device.clock_start_us;
    f.state = state_name(state);
    f.water_depth_cm = world_.depth_cm(now);
    f.depth_reading_cm = static_cast<double>(::depth);
    f.threshold_cm = static_cast<double>(::threshold);
    f.bottle_ml = world_.bottle().volume_ml();
    f.bottle_capacity_ml = world_.config().bottle_capacity_ml;
    const auto& runs = world_.pump_runs();
    if (!runs.empty() && now - runs.back().end <= world::World::kRunGapUs) {
      f.pump = runs.back().forward ? 1 : -1;
    }
    f.battery_volts = world_.battery_volts(now);
    f.signal_strength_raw = dev.profile().signal_strength_raw;
    f.signal_quality_raw = dev.profile().signal_quality_raw;
    f.dash_online = peers_.dash_online();
    f.intake_dry = world_.intake_dry();
    const RunTimeline::ConsoleFaults& on = timeline_.console_faults();
    f.dash_down = on.dash_down;
    f.telemetry_down = on.telemetry_down;
    f.names_down = on.names_down;
    return f;
  }
  const std::map<int, std::string>& dash_values() const override {
#if SAMPLER_SIM_DASH_PEER
    if (DashPeer* dash = peers_.dash_peer()) return dash->service().values();
#endif
    return no_values_;
  }
  const std::string& dash_terminal() const override {
#if SAMPLER_SIM_DASH_PEER
    if (DashPeer* dash = peers_.dash_peer()) return dash->service().terminal();
#endif
    return no_terminal_;
  }
  const std::vector<LivePoint>& new_points() const override {
    return points_;
  }
  bool operator_write(int pin, const std::string& value) override {
#if SAMPLER_SIM_DASH_PEER
    if (peers_.dash_peer() != nullptr) {
      writes_.push_back({device().clock().now(), pin, value});
      if (closed_) {
        send_writes();
        settle();
      }
      return true;
    }
#endif
    (void)pin;
    (void)value;
    return false;
  }
  std::optional<scenario::ConsoleAction> act(scenario::ConsoleAction a) override {
    a.at = at_ - sc_.device.clock_start_us;
    if (!timeline_.console_act(a, at_)) return std::nullopt;
    return a;
  }

 private:
  // What the Dash server has due by now, done at once.
  void settle() {
#if SAMPLER_SIM_DASH_PEER
    if (DashPeer* dash = peers_.dash_peer()) dash->service().run_due(device().clock().now());
#endif
  }

  const Scenario& sc_;
  world::World& world_;
  RunPeers& peers_;
  RunTimeline& timeline_;
  struct Write {
    TimeUs at;
    int pin;
    std::string value;
  };
  TimeUs at_ = 0;
  bool closed_ = false;
  std::vector<Write> writes_;  // made between slices, not sent yet
  std::vector<LivePoint> points_;
  std::map<int, std::string> no_values_;
  std::string no_terminal_;
};

}  // namespace

std::string signal_name(int sig) {
  if (sig == SIGINT) return "SIGINT";
  if (sig == SIGTERM) return "SIGTERM";
  return "signal " + std::to_string(sig);
}

std::string console_entry(TimeUs since_power_on, const std::string& text) {
  return "[" + format_elapsed(since_power_on) + "] " + text;
}

RunOutput run_simulation(const Scenario& scenario, OutputSink& sink, const RunHooks& hooks,
                         const RealtimeSettings& realtime, const chip::ChipSettings* chip) {
  const auto wall_start = std::chrono::steady_clock::now();
  RunRecord rec;
  rec.scenario = &scenario;
  EventStream events(sink, scenario.device.wall_clock_start_s);
  rec.events = &events;
  const double planned_s = std::max(1.0, static_cast<double>(scenario.duration_us) / 1e6);
  ReportWriter reports(sink, scenario, planned_s);
  analysis::RunAnalysis analysis(analysis_settings(scenario));
  events.set_listener([&reports, &analysis](TimeUs at, const Json& body) {
    reports.event(at, body);
    analysis.on_event(at, body);
  });
  // The analysis takes a slice's sample after every event up to its time.
  std::deque<analysis::Sample> samples_held;
  const auto feed_samples = [&](std::optional<TimeUs> before) {
    while (!samples_held.empty() && (!before || samples_held.front().t_us < *before)) {
      analysis.on_sample(samples_held.front());
      samples_held.pop_front();
    }
  };

  DeviceProfile profile = scenario.device;
  // On the chip its instructions take their own time: only what lies outside the core costs.
  if (chip) profile.cost = chip::chip_cost(profile.cost);
  reset_device(profile);
  SimDevice& dev = device();
  const TimeUs origin = scenario.device.clock_start_us;
  dev.pins().set_trace_enabled(false);    // the world keeps the pump's record; long runs stay lean
  dev.console().set_keep_history(false);  // each line is heard below

  world::WorldConfig wc = scenario.world;
  wc.origin_us = origin;
  wc.seed = scenario.seed;
  world::World world(wc);
  rec.world = &world;
  dev.pins().set_world(&world);
  RunEnergy energy(scenario, world, origin);  // the battery the firmware reads, the air

  RunTimeline* timeline_for_console = nullptr;  // set before the firmware runs
  dev.console().set_line_listener([&](const ConsoleLine& line) {
    const TimeUs t = line.at - origin;
    std::string entry = console_entry(t, line.text);
    if (hooks.console_line) hooks.console_line(entry);
    entry += '\n';
    sink.append(ReportFile::kConsole, entry);
    rec.add(t, Json{{"type", "console"}, {"text", line.text}});
    std::string from, to;
    if (parse_transition(line.text, from, to)) {
      // Where the time went between two changes: what the network's and the console's calls
      // took of it, since power-on.
      const SimDevice::CallTime& ct = device().call_time();
      rec.add(t, Json{{"type", "state"},
                      {"from", from},
                      {"to", to},
                      {"network_us", ct.network_us},
                      {"console_us", ct.console_us}});
    }
    if (timeline_for_console) timeline_for_console->console_line(line.text);
  });

  Json start{{"type", "run_start"},
             {"scenario", scenario.name},
             {"file", scenario.file},
             {"seed", scenario.seed},
             {"duration", format_duration(scenario.duration_us)},
             {"start", format_date_time_s(scenario.device.wall_clock_start_s)},
             {"device_id", scenario.device.device_id},
             {"clock_start_ms", origin / 1000},
             {"log_level", log_level_name(sink.log_level())}};
  if (!scenario.overrides.empty()) start["overrides"] = scenario.overrides;  // from --set
  if (chip) start["chip"] = chip->image;
  if (realtime.enabled) {
    start["realtime"] =
        Json{{"dash", realtime.dash ? realtime.dash->text() : "in-process"},
             {"telemetry", realtime.telemetry ? realtime.telemetry->text() : "in-process"}};
  }
  rec.add(0, std::move(start));

  // A real-time run reaches the services given on real servers; the others keep their
  // in-process peers.
  std::unique_ptr<RealtimeLink> link;
  if (realtime.enabled) {
    link = std::make_unique<RealtimeLink>(realtime);
    rec.notices = realtime_notices(scenario, realtime);
    for (const std::string& n : rec.notices) rec.add(0, Json{{"type", "notice"}, {"text", n}});
    // The operator's writes as the device read them from the real server, in the frame log's
    // words, as the in-process server's log gives them: what the analysis knows the settings by.
    if (realtime.dash) {
      const TimeUs at_origin = scenario.device.clock_start_us;
      link->on_dash_write([&rec, at_origin](const std::string& frame) {
        rec.add(device().clock().now() - at_origin,
                Json{{"type", "peer"}, {"peer", "dash"}, {"log", "srv>dev " + frame}},
                EventPhase::kDashLog);
      });
    }
  }
  RunPeers peers(scenario, !link || !realtime.dash, !link || !realtime.telemetry);
  heap_watch_start();
  std::unique_ptr<chip::ChipFirmware> on_chip;
  if (chip) {
    // A stop signal reaches the run while it waits on the chip too, not only between slices.
    chip::ChipSettings settings = *chip;
    if (!settings.stop) settings.stop = hooks.stop;
    on_chip = std::make_unique<chip::ChipFirmware>(
        std::move(settings), scenario.device.cost.process_us, kHeapBaselineDelay);
    rec.firmware_now = [&on_chip] {
      const chiplink::ChipFigures& f = on_chip->report().figures;
      return FirmwareNow{static_cast<uint8_t>(f.state),
                         f.samples,
                         f.depth,
                         f.threshold,
                         f.ml_to_collect,
                         f.sample_interval_min,
                         f.sample_bottle_ml,
                         f.batt_volt};
    };
  }
  FirmwareRunner runner(on_chip ? on_chip->firmware() : Firmware{sampler_static_init, setup, loop});
  RunTimeline timeline(scenario, rec, peers, runner, world);  // faults, restarts, timed checks
  timeline_for_console = &timeline;
  RunTrace trace(world, origin, planned_s);  // what report.html plots, once per slice
  trace.read_firmware_from(rec.firmware_now);
  size_t findings_seen = 0;
  size_t pump_runs_taken = 0;
  size_t expectations_added = 0;
  LiveView live(scenario, world, peers, timeline);
  bool ended_on_request = false;
  constexpr TimeUs kFirstWaitNote = 30 * TimeUs{1000000};
  constexpr TimeUs kWaitNoteEvery = 600 * TimeUs{1000000};
  TimeUs next_wait_note = kFirstWaitNote;
  bool chip_stopped = false;
  try {
    runner.power_on();
    if (link) link->start_pacing();
    timeline.console_due(origin);
    live.stand_at(origin);
    if (hooks.live) hooks.live(live);
    const TimeUs end = origin + scenario.duration_us;
    for (TimeUs t = origin; t < end;) {
      if (timeline.ended_from_console()) {
        ended_on_request = true;
        break;
      }
      if (hooks.pace && !hooks.pace(t - origin)) {
        // A stop signal that woke a paused run stops it as a signal does.
        if (hooks.stop) rec.interrupted_by = hooks.stop();
        ended_on_request = rec.interrupted_by == 0;
        break;
      }
      const TimeUs from = t;
      t = std::min(std::min(end, t + kSliceUs), timeline.next_stop(t));
      live.send_writes();
      if (!energy.powered()) {
        dev.clock().advance_to(t);  // browned out: the world and the servers go on alone
      } else if (!runner.run_until(t)) {
        // A firmware spinning with the clock standing still would never reach t.
        if (const auto stall = runner.stalled()) {
          add_finding(rec, stall->at - origin, "firmware_stalled",
                      "the firmware made more than " + std::to_string(runner.stall_limit()) +
                          " platform calls without virtual time moving; the run stops here");
          break;
        }
        throw std::runtime_error("the device lost power");
      }
      energy.after_slice(from, t, timeline);
      harvest_findings(rec, findings_seen, origin);
      harvest_peer_findings(rec, peers, origin);
      peers.take_logs(events, origin, t - origin);
      std::vector<StoredPoint> points = peers.take_points(origin);
      if (hooks.live) live.set_points(points);
      reports.add_points(std::move(points));
      const std::optional<TimeUs> pumping_since = take_pump_runs(rec, pump_runs_taken, origin, t);
      samples_held.push_back(trace.sample(t));
      samples_held.back().dash_online = peers.dash_online();
      timeline.at_stop(t);
      add_expectation_events(rec, expectations_added);
      // Whatever comes later is at t or after, but for a stretch of pumping not over yet.
      const TimeUs safe = std::min(t - origin, pumping_since.value_or(t - origin));
      events.write_before(safe);
      reports.write_before(safe);
      feed_samples(safe);
      if (hooks.progress) hooks.progress(t - origin, scenario.duration_us);
      // A real-time device still in setup is said while it waits: after 30 s, then each 10 min.
      if (link && t - origin >= next_wait_note) {
        next_wait_note =
            next_wait_note == kFirstWaitNote ? kWaitNoteEvery : next_wait_note + kWaitNoteEvery;
        if (const auto waiting = link->login_wait(t - origin)) {
          rec.add(t - origin, Json{{"type", "notice"}, {"text", *waiting}});
          if (hooks.note) hooks.note(*waiting);
        }
      }
      live.stand_at(t);
      if (hooks.live) hooks.live(live);
      if (world.invariant_broken()) break;  // the model is no longer physical: stop here
      if (hooks.stop && t < end) {
        rec.interrupted_by = hooks.stop();
        if (rec.interrupted_by != 0) break;
      }
    }
  } catch (const chip::ChipInterrupted& e) {
    rec.interrupted_by = e.signal();  // the chip was waited on; it did nothing wrong
  } catch (const chip::ChipStopped& e) {
    rec.crash = e.what();
    chip_stopped = true;
  } catch (const std::exception& e) {
    rec.crash = e.what();
  }
  // The end is decided: what the operator asked since the last slice is still done, here.
  try {
    live.close();
    if (hooks.last) hooks.last(live);
  } catch (const std::exception& e) {
    if (!rec.crash) rec.crash = e.what();
  }
  rec.ran_us = dev.clock().now() - origin;
  if (chip_stopped) report_chip_stop(rec, *on_chip, *rec.crash);
  std::vector<RealtimeLink::Finding> realtime_findings;
  if (link) {
    realtime_findings = link->findings(runner.in_setup());
    rec.realtime = link->summary();
    rec.realtime["notices"] = rec.notices;
    rec.realtime_text = link->summary_text();
    link.reset();  // the in-memory network is the device's again
  }

  // Every step pulse the platform saw must have reached the world.
  harvest_findings(rec, findings_seen, origin);
  harvest_peer_findings(rec, peers, origin);
  for (const RealtimeLink::Finding& f : realtime_findings) {
    add_finding(rec, rec.ran_us, f.kind, f.message);
    ++rec.realtime_findings;
  }
  const world::PumpStats& ps = world.pump();
  const uint64_t world_pulses = ps.forward_steps + ps.backward_steps + ps.disabled_steps;
  rec.step_edges = dev.pins().rising_edges(wc.pins.step);
  const bool edges_match = rec.step_edges == world_pulses;
  if (!edges_match) {
    add_finding(rec, rec.ran_us, "invariant_broken",
                "the platform counted " + std::to_string(rec.step_edges) +
                    " step pulses, the world " + std::to_string(world_pulses));
  }

  take_pump_runs(rec, pump_runs_taken, origin, std::nullopt);
  add_pins_event(rec);
  peers.take_logs(events, origin, rec.ran_us);
  reports.add_points(peers.take_points(origin));
  rec.peers = peers.summary();
  rec.peers_text = peers.summary_text();
  rec.energy = energy.energy_json(rec.ran_us);
  rec.energy_text = energy.energy_text(rec.ran_us);
  rec.data = energy.data_json(rec.ran_us);
  rec.data_text = energy.data_text(rec.ran_us);

  const FirmwareNow last = rec.firmware_now();
  rec.firmware.state = last.state;
  rec.firmware.samples = last.samples;
  rec.firmware.ml_to_collect = last.ml_to_collect;
  rec.firmware.depth = last.depth;
  rec.firmware.batt_volt = last.batt_volt;
  if (on_chip) report_chip(rec, *chip, on_chip->report());
  rec.firmware.loop_passes = runner.loop_passes();
  rec.firmware.in_setup = runner.in_setup();
  // The checks due at the end have no end to look at in a stopped run.
  if (rec.interrupted_by == 0) {
    timeline.finish(ended_on_request);
    const size_t before = rec.expectations.size();
    check_energy_expectations(rec, scenario.expect);
    // Checks of the end, which a run ended on request never reached.
    for (size_t i = before; ended_on_request && i < rec.expectations.size(); ++i) {
      ExpectationResult& x = rec.expectations[i];
      x.ok = false;
      x.reached = false;
      x.detail = "the run was ended on request at " + format_elapsed(rec.ran_us) +
                 ", before the scenario's end at " + format_elapsed(scenario.duration_us);
    }
  }
  const HeapOutcome heap = report_heap(
      rec, on_chip ? std::optional<HeapFigures>(on_chip->heap_figures()) : std::nullopt);
  if (rec.interrupted_by == 0) check_heap_expectations(rec, heap);

  bool failed_expectation = false;
  for (const ExpectationResult& x : rec.expectations) failed_expectation |= x.failed();
  // A peer's protocol finding fails the run as a broken invariant does, and so does a real
  // server's traffic that kept the device from doing what the run was for.
  rec.exit_code = (rec.crash || world.invariant_broken() || !edges_match || failed_expectation ||
                   heap.over_limit || rec.protocol_findings > 0 || rec.realtime_findings > 0 ||
                   runner.stalled())
                      ? 1
                      : 0;
  if (rec.interrupted_by != 0) rec.exit_code = 128 + rec.interrupted_by;
  add_expectation_events(rec, expectations_added);
  Json end{{"type", "run_end"},
           {"final_state", state_name(rec.firmware.state)},
           {"samples", rec.firmware.samples},
           {"bottle_ml", std::nearbyint(world.bottle().volume_ml() * 1000) / 1000},
           {"crash", rec.crash ? Json(*rec.crash) : Json(nullptr)},
           {"exit_code", rec.exit_code}};
  if (rec.interrupted_by != 0) end["interrupted"] = signal_name(rec.interrupted_by);
  if (ended_on_request) end["ended"] = "on request";
  rec.add(rec.ran_us, std::move(end), EventPhase::kEnd);
  timeline.settle_drawn_faults();

  dev.console().set_line_listener(nullptr);
  dev.pins().set_world(nullptr);

  events.write_all();
  feed_samples(std::nullopt);
  analysis.finish(rec.ran_us);
  rec.analysis = &analysis;
  reports.finish(rec, trace);

  RunOutput out;
  out.exit_code = rec.exit_code;
  out.interrupted_by = rec.interrupted_by;
  out.ran_us = rec.ran_us;

  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  out.wall_seconds = wall;
  out.speed = wall > 0 ? static_cast<double>(rec.ran_us) / 1e6 / wall : 0.0;

  Json summary = summary_json(rec);
  summary["wall_clock"] = Json{{"seconds", wall}, {"speed", out.speed}};
  // Beside the measured figures: all else in the summary is the same at every log level.
  summary["log_level"] = log_level_name(sink.log_level());
  out.summary_json = summary.dump(2, ' ', false, Json::error_handler_t::replace) + '\n';
  std::ostringstream speed;
  speed.precision(0);
  speed << std::fixed << "speed: " << out.speed << " x real time\n";
  out.summary_text = summary_text(rec) + speed.str();
  sink.append(ReportFile::kSummaryJson, out.summary_json);
  sink.append(ReportFile::kSummaryText, out.summary_text);
  return out;
}

RunOutput run_simulation(const Scenario& scenario, const RunHooks& hooks,
                         const RealtimeSettings& realtime, const chip::ChipSettings* chip) {
  StringSink texts;
  RunOutput out = run_simulation(scenario, texts, hooks, realtime, chip);
  out.console_log = texts.take(ReportFile::kConsole);
  out.events_jsonl = texts.take(ReportFile::kEvents);
  out.dash_traffic_log = texts.take(ReportFile::kDashTraffic);
  out.telemetry_csv = texts.take(ReportFile::kTelemetryCsv);
  out.report_html = texts.take(ReportFile::kReportHtml);
  return out;
}

}  // namespace sim::run
