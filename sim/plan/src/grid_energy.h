// The grid's battery and panel: reading their values, checking them against the base scenario,
// and the settings a task runs with.
#pragma once

#include <toml++/toml.h>

#include <string>
#include <vector>

#include "sim/plan/plan.h"
#include "sim/scenario/toml_reader.h"

namespace sim::plan {

bool is_energy_setting(Setting s);

// One value of an energy axis into `axis`; a bad one fails through `g`.
void read_energy_value(scenario::Reader& g, Setting s, const toml::node& e, Axis& axis);

// A battery or panel key in the grid models the battery: refused (PlanError naming the plan's
// key and the scenario's file) when the base scenario gives its battery as a voltage profile,
// and a panel alone when the base has no modelled battery for it to charge. `where` is the
// grid's place in the plan.
void check_energy_grid(const Plan& plan, const std::string& where);

// The task's battery and panel as the scenario's settings ("battery.capacity_ah=7").
void energy_settings(const Choice& c, std::vector<std::string>& settings);

}  // namespace sim::plan
