// The command line's settings laid over a scenario's TOML tree before it is read.
#pragma once

#include <toml++/toml.h>

#include <vector>

#include "sim/scenario/overrides.h"
#include "sim/scenario/toml_reader.h"

namespace sim::scenario {

// Sets each override's key in `root`, in order. Every node an override adds has the source
// "--set TEXT", which messages print in place of the file's line. Throws ScenarioError for a
// key that the tree cannot take (an index out of range, a key under a value) and a value that
// began as TOML and is none.
void apply_overrides(toml::table& root, const std::vector<Override>& overrides);

}  // namespace sim::scenario
