// Peers of a run. Each peer joins when its library is part of the build.
#include "run_peers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "deployment_config.h"
#include "sim/cli/time_text.h"
#include "sim/device.h"

#if SAMPLER_SIM_DASH_PEER
#include "sim/peers/dash_peer.h"
#endif
#if SAMPLER_SIM_TELEMETRY_PEER
#include "sim/peers/telemetry_peer.h"
#endif

namespace sim::cli {

namespace {

// Peer logs start with the device clock time, then a space: whole microseconds ("000003281000")
// or seconds with decimals ("3.281").
bool split_log_line(const std::string& line, TimeUs& at, std::string& rest) {
  // Returns false and leaves `at` and `rest` untouched unless the line starts with a digit and has
  // a space right after the time.
  size_t i = 0;
  TimeUs whole = 0, frac = 0, scale = 1;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    whole = whole * 10 + static_cast<TimeUs>(line[i++] - '0');
  }
  if (i == 0) return false;
  // The dot alone decides the unit: with it the digits before it are seconds, without it they are
  // microseconds.
  const bool seconds = i < line.size() && line[i] == '.';
  if (seconds) {
    for (++i; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      // Keeps at most six decimals and skips the rest, so longer fractions are cut, not rounded:
      // 1.2345678 gives frac 234567.
      if (scale < 1000000) {
        frac = frac * 10 + static_cast<TimeUs>(line[i] - '0');
        scale *= 10;
      }
    }
  }
  if (i >= line.size() || line[i] != ' ') return false;
  // The fraction is scaled up to microseconds by its number of digits. For "3.281", whole is 3,
  // frac 281 and scale 1000, so the time is 3000000 + 281 * 1000 = 3281000, the same as
  // "000003281000" gives directly.
  at = seconds ? whole * 1000000 + frac * (1000000 / scale) : whole;
  rest = line.substr(i + 1);
  return true;
}

// Enters a peer's log lines as events, moving their device clock times to times since power-on.
// Marked maybe_unused because a build with neither peer has no call to it.
[[maybe_unused]] void add_log_events(RunRecord& r, TimeUs origin, const char* peer,
                                     const std::vector<std::string>& log) {
  for (const std::string& line : log) {
    TimeUs at;
    std::string rest;
    // A line without a readable time is kept whole and placed at the end of the run, so `r.ran_us`
    // must be set before the logs are added.
    if (!split_log_line(line, at, rest)) rest = line, at = origin + r.ran_us;
    // With an origin of 5000000, a line at 8281000 becomes 3281000. Times before power-on become
    // 0, as a plain subtraction would give no valid time since power-on.
    r.add(at >= origin ? at - origin : 0, Json{{"type", "peer"}, {"peer", peer}, {"log", rest}});
  }
}

// Rounds to three decimals for the summary, so 12.34567 becomes 12.346.
[[maybe_unused]] double milli(double v) {
  return std::nearbyint(v * 1000.0) / 1000.0;
}

}  // namespace

// Holds the peers that were built in. They exist even when a service is not simulated in process;
// the two flags, set by the RunPeers constructor, then keep them out of all results.
struct RunPeers::Impl {
  bool with_dash = true;
  bool with_telemetry = true;
  // How many findings of each peer new_findings() has already returned. They index the peers'
  // lists, so they rely on those lists only growing at the end.
  size_t dash_findings_taken = 0;
  size_t telemetry_findings_taken = 0;
#if SAMPLER_SIM_DASH_PEER
  explicit Impl(const Scenario& sc) : dash(dash_options(sc.dash)) {}
  static DashPeerOptions dash_options(const DashSettings& d) {
    DashPeerOptions o;
    // A token in the scenario takes the place of the configured one, so a scenario can make the
    // two sides disagree.
    o.token = d.token.value_or(SAMPLER_DASH_AUTH);
    switch (d.login) {
      case DashSettings::Login::Check:
        o.login = DashLoginAnswer::kCheckToken;
        break;
      case DashSettings::Login::Silent:
        o.login = DashLoginAnswer::kSilent;
        break;
      case DashSettings::Login::Status:
        o.login = DashLoginAnswer::kStatus;
        // The status code is passed on only for this login mode; with the others the scenario's
        // value has no effect.
        o.login_status = d.login_status;
        break;
    }
    // If the scenario gives no interval, the default of DashPeerOptions stays.
    if (d.ping_interval_ms) o.ping_interval_ms = *d.ping_interval_ms;
    return o;
  }
  DashPeer dash;
#else
  explicit Impl(const Scenario&) {}
#endif
#if SAMPLER_SIM_TELEMETRY_PEER
  TelemetryPeer telemetry{SAMPLER_TELEMETRY_TOKEN};
#endif
};

