// The run loop: builds the device, the world and the peers, runs the firmware in slices of
// virtual time, and hands what it records to its sink as it goes: after each slice whatever
// can no longer be preceded by anything still to come, the whole record at the end.
#include "sim/run/simulation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>

#include "chip_report.h"
#include "energy_checks.h"
#include "heap_report.h"
#include "realtime_link.h"
#include "run_energy.h"
#include "run_peers.h"
#include "run_timeline.h"
#include "run_trace.h"
#include "sampler_app.h"
#include "sampler_globals.h"
#include "sim/chip/chip_firmware.h"
#include "sim/device.h"
#include "sim/record/event_stream.h"
#include "sim/record/run_record.h"
#include "sim/runner.h"
#include "sim/scenario/time_text.h"
#include "sim/world/pollutograph.h"

#if SAMPLER_SIM_DASH_PEER
#include "sim/peers/dash_peer.h"
#endif

namespace sim::run {

namespace {

constexpr TimeUs kSliceUs = 1000000;  // expectations and progress are looked at this often

// "From X to Y" with two state names: the firmware's log of a state entry.
bool parse_transition(const std::string& line, std::string& from, std::string& to) {
  // Most console lines are not transitions, and this cheap test drops them before the name tables
  // are tried. The two output strings are written only on success.
  if (line.rfind("From ", 0) != 0) return false;
  for (const char* a : kStateNames) {
    // The head takes in " to ", so a state name that merely begins with another one cannot match
    // halfway. The rest of the line must equal a name in full, and trailing text makes the line no
    // transition.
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

// A finding goes to two places: the event stream, and the list that the expectation checks count.
// `at` is time since power-on, so callers take the origin off first.
void add_finding(RunRecord& r, TimeUs at, const std::string& kind, const std::string& message) {
  r.add(at, Json{{"type", "finding"}, {"kind", kind}, {"message", message}});
  r.findings.push_back(Json{{"t_us", at}, {"kind", kind}, {"message", message}});
}

// `seen` is the caller's index into the world's growing list. It carries over from slice to slice,
// so the call after the loop picks up only what came since the last one.
void harvest_findings(RunRecord& r, size_t& seen, TimeUs origin) {
  const auto& f = r.world->findings();
  for (; seen < f.size(); ++seen) {
    const world::Finding& x = f[seen];
    add_finding(r, x.at - origin, world::finding_kind_name(x.kind), x.message);
  }
}

void harvest_peer_findings(RunRecord& r, RunPeers& peers, TimeUs origin) {
  for (const RunPeers::Finding& f : peers.new_findings()) {
    // A finding stamped before power-on is put at 0, so that no event lies before the run's start.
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
    // Another stretch in the list proves that this one has ended, so only the last one has to wait
    // for the gap to pass. It waits because a further step could still lengthen it.
    const bool over = !now || taken + 1 < runs.size() || *now - run.end > world::World::kRunGapUs;
    // The caller must not write events past this start yet: the event for this stretch will carry
    // the start time although it is added only once the stretch is over.
    if (!over) return run.start - origin;
    // Volumes are rounded to a thousandth of a millilitre, so 1.23456 becomes 1.235.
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
  // No stretch is open, so pumping holds back none of the writing.
  return std::nullopt;
}

// The pump's totals at the end.
void add_pins_event(RunRecord& r) {
  // Reads ran_us and step_edges from the record, so both must be set before this is called.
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

// The run between two slices, as RunHooks::live sees it.
class LiveView final : public LiveRun {
 public:
  // Keeps references only, so the scenario, world, peers and timeline must outlive the view. In
  // run_simulation they are all declared before it.
  LiveView(const Scenario& sc, world::World& world, RunPeers& peers, RunTimeline& timeline)
      : sc_(sc), world_(world), peers_(peers), timeline_(timeline) {}

  // The run loop stands at device time `t` (a slice's end).
  void stand_at(TimeUs t) { at_ = t; }
  // Where the battery's charge and the air's bytes are read from.
  void watch(const RunEnergy& energy) { energy_ = &energy; }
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
    if (energy_) {
      f.charge_percent = energy_->charge_percent().value_or(-1.0);
      f.air_bytes = energy_->air_bytes();
    }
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
  const RunEnergy* energy_ = nullptr;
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

// One run from power-on to its record, handed to the sink: the steps of run_simulation().
class ScenarioRun {
 public:
  ScenarioRun(const Scenario& sc, RecordSink& sink, const RunHooks& hooks,
              const RealtimeSettings& realtime, const chip::ChipSettings* chip)
      : sc_(sc),
        sink_(sink),
        hooks_(hooks),
        realtime_(realtime),
        chip_(chip),
        origin_(sc.device.clock_start_us),
        events_(sink.files(), sc.device.wall_clock_start_s) {
    rec_.scenario = &sc;
    rec_.events = &events_;
    rec_.firmware_now = host_firmware_now;
    events_.set_listener([&sink](TimeUs at, const Json& body) { sink.event(at, body); });
  }

  // The device, the world and its energy, the console's lines heard, the run_start event.
  void build_world();
  // The real-time link, the peers and the firmware (the host build's or the chip's), the
  // timeline of the scenario's events and checks.
  void build_firmware();
  // Powers the firmware on and runs it slice by slice to the end, a stop or a crash.
  void run_slices();
  // The end is decided: what the operator asked since the last slice is still done, here.
  void close_live();
  // What is left of the peers, the world and the firmware once the firmware no longer runs.
  void gather_end();
  // The checks due at the end, and the heap's.
  void check_end();
  // The exit code and the run_end event.
  void judge();
  // The event log written whole and the record handed to the sink.
  RunOutput hand_over(std::chrono::steady_clock::time_point wall_start);

 private:
  // One slice of virtual time from `from` to `to`; false ends the run there.
  bool run_slice(TimeUs from, TimeUs to);
  // After a slice: the findings, logs, points, pump runs and trace it made, and what of them
  // can be written.
  void take_slice(TimeUs t);
  // A real-time device still in setup is said while it waits: after 30 s, then each 10 min.
  void note_login_wait(TimeUs t);
  // The real-time link's summary taken and the link closed; what its traffic did to the run.
  std::vector<RealtimeLink::Finding> close_link();
  // The step pulses the platform counted against those the world took.
  void check_step_pulses();
  // The peers', the energy's and the firmware's figures at the end.
  void take_summaries();

  const Scenario& sc_;
  RecordSink& sink_;
  const RunHooks& hooks_;
  const RealtimeSettings& realtime_;
  const chip::ChipSettings* chip_;
  const TimeUs origin_;
  RunRecord rec_;
  EventStream events_;
  std::optional<world::World> world_;
  uint16_t step_pin_ = 0;
  std::optional<RunEnergy> energy_;
  // What the water carries, stepped once a slice on the flow at its end; none without a model.
  std::optional<world::Pollutograph> quality_;
  RunTimeline* timeline_for_console_ = nullptr;  // set before the firmware runs
  // A real-time run reaches the services given on real servers; the others keep their
  // in-process peers.
  std::unique_ptr<RealtimeLink> link_;
  std::optional<RunPeers> peers_;
  std::unique_ptr<chip::ChipFirmware> on_chip_;
  std::optional<FirmwareRunner> runner_;
  std::optional<RunTimeline> timeline_;  // faults, restarts, timed checks
  std::optional<LiveView> live_;
  size_t findings_seen_ = 0;
  size_t pump_runs_taken_ = 0;
  size_t expectations_added_ = 0;
  bool ended_on_request_ = false;
  static constexpr TimeUs kFirstWaitNote = 30 * TimeUs{1000000};
  static constexpr TimeUs kWaitNoteEvery = 600 * TimeUs{1000000};
  TimeUs next_wait_note_ = kFirstWaitNote;
  // Each day since power-on the energy and air totals go to the sink for the plots.
  static constexpr TimeUs kDayUs = 86400 * TimeUs{1000000};
  TimeUs next_tally_ = kDayUs;
  bool chip_stopped_ = false;
  bool edges_match_ = true;
  bool heap_over_limit_ = false;
};

void ScenarioRun::build_world() {
  DeviceProfile profile = sc_.device;
  // On the chip its instructions take their own time: only what lies outside the core costs.
  if (chip_) profile.cost = chip::chip_cost(profile.cost);
  reset_device(profile);
  SimDevice& dev = device();
  dev.pins().set_trace_enabled(false);    // the world keeps the pump's record; long runs stay lean
  dev.console().set_keep_history(false);  // each line is heard below

  world::WorldConfig wc = sc_.world;
  wc.origin_us = origin_;
  wc.seed = sc_.seed;
  step_pin_ = wc.pins.step;
  world_.emplace(wc);
  rec_.world = &*world_;
  dev.pins().set_world(&*world_);
  energy_.emplace(sc_, *world_, origin_);  // the battery the firmware reads, the air
  if (wc.quality) quality_.emplace(*wc.quality, wc.seed);

  dev.console().set_line_listener([this](const ConsoleLine& line) {
    const TimeUs t = line.at - origin_;
    std::string entry = console_entry(t, line.text);
    if (hooks_.console_line) hooks_.console_line(entry);
    entry += '\n';
    sink_.files().append(ReportFile::kConsole, entry);
    rec_.add(t, Json{{"type", "console"}, {"text", line.text}});
    std::string from, to;
    if (parse_transition(line.text, from, to)) {
      // Where the time went between two changes: what the network's and the console's calls
      // took of it, since power-on.
      const SimDevice::CallTime& ct = device().call_time();
      rec_.add(t, Json{{"type", "state"},
                       {"from", from},
                       {"to", to},
                       {"network_us", ct.network_us},
                       {"console_us", ct.console_us}});
    }
    if (timeline_for_console_) timeline_for_console_->console_line(line.text);
  });

  Json start{{"type", "run_start"},
             {"scenario", sc_.name},
             {"file", sc_.file},
             {"seed", sc_.seed},
             {"duration", format_duration(sc_.duration_us)},
             {"start", format_date_time_s(sc_.device.wall_clock_start_s)},
             {"device_id", sc_.device.device_id},
             {"clock_start_ms", origin_ / 1000},
             {"log_level", log_level_name(sink_.files().log_level())}};
  if (!sc_.overrides.empty()) start["overrides"] = sc_.overrides;  // from --set
  if (chip_) start["chip"] = chip_->image;
  if (realtime_.enabled) {
    start["realtime"] =
        Json{{"dash", realtime_.dash ? realtime_.dash->text() : "in-process"},
             {"telemetry", realtime_.telemetry ? realtime_.telemetry->text() : "in-process"}};
  }
  rec_.add(0, std::move(start));
}

void ScenarioRun::build_firmware() {
  if (realtime_.enabled) {
    link_ = std::make_unique<RealtimeLink>(realtime_);
    rec_.notices = realtime_notices(sc_, realtime_);
    for (const std::string& n : rec_.notices) rec_.add(0, Json{{"type", "notice"}, {"text", n}});
    // The operator's writes as the device read them from the real server, in the frame log's
    // words, as the in-process server's log gives them: what the analysis knows the settings by.
    if (realtime_.dash) {
      const TimeUs at_origin = origin_;
      link_->on_dash_write([this, at_origin](const std::string& frame) {
        rec_.add(device().clock().now() - at_origin,
                 Json{{"type", "peer"}, {"peer", "dash"}, {"log", "srv>dev " + frame}},
                 EventPhase::kDashLog);
      });
    }
  }
  peers_.emplace(sc_, !link_ || !realtime_.dash, !link_ || !realtime_.telemetry);
  heap_watch_start();
  if (chip_) {
    // A stop signal reaches the run while it waits on the chip too, not only between slices.
    chip::ChipSettings settings = *chip_;
    if (!settings.stop) settings.stop = hooks_.stop;
    on_chip_ = std::make_unique<chip::ChipFirmware>(std::move(settings), sc_.device.cost.process_us,
                                                    kHeapBaselineDelay);
    rec_.firmware_now = [this] {
      const chiplink::ChipFigures& f = on_chip_->report().figures;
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
  runner_.emplace(on_chip_ ? on_chip_->firmware() : Firmware{sampler_static_init, setup, loop});
  timeline_.emplace(sc_, rec_, *peers_, *runner_, *world_);
  timeline_for_console_ = &*timeline_;
  live_.emplace(sc_, *world_, *peers_, *timeline_);
  live_->watch(*energy_);
}

void ScenarioRun::run_slices() {
  try {
    runner_->power_on();
    if (link_) link_->start_pacing();
    timeline_->console_due(origin_);
    live_->stand_at(origin_);
    if (hooks_.live) hooks_.live(*live_);
    const TimeUs end = origin_ + sc_.duration_us;
    for (TimeUs t = origin_; t < end;) {
      if (timeline_->ended_from_console()) {
        ended_on_request_ = true;
        break;
      }
      if (hooks_.pace && !hooks_.pace(t - origin_)) {
        // A stop signal that woke a paused run stops it as a signal does.
        if (hooks_.stop) rec_.interrupted_by = hooks_.stop();
        ended_on_request_ = rec_.interrupted_by == 0;
        break;
      }
      const TimeUs from = t;
      t = std::min(std::min(end, t + kSliceUs), timeline_->next_stop(t));
      if (!run_slice(from, t)) break;
      if (world_->invariant_broken()) break;  // the model is no longer physical: stop here
      if (hooks_.stop && t < end) {
        rec_.interrupted_by = hooks_.stop();
        if (rec_.interrupted_by != 0) break;
      }
    }
  } catch (const chip::ChipInterrupted& e) {
    rec_.interrupted_by = e.signal();  // the chip was waited on; it did nothing wrong
  } catch (const chip::ChipStopped& e) {
    rec_.crash = e.what();
    chip_stopped_ = true;
  } catch (const std::exception& e) {
    rec_.crash = e.what();
  }
}

bool ScenarioRun::run_slice(TimeUs from, TimeUs to) {
  live_->send_writes();
  if (!energy_->powered()) {
    device().clock().advance_to(to);  // browned out: the world and the servers go on alone
  } else if (!runner_->run_until(to)) {
    // A firmware spinning with the clock standing still would never reach t.
    if (const auto stall = runner_->stalled()) {
      add_finding(rec_, stall->at - origin_, "firmware_stalled",
                  "the firmware made more than " + std::to_string(runner_->stall_limit()) +
                      " platform calls without virtual time moving; the run stops here");
      return false;
    }
    throw std::runtime_error("the device lost power");
  }
  energy_->after_slice(from, to, *timeline_);
  take_slice(to);
  if (hooks_.progress) hooks_.progress(to - origin_, sc_.duration_us);
  if (link_) note_login_wait(to);
  live_->stand_at(to);
  if (hooks_.live) hooks_.live(*live_);
  return true;
}

void ScenarioRun::take_slice(TimeUs t) {
  harvest_findings(rec_, findings_seen_, origin_);
  harvest_peer_findings(rec_, *peers_, origin_);
  peers_->take_logs(events_, origin_, t - origin_);
  std::vector<StoredPoint> points = peers_->take_points(origin_);
  if (hooks_.live) live_->set_points(points);
  sink_.points(std::move(points));
  const std::optional<TimeUs> pumping_since = take_pump_runs(rec_, pump_runs_taken_, origin_, t);
  TraceSample sample = sample_trace(*world_, origin_, t, rec_.firmware_now());
  sample.dash_online = peers_->dash_online();
  sample.charge_percent = energy_->charge_percent().value_or(NAN);
  if (quality_) {
    quality_->advance(t - origin_, sample.flow_ls);
    for (size_t i = 0; i < quality_->count(); ++i) sample.conc[i] = quality_->concentration(i);
  }
  sink_.sample(sample);
  if (t - origin_ >= next_tally_) {
    sink_.tally(t - origin_, energy_->tally());  // a day's energy and air for the plots
    next_tally_ += kDayUs;
  }
  timeline_->at_stop(t);
  add_expectation_events(rec_, expectations_added_);
  // Whatever comes later is at t or after, but for a stretch of pumping not over yet.
  const TimeUs safe = std::min(t - origin_, pumping_since.value_or(t - origin_));
  events_.write_before(safe);
  sink_.released(safe);
}

void ScenarioRun::note_login_wait(TimeUs t) {
  if (t - origin_ < next_wait_note_) return;
  next_wait_note_ =
      next_wait_note_ == kFirstWaitNote ? kWaitNoteEvery : next_wait_note_ + kWaitNoteEvery;
  if (const auto waiting = link_->login_wait(t - origin_)) {
    rec_.add(t - origin_, Json{{"type", "notice"}, {"text", *waiting}});
    if (hooks_.note) hooks_.note(*waiting);
  }
}

void ScenarioRun::close_live() {
  try {
    live_->close();
    if (hooks_.last) hooks_.last(*live_);
  } catch (const std::exception& e) {
    if (!rec_.crash) rec_.crash = e.what();
  }
}

void ScenarioRun::gather_end() {
  rec_.ran_us = device().clock().now() - origin_;
  if (chip_stopped_) report_chip_stop(rec_, *on_chip_, *rec_.crash);
  const std::vector<RealtimeLink::Finding> realtime_findings = close_link();
  harvest_findings(rec_, findings_seen_, origin_);
  harvest_peer_findings(rec_, *peers_, origin_);
  for (const RealtimeLink::Finding& f : realtime_findings) {
    add_finding(rec_, rec_.ran_us, f.kind, f.message);
    ++rec_.realtime_findings;
  }
  check_step_pulses();
  take_pump_runs(rec_, pump_runs_taken_, origin_, std::nullopt);
  add_pins_event(rec_);
  peers_->take_logs(events_, origin_, rec_.ran_us);
  sink_.points(peers_->take_points(origin_));
  take_summaries();
}

std::vector<RealtimeLink::Finding> ScenarioRun::close_link() {
  std::vector<RealtimeLink::Finding> findings;
  if (!link_) return findings;
  findings = link_->findings(runner_->in_setup());
  rec_.realtime = link_->summary();
  rec_.realtime["notices"] = rec_.notices;
  rec_.realtime_text = link_->summary_text();
  link_.reset();  // the in-memory network is the device's again
  return findings;
}

void ScenarioRun::check_step_pulses() {
  // Every step pulse the platform saw must have reached the world.
  const world::PumpStats& ps = world_->pump();
  const uint64_t world_pulses = ps.forward_steps + ps.backward_steps + ps.disabled_steps;
  rec_.step_edges = device().pins().rising_edges(step_pin_);
  edges_match_ = rec_.step_edges == world_pulses;
  if (!edges_match_) {
    add_finding(rec_, rec_.ran_us, "invariant_broken",
                "the platform counted " + std::to_string(rec_.step_edges) +
                    " step pulses, the world " + std::to_string(world_pulses));
  }
}

void ScenarioRun::take_summaries() {
  rec_.peers = peers_->summary();
  rec_.peers_text = peers_->summary_text();
  sink_.tally(rec_.ran_us, energy_->tally());  // the last (part of a) day
  rec_.energy = energy_->energy_json(rec_.ran_us);
  rec_.energy_text = energy_->energy_text(rec_.ran_us);
  rec_.data = energy_->data_json(rec_.ran_us);
  rec_.data_text = energy_->data_text(rec_.ran_us);

  const FirmwareNow last = rec_.firmware_now();
  rec_.firmware.state = last.state;
  rec_.firmware.samples = last.samples;
  rec_.firmware.ml_to_collect = last.ml_to_collect;
  rec_.firmware.depth = last.depth;
  rec_.firmware.batt_volt = last.batt_volt;
  if (on_chip_) report_chip(rec_, *chip_, on_chip_->report());
  rec_.firmware.loop_passes = runner_->loop_passes();
  rec_.firmware.in_setup = runner_->in_setup();
}

void ScenarioRun::check_end() {
  // The checks due at the end have no end to look at in a stopped run.
  if (rec_.interrupted_by == 0) {
    timeline_->finish(ended_on_request_);
    const size_t before = rec_.expectations.size();
    check_energy_expectations(rec_, sc_.expect);
    // Checks of the end, which a run ended on request never reached.
    for (size_t i = before; ended_on_request_ && i < rec_.expectations.size(); ++i) {
      ExpectationResult& x = rec_.expectations[i];
      x.ok = false;
      x.reached = false;
      x.detail = "the run was ended on request at " + format_elapsed(rec_.ran_us) +
                 ", before the scenario's end at " + format_elapsed(sc_.duration_us);
    }
  }
  const HeapOutcome heap = report_heap(
      rec_, on_chip_ ? std::optional<HeapFigures>(on_chip_->heap_figures()) : std::nullopt);
  if (rec_.interrupted_by == 0) check_heap_expectations(rec_, heap);
  heap_over_limit_ = heap.over_limit;
}

void ScenarioRun::judge() {
  bool failed_expectation = false;
  for (const ExpectationResult& x : rec_.expectations) failed_expectation |= x.failed();
  // A peer's protocol finding fails the run as a broken invariant does, and so does a real
  // server's traffic that kept the device from doing what the run was for.
  rec_.exit_code = (rec_.crash || world_->invariant_broken() || !edges_match_ ||
                    failed_expectation || heap_over_limit_ || rec_.protocol_findings > 0 ||
                    rec_.realtime_findings > 0 || runner_->stalled())
                       ? 1
                       : 0;
  if (rec_.interrupted_by != 0) rec_.exit_code = 128 + rec_.interrupted_by;
  add_expectation_events(rec_, expectations_added_);
  Json end{{"type", "run_end"},
           {"final_state", state_name(rec_.firmware.state)},
           {"samples", rec_.firmware.samples},
           {"bottle_ml", std::nearbyint(world_->bottle().volume_ml() * 1000) / 1000},
           {"crash", rec_.crash ? Json(*rec_.crash) : Json(nullptr)},
           {"exit_code", rec_.exit_code}};
  if (rec_.interrupted_by != 0) end["interrupted"] = signal_name(rec_.interrupted_by);
  if (ended_on_request_) end["ended"] = "on request";
  rec_.add(rec_.ran_us, std::move(end), EventPhase::kEnd);
  timeline_->settle_drawn_faults();
}

RunOutput ScenarioRun::hand_over(std::chrono::steady_clock::time_point wall_start) {
  device().console().set_line_listener(nullptr);
  device().pins().set_world(nullptr);

  events_.write_all();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  rec_.wall_seconds = wall;
  rec_.speed = wall > 0 ? static_cast<double>(rec_.ran_us) / 1e6 / wall : 0.0;
  sink_.finished(rec_);

  RunOutput out;
  out.exit_code = rec_.exit_code;
  out.interrupted_by = rec_.interrupted_by;
  out.ran_us = rec_.ran_us;
  out.wall_seconds = rec_.wall_seconds;
  out.speed = rec_.speed;
  return out;
}

}  // namespace

std::string console_entry(TimeUs since_power_on, const std::string& text) {
  return "[" + format_elapsed(since_power_on) + "] " + text;
}

RunOutput run_simulation(const Scenario& scenario, RecordSink& sink, const RunHooks& hooks,
                         const RealtimeSettings& realtime, const chip::ChipSettings* chip) {
  const auto wall_start = std::chrono::steady_clock::now();
  ScenarioRun run(scenario, sink, hooks, realtime, chip);
  run.build_world();
  run.build_firmware();
  run.run_slices();
  run.close_live();
  run.gather_end();
  run.check_end();
  run.judge();
  return run.hand_over(wall_start);
}

}  // namespace sim::run
