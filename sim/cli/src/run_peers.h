// The peer servers of a run: made from the scenario, listening on the simulated network under
// the host names the firmware was built with, and read back for the reports.
#pragma once

#include <memory>
#include <string>

#include "device/net.h"
#include "report_files.h"
#include "run_record.h"

namespace sim {
class DashPeer;
class TelemetryPeer;
}  // namespace sim

namespace sim::cli {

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

  // The peers' traffic logs as events, times since power-on.
  void add_events(RunRecord& r, TimeUs origin) const;
  // The points the Telemetry peer stored, in time order, times since power-on.
  std::vector<StoredPoint> telemetry_points(TimeUs origin) const;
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

}  // namespace sim::cli
