// Peers of a run. Each peer joins when its library is part of the build.
#include "run_peers.h"

#include <cmath>
#include <cstdio>

#include "deployment_config.h"
#include "sim/cli/time_text.h"
#include "sim/device.h"

#if SAMPLER_SIM_TELEMETRY_PEER
#include "sim/peers/telemetry_peer.h"
#endif

namespace sim::cli {

namespace {

// Peer logs start with the device clock time in microseconds, then a space.
bool split_log_line(const std::string& line, TimeUs& at, std::string& rest) {
  size_t i = 0;
  at = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    at = at * 10 + static_cast<TimeUs>(line[i] - '0');
    ++i;
  }
  if (i == 0 || i >= line.size() || line[i] != ' ') return false;
  rest = line.substr(i + 1);
  return true;
}

[[maybe_unused]] void add_log_events(RunRecord& r, TimeUs origin, const char* peer,
                                     const std::vector<std::string>& log) {
  for (const std::string& line : log) {
    TimeUs at;
    std::string rest;
    if (!split_log_line(line, at, rest)) rest = line, at = origin + r.ran_us;
    r.add(at >= origin ? at - origin : 0, Json{{"type", "peer"}, {"peer", peer}, {"log", rest}});
  }
}

[[maybe_unused]] double milli(double v) {
  return std::nearbyint(v * 1000.0) / 1000.0;
}

}  // namespace

struct RunPeers::Impl {
#if SAMPLER_SIM_TELEMETRY_PEER
  TelemetryPeer telemetry{SAMPLER_TELEMETRY_TOKEN};
#endif
};

RunPeers::RunPeers(const Scenario&) : impl_(std::make_unique<Impl>()) {
#if SAMPLER_SIM_TELEMETRY_PEER
  // The fallback address serves too, so the firmware reaches the peer by either way.
  impl_->telemetry.attach(SAMPLER_TELEMETRY_HOST, IPAddress(SAMPLER_TELEMETRY_FALLBACK_IP));
#endif
}

RunPeers::~RunPeers() = default;

void RunPeers::add_events(RunRecord& r, TimeUs origin) const {
#if SAMPLER_SIM_TELEMETRY_PEER
  add_log_events(r, origin, "telemetry", impl_->telemetry.log());
#else
  (void)r, (void)origin;
#endif
}

Json RunPeers::summary() const {
  Json j = Json::object();
#if SAMPLER_SIM_TELEMETRY_PEER
  const TelemetryService& s = impl_->telemetry.service();
  Json devices = Json::object();
  for (const std::string& dev : s.devices()) {
    Json vars = Json::object();
    for (const std::string& var : s.variables(dev)) {
      const TelemetrySeries* series = s.series(dev, var);
      if (!series || series->empty()) continue;
      vars[var] = Json{{"points", series->size()},
                       {"last", milli(series->back().value)},
                       {"last_text", series->back().value_text}};
    }
    devices[dev] = vars;
  }
  j["telemetry"] =
      Json{{"requests", s.log().size()}, {"points", s.point_count()}, {"devices", devices}};
#endif
  return j;
}

std::string RunPeers::summary_text() const {
  std::string o;
#if SAMPLER_SIM_TELEMETRY_PEER
  const TelemetryService& s = impl_->telemetry.service();
  o += "  telemetry    " + std::to_string(s.log().size()) + " requests, " +
       std::to_string(s.point_count()) + " points stored\n";
  for (const std::string& dev : s.devices()) {
    for (const std::string& var : s.variables(dev)) {
      const TelemetrySeries* series = s.series(dev, var);
      if (!series || series->empty()) continue;
      o += "    " + var + ": " + std::to_string(series->size()) + " points, last " +
           series->back().value_text + "\n";
    }
  }
#endif
  return o;
}

}  // namespace sim::cli
