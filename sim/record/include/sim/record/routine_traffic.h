// The routine traffic of a run: what the firmware and the Dash server say again and again
// whatever else happens. Over a season it is nearly all of the event log and the Dash traffic
// log, and tells a reader nothing that the rest does not: the terminal folds its console lines,
// and a lean log (LogLevel::kLean) leaves it out.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "sim/record/output_sink.h"
#include "sim/record/run_record.h"

namespace sim::record {

// A console line the firmware prints, word for word the same, on every telemetry send:
// "Attempting to reconnect" as each send begins. (The telemetry client's other lines are
// printed only with its debugging on, which the firmware never turns on.)
bool routine_console_line(std::string_view text);

// What a log at a given level keeps, asked event by event in the log's order. Lean leaves out:
// - the routine console lines (console.log keeps every line);
// - the Dash link's keep-alive: each ping, the device's and the server's, and the success
//   answer to it. An answer of another status stays, as does every other frame.
// Everything else stays: state changes, the terminal's texts, the operator's writes, settings,
// pump runs, faults, findings, expectations, the Telemetry server's requests and answers.
class RoutineFilter {
 public:
  explicit RoutineFilter(LogLevel level) : level_(level) {}

  // Whether the log keeps this event (an events.jsonl body).
  bool keeps(const Json& body);

 private:
  LogLevel level_;
  // The answer that would close the last ping sent each way (for the device's ping 27:
  // "srv>dev RESPONSE id=27 status=200"); "" when none is awaited. A ping is answered before
  // the next one is sent the same way.
  std::array<std::string, 2> awaited_;
};

}  // namespace sim::record
