// A scenario's settings as a flat list of dotted keys and their values, as a run's summary
// keeps them: what tells two runs of the same water apart.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/scenario/scenario.h"

namespace sim::scenario {

// Each value of the scenario as read (its file with the --set settings over it, and the seed,
// duration and start the run took), keyed by its dotted path ("bottle.capacity_ml",
// "operator[1].value"), the value as TOML text. A list of more than kMostListed entries is one
// key, its entry count and a digest of its text, so a long recorded series stays small.
std::vector<std::pair<std::string, std::string>> scenario_settings(const Scenario& sc);

constexpr size_t kMostListed = 64;

}  // namespace sim::scenario
