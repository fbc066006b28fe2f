// Peers of a run. Each peer joins when its library is part of the build.
#include "run_peers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include "deployment_config.h"
#include "scenario_checks.h"
#include "sim/device.h"
#include "sim/scenario/time_text.h"

#if SAMPLER_SIM_DASH_PEER
#include "sim/peers/dash_peer.h"
#endif
#if SAMPLER_SIM_TELEMETRY_PEER
#include "sim/peers/telemetry_peer.h"
#endif

namespace sim::run {

namespace {

// Peer logs start with the device clock time, then a space: whole microseconds ("000003281000")
// or seconds with decimals ("3.281").
bool split_log_line(const std::string& line, TimeUs& at, std::string& rest) {
  // The digits are read by hand so that a line without a leading time can be refused: on false, at
  // and rest are left as they were and the caller fills them.
  size_t i = 0;
  TimeUs whole = 0, frac = 0, scale = 1;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    whole = whole * 10 + static_cast<TimeUs>(line[i++] - '0');
  }
  if (i == 0) return false;
  const bool seconds = i < line.size() && line[i] == '.';
  if (seconds) {
    for (++i; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      // Six decimals make a microsecond. Further digits are read past but not kept, so a longer
      // fraction is cut, not rounded, and scale stops at 1000000.
      if (scale < 1000000) {
        frac = frac * 10 + static_cast<TimeUs>(line[i] - '0');
        scale *= 10;
      }
    }
  }
  // A number counts as a time only when a space follows it. Digits that run into other text, or
  // that end the line, belong to the message.
  if (i >= line.size() || line[i] != ' ') return false;
  // "3.281" gives whole 3, frac 281 and scale 1000, so 3 * 1000000 + 281 * 1000 = 3281000, the
  // same as "000003281000" read whole.
  at = seconds ? whole * 1000000 + frac * (1000000 / scale) : whole;
  rest = line.substr(i + 1);
  return true;
}

// How much of their logs, findings and series the in-process peers keep: the run hears each
// line, finding and point as it is made, so a little is enough; a slice's worth at least.
constexpr size_t kPeerHistory = 1024;
constexpr size_t kSeriesPoints = 16;  // the newest answers a last-value request

// Called only from the parts of take_logs() that depend on a peer, so a build with neither peer
// leaves it unused.
[[maybe_unused]] void add_log_events(EventStream& events, TimeUs origin, TimeUs now,
                                     EventPhase phase, const char* peer,
                                     const std::vector<std::string>& log) {
  for (const std::string& line : log) {
    TimeUs at;
    std::string rest;
    // A line without a time keeps its whole text. The origin is added here because the next step
    // takes it off again, which leaves `now`.
    if (!split_log_line(line, at, rest)) rest = line, at = origin + now;
    // TimeUs is unsigned: a time before the origin would wrap to a huge value, so it is put at 0.
    events.add(at >= origin ? at - origin : 0,
               Json{{"type", "peer"}, {"peer", peer}, {"log", rest}}, phase);
  }
}

// Rounds to three decimals for the summary: 1.23456 becomes 1235 thousandths, so 1.235.
[[maybe_unused]] double milli(double v) {
  return std::nearbyint(v * 1000.0) / 1000.0;
}

}  // namespace

