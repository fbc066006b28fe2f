// From a task's index to the scenario it runs.
#include <algorithm>

#include "grid_energy.h"
#include "sim/plan/plan.h"
#include "sim/scenario/overrides.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/time_text.h"

namespace sim::plan {

namespace {

constexpr TimeUs kS = 1000000;

std::string int_text(double v) {
  return std::to_string(static_cast<int64_t>(v));
}

}  // namespace

std::vector<Choice> combination_of(const Plan& plan, uint64_t c) {
  std::vector<Choice> out(plan.grid.size());
  for (size_t i = plan.grid.size(); i-- > 0;) {
    const Axis& a = plan.grid[i];
    const uint64_t k = c % a.values.size();
    c /= a.values.size();
    out[i] = Choice{a.setting, a.values[k], a.texts[k]};
  }
  return out;
}

Task task_of(const Plan& plan, uint64_t index) {
  Task t;
  t.index = index;
  t.combination = index / plan.seeds;
  t.seed = plan.first_seed + index % plan.seeds;
  t.choices = combination_of(plan, t.combination);
  return t;
}

std::vector<TimeUs> visit_times(TimeUs interval_us, TimeUs season_us) {
  std::vector<TimeUs> out;
  if (interval_us == 0) return out;
  for (TimeUs t = interval_us; t < season_us; t += interval_us) out.push_back(t);
  return out;
}

scenario::Scenario scenario_of(const Plan& plan, const Task& task) {
  std::vector<std::string> settings = {
      "seed=" + std::to_string(task.seed),
      "duration=\"" + scenario::format_duration(plan.season_us) + "\""};
  TimeUs visit_interval = 0;
  for (const Choice& c : task.choices) {
    switch (c.setting) {
      case Setting::kVolume:
      case Setting::kInterval:
      case Setting::kThreshold:
      case Setting::kBottleSetting:
        break;  // written below, in place of the scenario's own writes of the pin
      case Setting::kBottleCapacity:
        settings.push_back("bottle.capacity_ml=" + c.text);
        break;
      case Setting::kVisitInterval:
        visit_interval = static_cast<TimeUs>(c.value);
        break;
      case Setting::kHaltRestart:
        settings.push_back("device.halt_restart=\"" + c.text + "\"");
        break;
      case Setting::kBatteryCapacity:
      case Setting::kBatteryChemistry:
      case Setting::kSolarPanel:
        energy_settings(c, settings);
        break;
    }
  }
  const auto refused = [&](const std::string& why) {
    std::string what;
    for (const Choice& c : task.choices) {
      what += std::string(what.empty() ? "" : ", ") + setting_key(c.setting) + "=" + c.text;
    }
    return PlanError(plan.file + ": the scenario with " +
                     (what.empty() ? "its own settings" : what) + ": " + why);
  };
  std::vector<scenario::Override> overrides;
  scenario::Scenario sc;
  try {
    for (const std::string& s : settings) overrides.push_back(scenario::parse_override(s));
    sc = scenario::parse_scenario(plan.scenario_text, plan.scenario_file, overrides);
  } catch (const std::exception& e) {
    throw refused(e.what());
  }
  // The visits are the scenario's restarts and bottle swaps too, and held to its limits: its
  // restarts are its [[restart]] entries and its console's restarts together.
  const uint64_t visits = visit_interval == 0 ? 0 : (plan.season_us - 1) / visit_interval;
  const size_t restarts = scenario::kMaxRestarts - scenario::room_left(sc).restarts;
  if (restarts + visits > scenario::kMaxRestarts) {
    throw refused(std::to_string(visits) + " visits make " + std::to_string(restarts + visits) +
                  " restarts, more than the " + std::to_string(scenario::kMaxRestarts) +
                  " a scenario may have");
  }
  if (sc.bottle_swaps.size() + visits > scenario::kMaxBottleSwaps) {
    throw refused(std::to_string(visits) + " visits make " +
                  std::to_string(sc.bottle_swaps.size() + visits) +
                  " bottle swaps, more than the " + std::to_string(scenario::kMaxBottleSwaps) +
                  " a scenario may have");
  }
  sc.expect = scenario::Expectations{};
  sc.expect_at.clear();

  // The grid's pins are the plan's for the whole season: written at power-on, held until the
  // device's first login as a dashboard's writes made before it are; the scenario's own writes
  // of them go.
  std::vector<scenario::OperatorWrite> grid_writes;
  for (const Choice& c : task.choices) {
    const std::string key = setting_key(c.setting);
    if (key.size() == 2 && key[0] == 'V')
      grid_writes.push_back({0, key[1] - '0', int_text(c.value), true});
  }
  auto& writes = sc.operator_writes;
  writes.erase(std::remove_if(writes.begin(), writes.end(),
                              [&](const scenario::OperatorWrite& w) {
                                for (const auto& g : grid_writes) {
                                  if (g.pin == w.pin) return true;
                                }
                                return false;
                              }),
               writes.end());
  writes.insert(writes.begin(), grid_writes.begin(), grid_writes.end());

  // Each visit: the bottle swapped, the device restarted, then the settings a restart forgets
  // written again as they stood before it.
  for (TimeUs at : visit_times(visit_interval, plan.season_us)) {
    sc.bottle_swaps.push_back({at});
    sc.restarts.push_back({at});
    for (int pin : {3, 4, 5}) {
      const scenario::OperatorWrite* last = nullptr;
      for (const scenario::OperatorWrite& w : sc.operator_writes) {
        if (w.pin == pin && w.at <= at) last = &w;
      }
      if (last != nullptr) sc.operator_writes.push_back({at + kS, pin, last->value, true});
    }
  }
  const auto by_time = [](const auto& a, const auto& b) { return a.at < b.at; };
  std::stable_sort(sc.bottle_swaps.begin(), sc.bottle_swaps.end(), by_time);
  std::stable_sort(sc.restarts.begin(), sc.restarts.end(), by_time);
  std::stable_sort(sc.operator_writes.begin(), sc.operator_writes.end(), by_time);
  return sc;
}

}  // namespace sim::plan
