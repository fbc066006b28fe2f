// A run driven live, saved as a scenario that replays it: the scenario as read, its seed,
// start and duration as run, the operator's writes made live merged into its [[operator]]
// entries, and the console's actions as [[console]] entries.
#pragma once

#include <string>
#include <vector>

#include "sim/scenario/scenario.h"

namespace sim::scenario {

// `writes` and `actions` in time order. Each goes among the scenario's own entries of its kind
// in time order, after those of its time: the live one was made after the scenario's had been
// given to the run.
std::string scenario_as_run(const Scenario& sc, const std::vector<OperatorWrite>& writes,
                            const std::vector<ConsoleAction>& actions);

}  // namespace sim::scenario