// The peers' callbacks write into this object by reference, so it must stay at one address while
// they can run. The peers are declared after the lists they write to and are therefore destroyed
// before them.
struct RunPeers::Impl {
  bool with_dash = true;
  bool with_telemetry = true;
  // The service's running total at the last new_findings(), not an index: the list of kept
  // findings is cut to its newest entries while the total goes on growing.
  size_t dash_findings_taken = 0;
  size_t telemetry_findings_taken = 0;
  // Made since the last take_logs(), every one: a slice may make more than the peers keep (a
  // console's burst of writes), and the run's record has them all.
  std::vector<std::string> dash_lines;
  std::vector<std::string> telemetry_lines;
  // A point as the callback got it, its time still on the device clock; take_points() takes off
  // the origin.
  struct NewPoint {
    uint64_t received_us;
    std::string device, variable, value, channel;
  };
  std::vector<NewPoint> new_points;  // stored since the last take_points()
  // Counted here because the peer itself keeps no more than kSeriesPoints of each series, so the
  // length of its list is not the number stored.
  std::map<std::pair<std::string, std::string>, uint64_t> series_points;  // all, per series
  uint64_t points_stored = 0;
  TelemetrySendsOk sends_ok;
#if SAMPLER_SIM_DASH_PEER
  explicit Impl(const Scenario& sc) : dash(dash_options(sc.dash)) {}
  static DashPeerOptions dash_options(const DashSettings& d) {
    DashPeerOptions o;
    // A scenario that names no token gets the one from the deployment configuration.
    o.token = d.token.value_or(SAMPLER_DASH_AUTH);
    switch (d.login) {
      case DashSettings::Login::Check:
        o.login = DashLoginAnswer::kCheckToken;
        break;
      case DashSettings::Login::Silent:
        o.login = DashLoginAnswer::kSilent;
        break;
      case DashSettings::Login::Status:
        // Only this choice carries a status; the other two leave the option's default in place.
        o.login = DashLoginAnswer::kStatus;
        o.login_status = d.login_status;
        break;
    }
    // Without a value in the scenario the default of DashPeerOptions stands.
    if (d.ping_interval_ms) o.ping_interval_ms = *d.ping_interval_ms;
    o.history = kPeerHistory;
    return o;
  }
  DashPeer dash;
#else
  explicit Impl(const Scenario&) {}
#endif
#if SAMPLER_SIM_TELEMETRY_PEER
  static TelemetryPeerOptions telemetry_options() {
    TelemetryPeerOptions o;
    o.limits.log_lines = kPeerHistory;
    o.limits.findings = kPeerHistory;
    o.limits.points_per_series = kSeriesPoints;
    return o;
  }
  TelemetryPeer telemetry{SAMPLER_TELEMETRY_TOKEN, telemetry_options()};
#endif
};

