// The checks of a scenario's expectations against what the run shows at one moment: the
// firmware's state and settings, the world, the console so far and the servers' records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "run_peers.h"
#include "run_record.h"

namespace sim::cli {

// Appends the outcome of each check that `e` gives, against the firmware, the world and the
// servers as they are now. `at` (since power-on) marks checks made during the run, and their
// texts begin with the time; without it they are the checks at the end.
void evaluate_checks(const Expectations& e, const RunRecord& r, RunPeers& peers,
                     std::optional<TimeUs> at, std::vector<ExpectationResult>& out);

// The number of text requests the Telemetry server answered with "OK" and whose answer went
// out as it was (not withheld, garbled or delayed by a fault), read from its request log.
size_t telemetry_sends_ok(const std::vector<std::string>& log);

}  // namespace sim::cli
