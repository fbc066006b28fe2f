// What the scenario's readers share over the TOML tree of a file: how messages name a value's
// type, and the command line's settings laid over the tree before it is read.
#pragma once

#include <toml++/toml.h>

#include <vector>

#include "sim/scenario/overrides.h"

namespace sim::scenario {

inline const char* type_name(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "a date or time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// Sets each override's key in `root`, in order. Every node an override adds has the source
// "--set TEXT", which messages print in place of the file's line. Throws ScenarioError for a
// key that the tree cannot take (an index out of range, a key under a value) and a value that
// began as TOML and is none.
void apply_overrides(toml::table& root, const std::vector<Override>& overrides);

}  // namespace sim::scenario
