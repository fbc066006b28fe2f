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
      // After every write of the scenario at or before its time.
      size_t place = ops.size();
      // Walks back from the end past later entries and those without a readable time. With entries
      // at 10s and 40s, a write at 20s passes the second and goes between them. Writes sharing a
      // time keep their order, because an equal time stops the walk.
      while (place > 0) {
        const toml::table* before = ops[place - 1].as_table();
        const auto at = before ? before->get_as<std::string>("at") : nullptr;
        const auto t = at ? parse_duration(at->get()) : std::nullopt;
        if (t && *t <= w.at) break;
        --place;
      }
      toml::table t{{"at", format_duration(w.at)}, {"pin", w.pin}, {"value", w.value}};
      if (w.hold) t.insert("hold", true);
      ops.insert(ops.begin() + static_cast<std::ptrdiff_t>(place), std::move(t));
    }
  }
  if (!actions.empty()) {
    toml::array& console = array_of(root, "console");
    // Appended in the order given, which must already be by time: read_console refuses an entry
    // earlier than the one before it.
    for (const ConsoleAction& a : actions) console.push_back(action_table(a));
  }
  std::ostringstream out;
  out << "# Saved from the operator console: the scenario as run, with the operator's writes\n"
         "# and the console's actions at the times they were made. `sampler-sim --scenario`\n"
         "# replays the run.\n"
      << toml::toml_formatter(root) << '\n';
  return out.str();
}

}  // namespace sim::scenario
