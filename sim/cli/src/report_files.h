// The run's reports for people: the Dash server's frame log, the Telemetry server's stored
// points as CSV, and report.html with the run's headline and plots.
#pragma once

#include <string>
#include <vector>

#include "run_record.h"
#include "run_trace.h"
#include "sim/cli/simulation.h"

namespace sim::cli {

// One point the Telemetry server stored.
struct StoredPoint {
  TimeUs at;  // receive time since power-on
  std::string device;
  std::string variable;
  std::string value;  // as received
  std::string channel;
};

// One telemetry send of the firmware. The firmware prints "Attempting to reconnect" as each
// send begins; a send counts as delivered when the Telemetry server stored points within
// kSendWindowUs after it and before the next send began.
struct TelemetrySend {
  TimeUs at;
  bool delivered;
};
constexpr TimeUs kSendWindowUs = 15000000;  // reconnect pauses, connect and answer wait

std::vector<TelemetrySend> telemetry_sends(const std::vector<TimeUs>& attempts,
                                           const std::vector<TimeUs>& stored_at);

// The Dash server's frame log from the event log: one line per frame or connection event.
std::string dash_traffic_text(const RunRecord& r);
// "time,wall_time,device,variable,value,channel" and one row per stored point.
std::string telemetry_csv(const RunRecord& r, const std::vector<StoredPoint>& points);
// The self-contained report page (report_html.cpp).
std::string report_html(const RunRecord& r, const RunTrace& trace,
                        const std::vector<StoredPoint>& points);

// Fills the three report texts of `out`. `r.events` must be in time order (events_text()).
void add_report_files(RunOutput& out, const RunRecord& r, const RunTrace& trace,
                      const std::vector<StoredPoint>& points);

}  // namespace sim::cli
