// The peer servers of a run: made from the scenario, listening on the simulated network under
// the host names the firmware was built with, and read back for the reports.
#pragma once

#include <memory>
#include <string>

#include "device/net.h"
#include "sim/record/event_stream.h"
#include "sim/record/run_record.h"

namespace sim {
class DashPeer;
class TelemetryPeer;
}  // namespace sim

namespace sim::run {

// The run keeps its record in the record's terms.
using namespace sim::record;

class RunPeers {
 public:
  // Call after the device was reset: the peers attach to its network, each unless the run
  // reaches that service on a real server instead.
  RunPeers(const Scenario& scenario, bool dash_in_process = true, bool telemetry_in_process = true);
  ~RunPeers();
  RunPeers(const RunPeers&) = delete;
  RunPeers& operator=(const RunPeers&) = delete;

  // What the peers held against the device's protocol since the last call, in time order:
  // kind "dash_protocol" or "telemetry_protocol", times on the device clock.
  struct Finding {
    TimeUs at;
    std::string kind;
    std::string message;
  };
  std::vector<Finding> new_findings();

  // The lines of the peers' traffic logs made since the last call, as events (times since
  // power-on); a line without a time is put at `now`. Call once per slice: the peers keep
  // only a little of their logs.
  void take_logs(EventStream& events, TimeUs origin, TimeUs now);
  // The points the Telemetry peer stored since the last call, as they came (times since
  // power-on).
  std::vector<StoredPoint> take_points(TimeUs origin);
  // Counted over the whole run: the points the Telemetry peer stored, and its text requests
  // answered OK as sent (scenario_checks.h), as of the last take_logs().
  uint64_t telemetry_points_stored() const;
  // 1 while the device is logged in to the in-process Dash server, 0 while not, -1 without one.
  int dash_online() const;
  size_t telemetry_sends_ok() const;
  // What the peers stored, for summary.json ("peers") and summary.txt.
  Json summary() const;
  std::string summary_text() const;

  // For the run's faults and checks: the in-process peers (null when a service is not in
  // process or not built) and the addresses they listen on.
  DashPeer* dash_peer();
  TelemetryPeer* telemetry_peer();
  static IPAddress dash_ip() { return IPAddress(192, 0, 2, 30); }
  static IPAddress telemetry_ip();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::run
