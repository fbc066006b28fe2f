// The checks of a scenario's expectations against what the run shows at one moment: the
// firmware's state and settings, the world, the console so far and the servers' records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "run_peers.h"
#include "sim/record/run_record.h"

namespace sim::run {

// The run keeps its record in the record's terms.
using namespace sim::record;

// The console texts of one set of expectations, looked for as the lines come, so that the
// console need not be kept: each text must appear in a later line than the text before it
// found, and a text not found yet is looked for after the last one found.
class ConsoleMatch {
 public:
  explicit ConsoleMatch(std::vector<std::string> wants);
  // The console's next line.
  void line(const std::string& text);
  // Per text: the line (from 1) it was found in, or 0.
  const std::vector<size_t>& found() const { return found_; }
  const std::vector<std::string>& wants() const { return wants_; }

 private:
  std::vector<std::string> wants_;
  std::vector<size_t> found_;
  size_t lines_ = 0;
};

// Appends the outcome of each check that `e` gives, against the firmware, the world and the
// servers as they are now, and `console`, which has heard the console so far for `e`. `at`
// (since power-on) marks checks made during the run, and their texts begin with the time;
// without it they are the checks at the end.
void evaluate_checks(const Expectations& e, const ConsoleMatch& console, const RunRecord& r,
                     RunPeers& peers, std::optional<TimeUs> at,
                     std::vector<ExpectationResult>& out);

// The text requests the Telemetry server answered with "OK" and whose answer went out as it
// was (not withheld, garbled or delayed by a fault), counted from its request log line by line.
class TelemetrySendsOk {
 public:
  void line(const std::string& log_line);
  size_t count() const { return counted_ + (pending_ ? 1 : 0); }

 private:
  size_t counted_ = 0;
  bool pending_ = false;  // the last line was an OK; the next may say its answer was spoilt
};

// The same for a whole log.
size_t telemetry_sends_ok(const std::vector<std::string>& log);

}  // namespace sim::run