// A peer that is built in is constructed whatever the flags say. The flags decide whether it is
// attached to the network and whether the other methods read it.
RunPeers::RunPeers(const Scenario& sc, bool dash_in_process, bool telemetry_in_process)
    : impl_(std::make_unique<Impl>(sc)) {
  impl_->with_dash = dash_in_process;
  impl_->with_telemetry = telemetry_in_process;
#if SAMPLER_SIM_DASH_PEER
  if (dash_in_process) {
    // The scenario counts times from power-on and the peer from the device clock's zero, so the
    // origin is added to each write: with a clock starting at 2 s, a write at 5 s is handed over
    // as 7 s.
    const TimeUs origin = sc.device.clock_start_us;
    impl_->dash.attach(SAMPLER_DASH_HOST, dash_ip(), 80);
    Impl& impl = *impl_;
    // Set before the operator's writes below, so that a line logged on their account is kept too.
    impl.dash.service().set_log_sink(
        [&impl](const std::string& line) { impl.dash_lines.push_back(line); });
    // What the server holds at power-on, then the operator's writes at their times.
    for (const auto& [pin, value] : sc.dash.stored) impl_->dash.operator_write(origin, pin, value);
    for (const OperatorWrite& w : sc.operator_writes) {
      impl_->dash.operator_write(origin + w.at, w.pin, w.value, w.hold);
    }
  }
#endif
#if SAMPLER_SIM_TELEMETRY_PEER
  // The fallback address serves too, so the firmware reaches the peer by either way.
  if (telemetry_in_process) {
    impl_->telemetry.attach(SAMPLER_TELEMETRY_HOST, telemetry_ip());
    Impl& impl = *impl_;
    // Each line goes both to the list, which take_logs() empties, and to the counter, which runs
    // on over the whole run.
    impl.telemetry.service().set_log_callback([&impl](const std::string& line) {
      impl.telemetry_lines.push_back(line);
      impl.sends_ok.line(line);
    });
    impl.telemetry.service().set_point_callback(
        [&impl](const std::string& dev, const std::string& var, const TelemetryPoint& p) {
          // The peer soon drops old points, so the fields are copied out while the point is at
          // hand.
          impl.new_points.push_back({p.received_us, dev, var, p.value_text, p.channel});
          // The first point of a series creates its entry at zero, so this makes it 1. Both
          // summaries rely on an entry for every series that holds a point.
          ++impl.series_points[{dev, var}];
          ++impl.points_stored;
        });
  }
#endif
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
RunPeers::~RunPeers() = default;

// Kept out of the header because the address comes from deployment_config.h.
IPAddress RunPeers::telemetry_ip() {
  return IPAddress(SAMPLER_TELEMETRY_FALLBACK_IP);
}

// The answer is -1 both in a build without the Dash peer and when the run uses a real server.
int RunPeers::dash_online() const {
#if SAMPLER_SIM_DASH_PEER
  if (impl_->with_dash) return impl_->dash.service().device_online() ? 1 : 0;
#endif
  return -1;
}

DashPeer* RunPeers::dash_peer() {
#if SAMPLER_SIM_DASH_PEER
  if (impl_->with_dash) return &impl_->dash;
#endif
  return nullptr;
}

TelemetryPeer* RunPeers::telemetry_peer() {
#if SAMPLER_SIM_TELEMETRY_PEER
  if (impl_->with_telemetry) return &impl_->telemetry;
#endif
  return nullptr;
}

std::vector<RunPeers::Finding> RunPeers::new_findings() {
  std::vector<Finding> out;
#if SAMPLER_SIM_DASH_PEER
  if (impl_->with_dash) {
    // The newest findings are the last ones kept.
    const DashService& d = impl_->dash.service();
    const auto& f = d.findings();
    // With 1030 findings made and 1000 taken, the last 30 kept are new. With 3000 made and 1000
    // taken, 2000 are new but at most 1024 are kept; without the limit the start index below would
    // wrap.
    const size_t fresh = std::min(d.finding_count() - impl_->dash_findings_taken, f.size());
    for (size_t i = f.size() - fresh; i < f.size(); ++i) {
      out.push_back({f[i].at, "dash_protocol", f[i].message});
    }
    // Set to the full total, not advanced by what was returned, so findings that had already been
    // dropped are not counted as new next time.
    impl_->dash_findings_taken = d.finding_count();
  }
#endif
#if SAMPLER_SIM_TELEMETRY_PEER
  if (impl_->with_telemetry) {
    const TelemetryService& t = impl_->telemetry.service();
    const auto& f = t.findings();
    const size_t fresh =
        std::min<size_t>(t.findings_made() - impl_->telemetry_findings_taken, f.size());
    for (size_t i = f.size() - fresh; i < f.size(); ++i) {
      // Findings of this peer carry the channel they came by, put in front as the common type has
      // no field for it.
      out.push_back({f[i].at_us, "telemetry_protocol", f[i].channel + ": " + f[i].message});
    }
    impl_->telemetry_findings_taken = t.findings_made();
  }
#endif
  // Each peer's findings were appended as a block, so they have to be merged by time. The stable
  // sort keeps each peer's own order at equal times, with Dash before Telemetry.
  std::stable_sort(out.begin(), out.end(),
                   [](const Finding& a, const Finding& b) { return a.at < b.at; });
  return out;
}

void RunPeers::take_logs(EventStream& events, TimeUs origin, TimeUs now) {
#if SAMPLER_SIM_DASH_PEER
  if (impl_->with_dash) {
    add_log_events(events, origin, now, EventPhase::kDashLog, "dash", impl_->dash_lines);
    impl_->dash_lines.clear();
  }
#endif
#if SAMPLER_SIM_TELEMETRY_PEER
  if (impl_->with_telemetry) {
    add_log_events(events, origin, now, EventPhase::kTelemetryLog, "telemetry",
                   impl_->telemetry_lines);
    impl_->telemetry_lines.clear();
  }
#else
  (void)events, (void)origin, (void)now;
#endif
}

std::vector<StoredPoint> RunPeers::take_points(TimeUs origin) {
  std::vector<StoredPoint> points;
  points.reserve(impl_->new_points.size());
  for (Impl::NewPoint& p : impl_->new_points) {
    const TimeUs at = p.received_us >= origin ? p.received_us - origin : 0;
    // The strings are moved out, which leaves the entries of new_points hollow; the clear below
    // must follow.
    points.push_back(
        {at, std::move(p.device), std::move(p.variable), std::move(p.value), std::move(p.channel)});
  }
  impl_->new_points.clear();
  return points;
}

uint64_t RunPeers::telemetry_points_stored() const {
  return impl_->points_stored;
}

size_t RunPeers::telemetry_sends_ok() const {
  return impl_->sends_ok.count();
}

Json RunPeers::summary() const {
  // An object from the start, so that a run with no peer in process gives {} and not null.
  Json j = Json::object();
#if SAMPLER_SIM_DASH_PEER
  if (impl_->with_dash) {
    const DashService& d = impl_->dash.service();
    Json pins = Json::object();
    // Pin 5 is listed as "V5", since the keys of a JSON object are strings.
    for (const auto& [pin, value] : d.values()) pins["V" + std::to_string(pin)] = value;
    j["dash"] = Json{{"connections", d.connections()},
                     {"logins_accepted", d.logins_accepted()},
                     {"logins_refused", d.logins_refused()},
                     {"frames", d.frame_count()},
                     {"online", d.device_online()},
                     {"pins", pins},
                     {"terminal", d.terminal()}};
  }
#endif
#if SAMPLER_SIM_TELEMETRY_PEER
  if (impl_->with_telemetry) {
    const TelemetryService& s = impl_->telemetry.service();
    Json devices = Json::object();
    for (const std::string& dev : s.devices()) {
      Json vars = Json::object();
      for (const std::string& var : s.variables(dev)) {
        const TelemetrySeries* series = s.series(dev, var);
        // An empty series has no last value to show. One that holds a point went through the point
        // callback, so at() below finds its count and does not throw.
        if (!series || series->empty()) continue;
        vars[var] = Json{{"points", impl_->series_points.at({dev, var})},
                         {"last", milli(series->back().value)},
                         {"last_text", series->back().value_text}};
      }
      // A device is listed even when all its series were skipped, then with an empty object.
      devices[dev] = vars;
    }
    j["telemetry"] = Json{
        {"requests", s.requests_logged()}, {"points", impl_->points_stored}, {"devices", devices}};
  }
#endif
  return j;
}

std::string RunPeers::summary_text() const {
  std::string o;
#if SAMPLER_SIM_DASH_PEER
  if (impl_->with_dash) {
    const DashService& d = impl_->dash.service();
    o += "  dash         " + std::to_string(d.logins_accepted()) + " logins accepted, " +
         std::to_string(d.logins_refused()) + " refused, " + std::to_string(d.frame_count()) +
         " frames; device " + (d.device_online() ? "online" : "offline") + "\n";
    std::string pins;
    for (const auto& [pin, value] : d.values()) {
      if (pin == 2) continue;  // the terminal log: shown below
      pins += (pins.empty() ? "" : ", ") + ("V" + std::to_string(pin)) + "=" + value;
    }
    if (!pins.empty()) o += "    pins: " + pins + "\n";
    // The last lines of the dashboard's terminal log.
    std::vector<std::string> lines;
    std::string cur;
    for (char c : d.terminal()) {
      if (c == '\n') {
        lines.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    // Text after the last newline is a line of its own. A log that ends with a newline leaves cur
    // empty and adds no blank line.
    if (!cur.empty()) lines.push_back(cur);
    const size_t first = lines.size() > 6 ? lines.size() - 6 : 0;
    for (size_t i = first; i < lines.size(); ++i) o += "    terminal: " + lines[i] + "\n";
  }
#endif
#if SAMPLER_SIM_TELEMETRY_PEER
  if (impl_->with_telemetry) {
    const TelemetryService& s = impl_->telemetry.service();
    o += "  telemetry    " + std::to_string(s.requests_logged()) + " requests, " +
         std::to_string(impl_->points_stored) + " points stored\n";
    for (const std::string& dev : s.devices()) {
      for (const std::string& var : s.variables(dev)) {
        const TelemetrySeries* series = s.series(dev, var);
        if (!series || series->empty()) continue;
        o += "    " + var + ": " + std::to_string(impl_->series_points.at({dev, var})) +
             " points, last " + series->back().value_text + "\n";
      }
    }
  }
#endif
  return o;
}

}  // namespace sim::run
