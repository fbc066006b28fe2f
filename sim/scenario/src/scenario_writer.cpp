// Saving a run driven live as a scenario file.
#include "sim/scenario/scenario_writer.h"

#include <toml++/toml.h>

#include <sstream>

#include "sim/scenario/time_text.h"

namespace sim::scenario {

namespace {

// Builds scenario text from the original tables plus what happened live. The run's seed, duration
// and start replace the file's values, operator writes are merged by time, and console actions are
// appended. array_of creates a missing array and expects an existing key to hold one.
toml::array& array_of(toml::table& root, const char* key) {
  if (!root.contains(key)) root.insert(key, toml::array{});
  return *root[key].as_array();
}

toml::table action_table(const ConsoleAction& a) {
  toml::table t{{"at", format_duration(a.at)}, {"action", console_action_name(a.kind)}};
  if (a.kind == ConsoleActionKind::kStorm) {
    t.insert("crest_cm", a.crest_cm);
    t.insert("duration", format_duration(a.duration_us));
  }
  // An absent figure is left out, keeping it distinct from an explicit -1.
  if (a.strength) t.insert("strength", *a.strength);
  if (a.quality) t.insert("quality", *a.quality);
  return t;
}

// Into entries in time order, after every one at or before `at`: the live run made it after
// the scenario's own of its time had been given (a reader takes them in time order only).
void insert_at(toml::array& entries, TimeUs at, toml::table entry) {
  size_t place = entries.size();
  while (place > 0) {
    const toml::table* before = entries[place - 1].as_table();
    const auto text = before ? before->get_as<std::string>("at") : nullptr;
    const auto t = text ? parse_duration(text->get()) : std::nullopt;
    if (t && *t <= at) break;
    --place;
  }
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(place), std::move(entry));
}

}  // namespace

std::string scenario_as_run(const Scenario& sc, const std::vector<OperatorWrite>& writes,
                            const std::vector<ConsoleAction>& actions) {
  toml::table root = toml::parse(sc.tables_toml);
  // What the command line set after the file (--seed, --duration, --start) is written out.
  root.insert_or_assign("seed", static_cast<int64_t>(sc.seed));
  root.insert_or_assign("duration", format_duration(sc.duration_us));
  root.insert_or_assign("start", format_date_time_s(sc.device.wall_clock_start_s));

  if (!writes.empty()) {
    toml::array& ops = array_of(root, "operator");
    for (const OperatorWrite& w : writes) {
      toml::table t{{"at", format_duration(w.at)}, {"pin", w.pin}, {"value", w.value}};
      if (w.hold) t.insert("hold", true);
      insert_at(ops, w.at, std::move(t));
    }
  }
  if (!actions.empty()) {
    toml::array& console = array_of(root, "console");
    for (const ConsoleAction& a : actions) insert_at(console, a.at, action_table(a));
  }
  std::ostringstream out;
  out << "# Saved from the operator console: the scenario as run, with the operator's writes\n"
         "# and the console's actions at the times they were made. `sampler-sim --scenario`\n"
         "# replays the run.\n"
      << toml::toml_formatter(root) << '\n';
  return out.str();
}

}  // namespace sim::scenario
