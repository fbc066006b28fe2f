// Faults, signal changes, restarts and timed checks of a run, on the device's clock.
#include "run_timeline.h"

#include <algorithm>
#include <cmath>

#include "deployment_config.h"
#include "scenario_checks.h"
#include "sim/device.h"
#include "sim/record/event_stream.h"
#include "sim/scenario/time_text.h"

#if SAMPLER_SIM_DASH_PEER
#include "sim/peers/dash_peer.h"
#endif
#if SAMPLER_SIM_TELEMETRY_PEER
#include "sim/peers/telemetry_peer.h"
#endif

namespace sim::run {

namespace {

// The full scale is 65535 and the result has two decimals: 32768 * 10000 / 65535 is about 5000.08,
// rounded to 5000, so 50 percent. Any negative raw value is reported as -1.
double raw_to_percent(int32_t raw) {
  if (raw < 0) return -1;
  return std::nearbyint(raw * 10000.0 / 65535.0) / 100.0;
}

// Used both for the list of drawn faults and for the start and end events, so a field added here
// shows up in all of them.
Json fault_json(const Fault& f) {
  Json j{{"kind", fault_kind_name(f.kind)}, {"at", format_elapsed(f.at)}};
  if (f.span) j["span"] = format_duration(*f.span);
  switch (f.kind) {
    case FaultKind::kDashRedirect:
      j["host"] = f.host;
      // Port 0 means that the scenario named none, and the field is left out.
      if (f.port != 0) j["port"] = f.port;
      j["served"] = f.serve;
      break;
    case FaultKind::kDashTokenRefused:
      j["status"] = f.status;
      j["drop"] = f.drop;
      break;
    case FaultKind::kDashGarbage:
      j["frame"] = dash_garbage_name(f.garbage);
      break;
    case FaultKind::kTelemetryError:
      j["reason"] = f.reason;
      break;
    case FaultKind::kTelemetrySlow:
      j["delay"] = format_duration(f.delay_us);
      break;
    case FaultKind::kNameResolutionFailure:
      // An empty host stands for all the names, as in names_of().
      j["host"] = f.host.empty() ? "every name" : f.host;
      break;
    // The other kinds have no settings of their own: kind, time and span say it all.
    default:
      break;
  }
  return j;
}

}  // namespace

// The faults in force, by id; each effect is the sum of the faults that cause it, so that
// overlapping faults end cleanly.
struct RunTimeline::Active {
  // Two overlapping outages count 1, 2, 1, 0, and the service comes back only at 0. The console's
  // own outages are added to the same counts.
  size_t dash_outages = 0;
  size_t telemetry_outages = 0;
  // An id is made of the start time and then a running number, so the last entry of the map is the
  // fault that started last.
  std::map<FaultId, Fault> telemetry_modes;  // the newest one answers
  std::map<FaultId, Fault> token_refusals;   // the newest one answers
  // How many faults hold each name down. An entry stays after its count falls to 0, because
  // apply_names() needs it to make the name resolvable again.
  std::map<std::string, size_t> unresolvable;
#if SAMPLER_SIM_DASH_PEER
  // The login answer the peer was set up with, kept to be put back when the last refusal ends.
  DashLoginAnswer login = DashLoginAnswer::kCheckToken;
  uint16_t login_status = 200;
#endif
  std::string error_reason;
  uint32_t slow_answer_us = 0;
};

// The peers must exist already: their options are read here, before a fault can change them, as
// the values to go back to.
RunTimeline::RunTimeline(const Scenario& sc, RunRecord& rec, RunPeers& peers,
                         FirmwareRunner& runner, world::World& world)
    : sc_(sc),
      rec_(rec),
      peers_(peers),
      runner_(runner),
      origin_(sc.device.clock_start_us),
      active_(std::make_unique<Active>()),
      console_end_(sc.expect.console),
      world_(world) {
  // One console watcher for each timed check, at the same index as in expect_at; at_stop() and
  // console_line() count on that match.
  for (const TimedExpectation& x : sc.expect_at) console_at_.emplace_back(x.checks.console);
  Network& net = device().net();
  if (sc.network.latency_us) net.default_link.latency_us = *sc.network.latency_us;
  if (sc.network.connect_us) {
    net.default_link.connect_us = *sc.network.connect_us;
    // A refused connection takes as long as an accepted one when the scenario sets the time.
    net.default_link.refused_connect_us = *sc.network.connect_us;
  }
  if (sc.network.resolve_us) net.resolve_us = *sc.network.resolve_us;

#if SAMPLER_SIM_DASH_PEER
  if (DashPeer* dash = peers.dash_peer()) {
    active_->login = dash->options().login;
    active_->login_status = dash->options().login_status;
  }
#endif
#if SAMPLER_SIM_TELEMETRY_PEER
  if (TelemetryPeer* tel = peers.telemetry_peer()) {
    active_->error_reason = tel->options().error_reason;
    active_->slow_answer_us = tel->options().slow_answer_us;
  }
#endif

  // The drawn storms are already the water's depth; the run lists them first.
  if (sc.random_weather.mean_interval_us != 0) {
    Json storms = Json::array();
    for (const DrawnStorm& s : draw_storms(sc.random_weather, sc.seed, sc.duration_us)) {
      storms.push_back(Json{{"start", format_elapsed(s.start_us)},
                            {"crest_cm", s.crest_cm},
                            {"rise", format_duration(s.rise_us)},
                            {"recession", format_duration(s.recession_us)}});
    }
    rec.events->add(
        0, Json{{"type", "random_weather"}, {"seed", sc.seed}, {"storms", std::move(storms)}});
  }

  // The drawn faults come one at a time as the run reaches them; their list is filled as each
  // one starts.
  if (sc.random_faults.mean_interval_us != 0) {
    // Made from the same settings, seed and duration as the list below, which is why the list can
    // be written before the faults have come.
    draw_ = std::make_unique<FaultDraw>(sc.random_faults, sc.seed, sc.duration_us);
    // Listed whole at once (a run to its end starts them all); held until written, soon after.
    Json all = Json::array();
    for (const Fault& f : draw_random_faults(sc.random_faults, sc.seed, sc.duration_us)) {
      all.push_back(fault_json(f));
    }
    drawn_listed_ = all.size();
    // The handle is kept so that settle_drawn_faults() can shorten the list if the run ends before
    // all of them have started.
    drawn_event_ = rec.events->add_revisable(
        0, Json{{"type", "random_faults"}, {"seed", sc.seed}, {"faults", std::move(all)}});
  }
  // A sorted copy, since the ids below come from the order. Faults at the same time keep the
  // scenario's order, so the later one in the file counts as the newer.
  std::vector<Fault> faults = sc.faults;
  std::stable_sort(faults.begin(), faults.end(),
                   [](const Fault& a, const Fault& b) { return a.at < b.at; });

  // The Dash service answers on its own address and on every redirect host it serves.
  dash_endpoints_.push_back({RunPeers::dash_ip(), 80});
#if SAMPLER_SIM_DASH_PEER
  if (DashPeer* dash = peers.dash_peer()) {
    for (const Fault& f : faults) {
      // A redirect whose host is not served gets neither a name nor a listener here.
      if (f.kind != FaultKind::kDashRedirect || !f.serve) continue;
      auto it = redirect_hosts_.find(f.host);
      if (it == redirect_hosts_.end()) {
        // The last byte counts up from 31 in the order the hosts are first met: 31, then 32. The
        // Dash service itself has 30, so they stay clear of it.
        const IPAddress ip(192, 0, 2, static_cast<uint8_t>(31 + redirect_hosts_.size()));
        it = redirect_hosts_.emplace(f.host, ip).first;
        net.add_host(f.host, ip);
      }
      const uint16_t port = f.port != 0 ? f.port : 80;
      bool known = false;
      // Several redirects may lead to the same place. One with port 0 and one with port 80 on the
      // same host are one endpoint, which must be listened on and later closed once.
      for (const Endpoint& e : dash_endpoints_) known |= e.ip == it->second && e.port == port;
      if (known) continue;
      net.listen_tcp(it->second, port, dash);
      dash_endpoints_.push_back({it->second, port});
    }
  }
#endif

  // The id is the start time and the place in the sorted list, so faults that start together still
  // have different ids.
  for (uint64_t i = 0; i < faults.size(); ++i) schedule_fault(faults[i], {faults[i].at, i});
  // Drawn faults go on with the numbering: after three scenario faults the first drawn one gets
  // number 3, so no two ids are equal.
  next_drawn_seq_ = faults.size();
  // Only the first drawn fault is scheduled here; each one schedules the next as it starts.
  if (draw_) schedule_next_drawn();

  // The scheduler may still hold these callbacks when this object is gone. Each one carries a weak
  // pointer and looks at it before it touches any member.
  std::weak_ptr<bool> alive = alive_;
  for (const SignalChange& c : sc.signal) {
    device().scheduler().at(origin_ + c.at, [this, alive, c] {
      if (alive.expired()) return;
      SimDevice& dev = device();
      // Read when the change comes, not when it is scheduled, so that earlier changes are counted
      // in what is kept or put back.
      const int32_t old_strength = dev.profile().signal_strength_raw;
      const int32_t old_quality = dev.profile().signal_quality_raw;
      // A change may give only one of the two values; the other stays as it is.
      const int32_t strength = c.strength ? signal_percent_to_raw(*c.strength) : old_strength;
      const int32_t quality = c.quality ? signal_percent_to_raw(*c.quality) : old_quality;
      dev.set_signal(strength, quality);
      rec_.add(dev.clock().now() - origin_, Json{{"type", "signal"},
                                                 {"strength", raw_to_percent(strength)},
                                                 {"quality", raw_to_percent(quality)}});
      // Without a span the change lasts until something else sets the signal.
      if (!c.span) return;
      // The raw values themselves are carried along, not percentages, so putting them back loses
      // nothing to rounding.
      dev.scheduler().at(dev.clock().now() + *c.span, [this, alive, old_strength, old_quality] {
        if (alive.expired()) return;
        device().set_signal(old_strength, old_quality);
        rec_.add(device().clock().now() - origin_, Json{{"type", "signal"},
                                                        {"strength", raw_to_percent(old_strength)},
                                                        {"quality", raw_to_percent(old_quality)}});
      });
    });
  }
}

RunTimeline::~RunTimeline() {
  // First of all: from here on each callback left in the scheduler finds its pointer expired and
  // does nothing.
  alive_.reset();
  // The redirect hosts' listeners point at the Dash peer, which goes before the network.
  Network& net = device().net();
  // Starts at 1 because entry 0 is the service's own address, which the peer opened itself when it
  // was attached.
  for (size_t i = 1; i < dash_endpoints_.size(); ++i) {
    net.unlisten(dash_endpoints_[i].ip, dash_endpoints_[i].port);
  }
}

// The start and the end are scheduled together with the same copy of the fault and the same id, so
// the end undoes just what its own start did.
void RunTimeline::schedule_fault(const Fault& f, FaultId id) {
  std::weak_ptr<bool> alive = alive_;
  Scheduler& sched = device().scheduler();
  sched.at(origin_ + f.at, [this, alive, f, id] {
    if (alive.expired()) return;
    start_fault(f, id);
    // The chain of drawn faults hangs on this call: without it no more would come after the first.
    if (f.random) schedule_next_drawn();
  });
  // A fault without a span gets no end event: it is a moment, or it lasts to the end of the run.
  if (f.span) {
    sched.at(origin_ + f.at + *f.span, [this, alive, f, id] {
      if (!alive.expired()) end_fault(f, id);
    });
  }
}

void RunTimeline::schedule_next_drawn() {
  const std::optional<Fault> f = draw_->next();
  // When the draw is used up nothing is scheduled and the chain ends. The number is used up only
  // for a fault that was really drawn.
  if (f) schedule_fault(*f, {f->at, next_drawn_seq_++});
}

void RunTimeline::log_fault(const Fault& f, const char* phase) {
  Json j{{"type", "fault"}, {"phase", phase}, {"origin", f.random ? "random" : "scenario"}};
  const Json details = fault_json(f);
  // The planned time is left out, as the event carries the time at which it is written.
  for (auto it = details.begin(); it != details.end(); ++it) {
    if (it.key() != "at") j[it.key()] = it.value();
  }
  rec_.add(device().clock().now() - origin_, std::move(j));
}

void RunTimeline::start_fault(const Fault& f, FaultId id) {
  // Counted for settle_drawn_faults(), which keeps as many faults in the list as have started.
  if (f.random) ++drawn_started_;
  // A kind that is over at once gets a single "moment" event in place of a start and an end.
  log_fault(f, fault_is_moment(f.kind) ? "moment" : "start");
  const TimeUs now = device().clock().now();
#if SAMPLER_SIM_DASH_PEER
  DashPeer* dash = peers_.dash_peer();
#endif
  switch (f.kind) {
    case FaultKind::kDashOutage:
      // Raised before the call, because apply_dash_outage() reads the count to decide whether the
      // service is down.
      ++active_->dash_outages;
      apply_dash_outage(true);
      break;
    case FaultKind::kTelemetryOutage:
      set_telemetry_outage(true);
      break;
    case FaultKind::kTelemetryError:
    case FaultKind::kTelemetryTokenRefused:
    case FaultKind::kTelemetrySilence:
    case FaultKind::kTelemetrySlow:
    case FaultKind::kTelemetryGarbled:
      // Kept even when another mode is already in force, so that the older one can take over again
      // when the newer one ends.
      active_->telemetry_modes[id] = f;
      apply_telemetry_mode();
      break;
    case FaultKind::kNameResolutionFailure:
      // One host setting can stand for several names, and each is counted by itself.
      for (const std::string& n : names_of(f.host)) ++active_->unresolvable[n];
      apply_names();
      break;
    case FaultKind::kDashTokenRefused:
      active_->token_refusals[id] = f;
      apply_dash_login();
#if SAMPLER_SIM_DASH_PEER
      // The changed answer meets the device only at a login, so dropping the session makes it log
      // in again and run into the refusal at once.
      if (dash && f.drop) dash->inject(now, DashInjection::Drop());
#endif
      break;
#if SAMPLER_SIM_DASH_PEER
    case FaultKind::kDashStall:
      // The server counts a stall in 32-bit milliseconds (49 days). The device drops a
      // stalled connection within minutes and a new one is not stalled, so a longer span
      // acts the same.
      if (dash) {
        // The span is in microseconds, so 90 s is 90000000 / 1000 = 90000 ms. The limit is applied
        // before the cast, which would otherwise wrap. A stall must have a span.
        dash->inject(now, DashInjection::Stall(
                              static_cast<uint32_t>(std::min<TimeUs>(*f.span / 1000, UINT32_MAX))));
      }
      break;
    case FaultKind::kDashDrop:
      if (dash) dash->inject(now, DashInjection::Drop());
      break;
    case FaultKind::kDashRedirect:
      // The port is passed on as the scenario gave it, 0 included; for 0 the constructor listens
      // on port 80.
      if (dash) dash->inject(now, DashInjection::Redirect(f.host, f.port));
      break;
    case FaultKind::kDashGarbage: {
      if (!dash) break;
      using I = DashInjection;
      switch (f.garbage) {
        case DashGarbage::kShortHeader:
          dash->inject(now, I::ShortHeader());
          break;
        case DashGarbage::kShortBody:
          dash->inject(now, I::ShortBody());
          break;
        case DashGarbage::kOversizedBody:
          dash->inject(now, I::OversizedBody());
          break;
        case DashGarbage::kIdZero:
          dash->inject(now, I::IdZero());
          break;
        case DashGarbage::kStatus5:
          dash->inject(now, I::Status5());
          break;
        case DashGarbage::kUnknownCommand:
          dash->inject(now, I::UnknownCommand());
          break;
      }
      break;
    }
#else
    // Without the Dash peer the remaining kinds leave only their event in the record. The outage
    // and the names above still work, as they act on the network itself.
    default:
      (void)now;
      break;
#endif
  }
}

// The mirror of start_fault(): whatever is counted or entered there must be taken back here, or
// the effect would outlast the fault.
void RunTimeline::end_fault(const Fault& f, FaultId id) {
  log_fault(f, "end");
  switch (f.kind) {
    case FaultKind::kDashOutage:
      --active_->dash_outages;
      apply_dash_outage(false);
      break;
    case FaultKind::kTelemetryOutage:
      set_telemetry_outage(false);
      break;
    case FaultKind::kTelemetryError:
    case FaultKind::kTelemetryTokenRefused:
    case FaultKind::kTelemetrySilence:
    case FaultKind::kTelemetrySlow:
    case FaultKind::kTelemetryGarbled:
      // Removed first and then worked out anew: an older mode that is still in force answers
      // again, and with none left the peer goes back to its own settings.
      active_->telemetry_modes.erase(id);
      apply_telemetry_mode();
      break;
    case FaultKind::kNameResolutionFailure:
      // Gives the same names as at the start, since redirect_hosts_ is filled only in the
      // constructor.
      for (const std::string& n : names_of(f.host)) --active_->unresolvable[n];
      apply_names();
      break;
    case FaultKind::kDashTokenRefused:
      active_->token_refusals.erase(id);
      apply_dash_login();
      break;
    default:  // a stall ends by itself; moments have no end
      break;
  }
}

// The caller changes the count first. `starting` says only whether open connections are to be cut;
// whether new ones are refused follows from the count.
void RunTimeline::apply_dash_outage(bool starting) {
  Network& net = device().net();
  const bool down = active_->dash_outages > 0;
  // The redirect hosts belong to the same service, so they go down and come back with it.
  for (const Endpoint& e : dash_endpoints_) net.link(e.ip, e.port).refuse = down;
  // The end of an outage cuts nothing, even when another outage is still running.
  if (!starting) return;
#if SAMPLER_SIM_DASH_PEER
  // The service closes its session itself, so that it knows the device is gone; the network
  // then closes whatever else is open (a connection still logging in).
  if (DashPeer* dash = peers_.dash_peer())
    dash->inject(device().clock().now(), DashInjection::Drop());
#endif
  for (const Endpoint& e : dash_endpoints_) net.drop_connections(e.ip, e.port);
}

// Unlike apply_dash_outage() this keeps the count itself, so callers must not change it. Each
// start needs exactly one end, or the ports stay closed or the count runs below zero.
void RunTimeline::set_telemetry_outage(bool starting) {
  Network& net = device().net();
  if (starting) {
    // A second outage during the first closes the ports again to no effect, but its count keeps
    // them closed when the first one ends.
    ++active_->telemetry_outages;
    net.link(RunPeers::telemetry_ip(), 9012).refuse = true;
    net.link(RunPeers::telemetry_ip(), 80).refuse = true;
    net.drop_connections(RunPeers::telemetry_ip(), 9012);
    net.drop_connections(RunPeers::telemetry_ip(), 80);
  } else if (--active_->telemetry_outages == 0) {
    net.link(RunPeers::telemetry_ip(), 9012).refuse = false;
    net.link(RunPeers::telemetry_ip(), 80).refuse = false;
  }
}

// Sets the peer from the map as it stands, so it can be called after any change, whether a mode
// was added or removed.
void RunTimeline::apply_telemetry_mode() {
#if SAMPLER_SIM_TELEMETRY_PEER
  TelemetryPeer* tel = peers_.telemetry_peer();
  if (!tel) return;
  if (active_->telemetry_modes.empty()) {
    // These two options were overwritten by the faults, so the values saved in the constructor go
    // back along with the mode.
    tel->set_fault(TelemetryFault::kNone);
    tel->options().error_reason = active_->error_reason;
    tel->options().slow_answer_us = active_->slow_answer_us;
    return;
  }
  const Fault& f = active_->telemetry_modes.rbegin()->second;
  switch (f.kind) {
    case FaultKind::kTelemetryError:
      tel->set_fault(TelemetryFault::kError);
      tel->options().error_reason = f.reason;
      break;
    case FaultKind::kTelemetryTokenRefused:
      tel->set_fault(TelemetryFault::kError);
      // A refused token is played as an ordinary error answer with a fixed reason, so the
      // scenario's own reason is not used.
      tel->options().error_reason = "invalid token";
      break;
    case FaultKind::kTelemetrySilence:
      tel->set_fault(TelemetryFault::kSilence);
      break;
    case FaultKind::kTelemetrySlow:
      tel->set_fault(TelemetryFault::kSlow);
      tel->options().slow_answer_us = static_cast<uint32_t>(f.delay_us);
      break;
    // Only five kinds are ever put into the map, and the garbled answer is the one left over here.
    default:
      tel->set_fault(TelemetryFault::kGarbled);
      break;
  }
#endif
}

void RunTimeline::apply_dash_login() {
#if SAMPLER_SIM_DASH_PEER
  DashPeer* dash = peers_.dash_peer();
  if (!dash) return;
  // As long as one refusal is in force the newest sets the status. After the last one the login
  // goes back to what the scenario asked for, which may itself be a status.
  if (active_->token_refusals.empty()) {
    dash->options().login = active_->login;
    dash->options().login_status = active_->login_status;
    return;
  }
  dash->options().login = DashLoginAnswer::kStatus;
  dash->options().login_status = active_->token_refusals.rbegin()->second.status;
#endif
}

std::vector<std::string> RunTimeline::names_of(const std::string& host) const {
  // "dash" and "telemetry" are short forms for the host names of the build. Any other text is
  // taken as a host name itself, and an empty one means all names, with the served redirect hosts.
  if (host == "dash") return {SAMPLER_DASH_HOST};
  if (host == "telemetry") return {SAMPLER_TELEMETRY_HOST};
  if (!host.empty()) return {host};
  std::vector<std::string> all{SAMPLER_DASH_HOST, SAMPLER_TELEMETRY_HOST};
  for (const auto& [name, ip] : redirect_hosts_) all.push_back(name);
  return all;
}

void RunTimeline::apply_names() {
  Network& net = device().net();
  // Goes over names with count 0 as well: that is what makes a name resolvable again after its
  // last fault.
  for (const auto& [name, count] : active_->unresolvable) net.set_resolvable(name, count == 0);
}

// The result is later than t, so a loop that goes from stop to stop moves on. Faults and signal
// changes are not looked at, since the device's scheduler runs them.
TimeUs RunTimeline::next_stop(TimeUs t) const {
  // The first entry from `from` on that falls due after `t`, of entries in time order.
  const auto after = [&](const auto& entries, size_t from) {
    for (size_t i = from; i < entries.size(); ++i) {
      if (origin_ + entries[i].at > t) return origin_ + entries[i].at;
    }
    // An empty or used-up list gives the largest time, so it does not win the min() below.
    return TimeUs{UINT64_MAX};
  };
  // A halt restart that is already due cannot be given as its own time: if it was due at 5000 and
  // t is 7000, the answer is 7001.
  const TimeUs halt_restart = device().restart_due();
  return std::min({after(sc_.expect_at, next_check_), after(sc_.restarts, next_restart_),
                   after(sc_.bottle_swaps, next_swap_), after(sc_.console, next_console_),
                   halt_restart > t ? halt_restart : t + 1});
}

void RunTimeline::at_stop(TimeUs t) {
  // Checks come first, so they see the run as it was before a swap, restart or console action of
  // the same moment. The loop takes in all entries due by t, as several may share one stop.
  while (next_check_ < sc_.expect_at.size() && origin_ + sc_.expect_at[next_check_].at <= t) {
    const TimedExpectation& x = sc_.expect_at[next_check_++];
    std::vector<ExpectationResult> results;
    // next_check_ has already moved on, so its watcher is one back.
    evaluate_checks(x.checks, console_at_[next_check_ - 1], rec_, peers_, x.at, results);
    rec_.expectations.insert(rec_.expectations.end(), results.begin(), results.end());
  }
  // A swap before a restart at the same time: the technician changes the bottle, then restarts.
  while (next_swap_ < sc_.bottle_swaps.size() && origin_ + sc_.bottle_swaps[next_swap_].at <= t) {
    // Advanced before the swap, so an entry is used once.
    ++next_swap_;
    const double taken = world_.swap_bottle();
    rec_.add(t - origin_,
             Json{{"type", "bottle_swap"}, {"taken_ml", std::round(taken * 1000.0) / 1000.0}});
  }
  while (next_restart_ < sc_.restarts.size() && origin_ + sc_.restarts[next_restart_].at <= t) {
    ++next_restart_;
    restart_device(t);
  }
  // The device OS's own restart of a halted application.
  if (device().restart_due() <= t) restart_device(t, "halt_restart");
  // Last, as a live run's console acts after the stop.
  console_due(t);
}

void RunTimeline::restart_device(TimeUs t, const char* cause) {
  // The loop passes are read before the restart below, so the event tells how far the ended run of
  // the firmware came.
  Json j{{"type", "restart"}, {"loop_passes", runner_.loop_passes()}};
  if (cause != nullptr) j["cause"] = cause;
  // While the power is out a restart is recorded as skipped and the firmware is left alone;
  // set_powered() starts it when the power returns.
  if (!powered_) {  // nothing runs to be restarted
    j["type"] = "restart_skipped";
    j["why"] = "browned out: no power";
    rec_.add(t - origin_, std::move(j));
    return;
  }
  rec_.add(t - origin_, std::move(j));
  // The device loses its sockets, its memory and its uptime; the servers keep theirs.
  device().net().close_device_sockets();
  device().restart_uptime();
  // Last, so that the firmware starts on a device whose sockets are gone and whose uptime is new.
  // The other way round, sockets it opened at once would be closed.
  runner_.restart();
}

void RunTimeline::console_due(TimeUs t) {
  while (next_console_ < sc_.console.size() && origin_ + sc_.console[next_console_].at <= t) {
    // The answer is not needed here: an action that changes nothing leaves no event and is simply
    // passed over.
    console_act(sc_.console[next_console_++], t);
  }
}

// Returns false when the action would change nothing, such as asking for an outage that the
// console already holds. In that case neither the record nor any count is touched.
bool RunTimeline::console_act(const ConsoleAction& a, TimeUs t) {
  using K = ConsoleActionKind;
  ConsoleFaults& on = console_faults_;
  Json j{{"type", "console_action"}, {"action", console_action_name(a.kind)}};
  // A switch the console holds: false when it already stands as asked.
  const auto flip = [](bool& flag, bool want) {
    if (flag == want) return false;
    flag = want;
    return true;
  };
  switch (a.kind) {
    case K::kStorm:
      // The world counts from power-on, so the storm starts now in run time.
      world_.add_storm(t - origin_, a.duration_us, a.crest_cm);
      j["crest_cm"] = a.crest_cm;
      j["duration"] = format_duration(a.duration_us);
      break;
    case K::kIntakeDry:
    case K::kIntakeWet: {
      // A copy of the world's state: flip() changes only the copy, and the new value is written
      // back below.
      bool dry = world_.intake_dry();
      if (!flip(dry, a.kind == K::kIntakeDry)) return false;
      world_.set_intake_dry(dry);
      break;
    }
    case K::kDashDown:
    case K::kDashUp:
      if (!flip(on.dash_down, a.kind == K::kDashDown)) return false;
      // The console holds at most one outage of its own on top of the scenario's. With a scenario
      // outage running, console down makes 2 and console up makes 1, so the service stays down
      // until the scenario's fault ends.
      if (on.dash_down) {
        ++active_->dash_outages;
      } else {
        --active_->dash_outages;
      }
      apply_dash_outage(on.dash_down);
      break;
    case K::kTelemetryDown:
    case K::kTelemetryUp:
      if (!flip(on.telemetry_down, a.kind == K::kTelemetryDown)) return false;
      // The count is kept inside the call, so it is not changed here as it is for Dash.
      set_telemetry_outage(on.telemetry_down);
      break;
    case K::kNamesDown:
    case K::kNamesUp:
      if (!flip(on.names_down, a.kind == K::kNamesDown)) return false;
      // The empty host gives all names. The list is the same for down and up, so the counts come
      // out even.
      for (const std::string& n : names_of("")) {
        if (on.names_down) {
          ++active_->unresolvable[n];
        } else {
          --active_->unresolvable[n];
        }
      }
      apply_names();
      break;
    case K::kSignal: {
      SimDevice& dev = device();
      // A value that was not given stays at what the device has now, and the event shows both.
      const int32_t strength =
          a.strength ? signal_percent_to_raw(*a.strength) : dev.profile().signal_strength_raw;
      const int32_t quality =
          a.quality ? signal_percent_to_raw(*a.quality) : dev.profile().signal_quality_raw;
      dev.set_signal(strength, quality);
      j["strength"] = raw_to_percent(strength);
      j["quality"] = raw_to_percent(quality);
      break;
    }
    // Done after the switch, so that the console's event comes before the restart's own.
    case K::kRestart:
      break;
    case K::kEnd:
      // No event: the run's end says it ended on request, as a live run's does.
      if (ended_from_console_) return false;
      // Only the first request counts; a second one is answered with false.
      ended_from_console_ = true;
      return true;
  }
  rec_.add(t - origin_, std::move(j));
  if (a.kind == K::kRestart) restart_device(t);
  return true;
}

void RunTimeline::finish(bool ended_on_request) {
  const std::string ended =
      "the run was ended on request at " + format_elapsed(rec_.ran_us) + ", before ";
  // Checks the run did not get to are reported as failed, not left out, so a run that ends early
  // cannot look as if it had passed them.
  for (; next_check_ < sc_.expect_at.size(); ++next_check_) {
    const TimedExpectation& x = sc_.expect_at[next_check_];
    if (ended_on_request) {
      rec_.expectations.push_back(
          {"at " + format_elapsed(x.at) + ": checks", false, ended + "it was due", x.at, false});
    } else {
      rec_.expectations.push_back({"at " + format_elapsed(x.at) + ": checks", false,
                                   "the run ended at " + format_elapsed(rec_.ran_us) + " before",
                                   x.at});
    }
  }
  // A run that came to its own end is judged by the scenario's final checks.
  if (!ended_on_request) {
    evaluate_checks(sc_.expect, console_end_, rec_, peers_, std::nullopt, rec_.expectations);
    return;
  }
  // Evaluated only for their names: the end they look at never came.
  std::vector<ExpectationResult> at_end;
  // The results go to a list of their own, because each must be marked as not reached before it
  // joins the record.
  evaluate_checks(sc_.expect, console_end_, rec_, peers_, std::nullopt, at_end);
  for (ExpectationResult& x : at_end) {
    // Overwritten whatever the evaluation found, so a check that happens to hold early does not
    // count as passed.
    x.ok = false;
    x.reached = false;
    x.detail = ended + "the scenario's end at " + format_elapsed(sc_.duration_us);
    rec_.expectations.push_back(std::move(x));
  }
}

void RunTimeline::console_line(const std::string& text) {
  // Checks that were already evaluated hear no more lines; their index lies below next_check_. A
  // line therefore counts for each check still to come and for the final ones.
  for (size_t i = next_check_; i < console_at_.size(); ++i) console_at_[i].line(text);
  console_end_.line(text);
}

void RunTimeline::settle_drawn_faults() {
  // Nothing to correct when no faults were drawn or when all that were listed have started.
  if (!draw_ || drawn_started_ == drawn_listed_) return;
  // Drawn faults start in the draw's order: those that started are its first ones.
  Json started = Json::array();
  for (const Fault& f : draw_random_faults(sc_.random_faults, sc_.seed, sc_.duration_us)) {
    // With five listed and two started, the loop stops once the first two are in the list.
    if (started.size() == drawn_started_) break;
    started.push_back(fault_json(f));
  }
  // Replaces the whole event, so type and seed are given again along with the shorter list.
  rec_.events->revise(
      drawn_event_,
      Json{{"type", "random_faults"}, {"seed", sc_.seed}, {"faults", std::move(started)}});
}

}  // namespace sim::run

namespace sim::run {

void RunTimeline::set_powered(TimeUs t, bool powered, double volts) {
  // Three decimals are enough for the record: 10.23456 V is written as 10.235.
  const double v = std::round(volts * 1000.0) / 1000.0;
  if (!powered) {
    // From now on restart_device() only records that a restart was skipped.
    powered_ = false;
    rec_.add(t - origin_,
             Json{{"type", "brown_out"}, {"volts", v}, {"loop_passes", runner_.loop_passes()}});
    // Power lost: the sockets vanish without a word and no halt restart stays due.
    device().net().close_device_sockets();
    // The uptime is reset now as well as at the return of power, so that no restart falls due
    // while the device is dark.
    device().restart_uptime();
    return;
  }
  powered_ = true;
  // Recorded before the firmware starts again, so the loop passes are still those of the run that
  // was cut off.
  rec_.add(t - origin_, Json{{"type", "restart"},
                             {"loop_passes", runner_.loop_passes()},
                             {"cause", "brown_out"},
                             {"volts", v}});
  device().net().close_device_sockets();
  device().restart_uptime();
  // Started directly and not through restart_device(), which would write a second restart event
  // without the voltage.
  runner_.restart();
}

}  // namespace sim::run
