// A run driven live, saved as a scenario that replays it: the scenario as read, its seed,
// start and duration as run, the operator's writes made live merged into its [[operator]]
// entries, and the console's actions as [[console]] entries.
#pragma once

#include <string>
#include <vector>

#include "sim/scenario/scenario.h"

namespace sim::scenario {

// `writes` and `actions` in time order. A write at the time of one of the scenario's comes
// after it, as the live one was made after the scenario's had been given to the server.
std::string scenario_as_run(const Scenario& sc, const std::vector<OperatorWrite>& writes,
                            const std::vector<ConsoleAction>& actions);

}  // namespace sim::scenario
