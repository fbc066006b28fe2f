// The run as the console meets it between two slices, set by the test: its figures, pins,
// terminal and points are what the test put there; every write and action it is handed is
// taken and recorded, in its order ("V1=250", "storm 30.000000 cm 600 s", "signal strength 40"),
// each action made where the run stands.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/run/live_run.h"
#include "sim/scenario/console_actions.h"

namespace sim::test {

class ScriptedRun final : public run::LiveRun {
 public:
  run::LiveFigures f;
  std::map<int, std::string> values;
  std::string terminal;
  std::vector<run::LivePoint> points;
  std::vector<std::string> writes;  // the writes and actions handed over, in their order

  run::LiveFigures figures() const override { return f; }
  const std::map<int, std::string>& dash_values() const override { return values; }
  const std::string& dash_terminal() const override { return terminal; }
  const std::vector<run::LivePoint>& new_points() const override { return points; }
  bool operator_write(int pin, const std::string& value) override {
    writes.push_back("V" + std::to_string(pin) + "=" + value);
    return true;
  }
  std::optional<scenario::ConsoleAction> act(scenario::ConsoleAction a) override {
    std::string w = scenario::console_action_name(a.kind);
    if (a.kind == scenario::ConsoleActionKind::kStorm) {
      w += " " + std::to_string(a.crest_cm) + " cm " + std::to_string(a.duration_us / 1000000) +
           " s";
    }
    if (a.strength) w += " strength " + std::to_string(*a.strength);
    if (a.quality) w += " quality " + std::to_string(*a.quality);
    writes.push_back(w);
    a.at = f.stands_at;
    return a;
  }
};

}  // namespace sim::test
