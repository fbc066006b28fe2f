// Real-time runs of sampler-sim: the firmware's services reached on real servers, and virtual
// time paced to the wall clock. The world stays simulated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/scenario/scenario.h"

namespace sim::run {

// A run is of a scenario, and reports its times as scenarios write them.
using namespace sim::scenario;

// A real server: a host name or dotted address and a TCP/UDP port.
struct ServiceAddress {
  std::string host;
  uint16_t port = 0;

  std::string text() const { return host + ":" + std::to_string(port); }
};

// Parses "HOST:PORT" (port 1 to 65535). Nothing for any other text.
std::optional<ServiceAddress> parse_service_address(const std::string& text);

struct RealtimeSettings {
  bool enabled = false;  // pace virtual time to the wall clock
  // Where the firmware's Dash service (its host name, port 80) really is. Unset: the run's
  // in-process Dash peer serves it, as in a virtual-time run.
  std::optional<ServiceAddress> dash;
  // Where the Telemetry service (its host name, port 9012, TCP and UDP) really is. Unset: the
  // in-process Telemetry peer.
  std::optional<ServiceAddress> telemetry;
};

// What of `scenario` a real-time run leaves out, one sentence each: the Dash settings and the
// operator's writes act on the in-process Dash peer only.
std::vector<std::string> realtime_notices(const scenario::Scenario& scenario,
                                          const RealtimeSettings& rt);

}  // namespace sim::run