RunPeers::RunPeers(const Scenario& sc, bool dash_in_process, bool telemetry_in_process)
    : impl_(std::make_unique<Impl>(sc)) {
  impl_->with_dash = dash_in_process;
  impl_->with_telemetry = telemetry_in_process;
#if SAMPLER_SIM_DASH_PEER
  if (dash_in_process) {
    // The peers work in device clock time, while the scenario gives times since power-on, so the
    // clock's start value is added: with a start of 5 s, a write at 60 s is handed over for 65 s.
    const TimeUs origin = sc.device.clock_start_us;
    impl_->dash.attach(SAMPLER_DASH_HOST, dash_ip(), 80);
    // What the server holds at power-on, then the operator's writes at their times.
    for (const auto& [pin, value] : sc.dash.stored) impl_->dash.operator_write(origin, pin, value);
    // These come after the stored values, so a write at time 0 is handed over later than the
    // stored value of the same pin.
    for (const OperatorWrite& w : sc.operator_writes) {
      impl_->dash.operator_write(origin + w.at, w.pin, w.value);
    }
  }
#endif
#if SAMPLER_SIM_TELEMETRY_PEER
  // The fallback address serves too, so the firmware reaches the peer by either way.
  if (telemetry_in_process) {
    impl_->telemetry.attach(SAMPLER_TELEMETRY_HOST, telemetry_ip());
  }
#endif
}

// Defined here because the unique_ptr can only destroy Impl where the type is complete.
RunPeers::~RunPeers() = default;

IPAddress RunPeers::telemetry_ip() {
  return IPAddress(SAMPLER_TELEMETRY_FALLBACK_IP);
}

// Null when the peer is not part of the build or when this run does not use the in-process server,
// so callers must check.
DashPeer* RunPeers::dash_peer() {
#if SAMPLER_SIM_DASH_PEER
  if (impl_->with_dash) return &impl_->dash;
#endif
  return nullptr;
}

// Null under the same two conditions as dash_peer().
TelemetryPeer* RunPeers::telemetry_peer() {
#if SAMPLER_SIM_TELEMETRY_PEER
  if (impl_->with_telemetry) return &impl_->telemetry;
#endif
  return nullptr;
}

// Returns what the peers found since the previous call and moves the counters on, so each finding
// is handed out once. Times are passed on as the peers recorded them, with no origin subtracted.
std::vector<RunPeers::Finding> RunPeers::new_findings() {
  std::vector<Finding> out;
#if SAMPLER_SIM_DASH_PEER
  if (impl_->with_dash) {
    const auto& f = impl_->dash.service().findings();
    for (; impl_->dash_findings_taken < f.size(); ++impl_->dash_findings_taken) {
      const DashFinding& x = f[impl_->dash_findings_taken];
      out.push_back({x.at, "dash_protocol", x.message});
    }
  }
#endif
#if SAMPLER_SIM_TELEMETRY_PEER
  if (impl_->with_telemetry) {
    const auto& f = impl_->telemetry.service().findings();
    for (; impl_->telemetry_findings_taken < f.size(); ++impl_->telemetry_findings_taken) {
      const TelemetryFinding& x = f[impl_->telemetry_findings_taken];
      out.push_back({x.at_us, "telemetry_protocol", x.channel + ": " + x.message});
    }
  }
#endif
  // Orders only the findings of this call. The sort is stable, so at equal times dash findings
  // stay ahead of telemetry findings.
  std::stable_sort(out.begin(), out.end(),
                   [](const Finding& a, const Finding& b) { return a.at < b.at; });
  return out;
}

// The whole dash log goes in before the telemetry log, so the times step back between the two,
// whereas add_report_files needs `r.events` in time order.
void RunPeers::add_events(RunRecord& r, TimeUs origin) const {
#if SAMPLER_SIM_DASH_PEER
  if (impl_->with_dash) add_log_events(r, origin, "dash", impl_->dash.frame_log());
#endif
#if SAMPLER_SIM_TELEMETRY_PEER
  if (impl_->with_telemetry) add_log_events(r, origin, "telemetry", impl_->telemetry.log());
#else
  (void)r, (void)origin;
#endif
}

std::vector<StoredPoint> RunPeers::telemetry_points(TimeUs origin) const {
  std::vector<StoredPoint> points;
#if SAMPLER_SIM_TELEMETRY_PEER
  if (impl_->with_telemetry) {
    const TelemetryService& s = impl_->telemetry.service();
    for (const std::string& dev : s.devices()) {
      for (const std::string& var : s.variables(dev)) {
        for (const TelemetryPoint& p : *s.series(dev, var)) {
          // Points received before power-on are placed at 0, as in add_log_events.
          const TimeUs at = p.received_us >= origin ? p.received_us - origin : 0;
          points.push_back({at, dev, var, p.value_text, p.channel});
        }
      }
    }
  }
#else
  (void)origin;
#endif
  // The points were gathered by device and variable, but the CSV and telemetry_plot need them by
  // time. Being stable, the sort keeps points with equal times in the order they were gathered.
  std::stable_sort(points.begin(), points.end(),
                   [](const StoredPoint& a, const StoredPoint& b) { return a.at < b.at; });
  return points;
}

// A peer that is not built in or not used has no key here at all, so readers must not expect
// "dash" or "telemetry" to be present.
Json RunPeers::summary() const {
  Json j = Json::object();
#if SAMPLER_SIM_DASH_PEER
  if (impl_->with_dash) {
    const DashService& d = impl_->dash.service();
    Json pins = Json::object();
    for (const auto& [pin, value] : d.values()) pins["V" + std::to_string(pin)] = value;
    j["dash"] = Json{{"connections", d.connections()},
                     {"logins_accepted", d.logins_accepted()},
                     {"logins_refused", d.logins_refused()},
                     {"frames", d.frames().size()},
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
        // Skips a variable without points, since back() below needs at least one.
        if (!series || series->empty()) continue;
        // "last" is the number rounded to three decimals, "last_text" the text exactly as
        // received.
        vars[var] = Json{{"points", series->size()},
                         {"last", milli(series->back().value)},
                         {"last_text", series->back().value_text}};
      }
      // A device whose variables were all skipped still appears, as an empty object.
      devices[dev] = vars;
    }
    j["telemetry"] =
        Json{{"requests", s.log().size()}, {"points", s.point_count()}, {"devices", devices}};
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
         std::to_string(d.logins_refused()) + " refused, " + std::to_string(d.frames().size()) +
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
    // Splits the terminal text at line breaks. A last line without a break is kept, and a break at
    // the very end adds no empty line.
    for (char c : d.terminal()) {
      if (c == '\n') {
        lines.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) lines.push_back(cur);
    // Shows at most the last six lines: of 9 lines, those from index 3 on. The comparison comes
    // first because the unsigned subtraction would wrap with fewer than six.
    const size_t first = lines.size() > 6 ? lines.size() - 6 : 0;
    for (size_t i = first; i < lines.size(); ++i) o += "    terminal: " + lines[i] + "\n";
  }
#endif
#if SAMPLER_SIM_TELEMETRY_PEER
  if (impl_->with_telemetry) {
    const TelemetryService& s = impl_->telemetry.service();
    o += "  telemetry    " + std::to_string(s.log().size()) + " requests, " +
         std::to_string(s.point_count()) + " points stored\n";
    for (const std::string& dev : s.devices()) {
      for (const std::string& var : s.variables(dev)) {
        const TelemetrySeries* series = s.series(dev, var);
        // As in summary(), variables without points are left out because back() needs one.
        if (!series || series->empty()) continue;
        o += "    " + var + ": " + std::to_string(series->size()) + " points, last " +
             series->back().value_text + "\n";
      }
    }
  }
#endif
  return o;
}

}  // namespace sim::cli
