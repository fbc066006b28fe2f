// Strict reading of a plan file: every key known, every value in its range, the base scenario
// readable with every combination of the grid, before any task runs.
#include <toml++/toml.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unordered_set>

#include "grid_energy.h"
#include "sim/plan/files.h"
#include "sim/plan/plan.h"
#include "sim/scenario/toml_reader.h"

namespace sim::plan {

namespace {

namespace fs = std::filesystem;
using scenario::Reader;
using scenario::ScenarioError;

// Times are counted in microseconds, so a day is 86,400,000,000 and needs a 64-bit type.
constexpr TimeUs kS = 1000000;
constexpr TimeUs kMinute = 60 * kS;
constexpr TimeUs kDay = 24 * 60 * kMinute;
// The message of the seeds check in read spells this limit out as text, so the two change
// together.
constexpr uint64_t kMaxSeeds = 1000000;

std::string file_text(const std::string& path, size_t max_bytes) {
  std::string why;
  std::optional<std::string> text = read_bounded(path, max_bytes, why);
  if (!text) throw PlanError(path + " " + why);
  return std::move(*text);
}

// A name shown in reports and in the comments of the emitted scripts: one line of printable
// text, so that nothing of it can become a line of its own.
bool has_control_character(const std::string& text) {
  // Read as unsigned: where char is signed, the bytes of a UTF-8 letter would be negative and
  // count as below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Takes the running hash and returns it, so that calls can be chained over several texts. The
// multiplication wraps modulo 2^64, which the hash relies on.
uint64_t fnv1a(const std::string& bytes, uint64_t h) {
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// Falls back to the bare file name when the key is absent, as for a plan with no [grid], whose
// energy check still runs.
std::string place_of(const toml::table& root, const char* key, const std::string& file) {
  const toml::node* n = root.get(key);
  return n ? scenario::place(file, n->source()) : file;
}

// Both limits are inclusive, and range is the text shown for a value outside them.
struct AxisRule {
  Setting setting;
  bool integer;
  double lo, hi;
  const char* range;  // the message for a value out of range
};

// Just the settings read as plain numbers; read_axis handles durations and energy settings before
// it looks here. A new numeric setting needs a row, since the row found is used at once.
constexpr AxisRule kRules[] = {
    {Setting::kVolume, true, 1, 100000, "must be 1..100000 mL"},
    {Setting::kInterval, true, 1, 100000, "must be 1..100000 minutes"},
    {Setting::kThreshold, true, 0, 1000, "must be 0..1000 cm (the firmware reads whole cm)"},
    {Setting::kBottleSetting, true, 1, 1000000, "must be 1..1000000 mL"},
    {Setting::kBottleCapacity, false, 1, 1000000, "must be 1..1000000 mL"},
};

// Ten significant digits keep the largest limit, 1000000, free of an exponent, and 2.50 becomes
// "2.5". scenario_of pastes the text of a bottle capacity into an override, so it must stay
// readable as a number.
std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// One axis of [grid]: an array of values (a single value is an axis of one).
void read_axis(Reader& g, Setting setting, Plan& plan) {
  const std::string key = setting_key(setting);
  const toml::node* n = g.find(key);
  // A setting not named in [grid] adds no axis, so the base scenario's own value stands.
  if (!n) return;
  Axis axis{setting, {}, {}};
  // Kept in the order of the values, so that a repeated value is reported at its own place in the
  // file.
  std::vector<const toml::node*> items;
  if (const toml::array* a = n->as_array()) {
    if (a->empty()) g.fail(*n, key, "an empty list: give at least one value");
    for (const toml::node& e : *a) items.push_back(&e);
  } else {
    items.push_back(n);
  }
  for (const toml::node* e : items) {
    if (is_energy_setting(setting)) {
      read_energy_value(g, setting, *e, axis);
      continue;
    }
    if (setting == Setting::kHaltRestart) {
      const auto* s = e->as_string();
      // The code after a failed check uses the value unguarded, here s, so fail must not return.
      if (!s) g.fail(*e, key, "expected durations such as \"6h\", or \"never\"");
      std::string problem;
      const std::optional<TimeUs> v = scenario::halt_restart_value(s->get(), problem);
      if (!v) g.fail(*e, key, problem);
      axis.values.push_back(static_cast<double>(*v));
      // Zero stands for "never" and is written back as that word, because scenario_of puts this
      // text in quotes into the device.halt_restart override.
      axis.texts.push_back(*v == 0 ? "never" : scenario::format_duration(*v));
      continue;
    }
    if (setting == Setting::kVisitInterval) {
      const auto* s = e->as_string();
      if (!s) g.fail(*e, key, "expected durations such as \"14d\"");
      const scenario::DurationReading d = scenario::read_duration(s->get());
      if (!d.value) g.fail(*e, key, "bad duration \"" + s->get() + "\"");
      // The floor also keeps out zero, which scenario_of takes to mean no visits at all.
      if (*d.value < 60 * kMinute) g.fail(*e, key, "must be at least 1h");
      axis.values.push_back(static_cast<double>(*d.value));
      axis.texts.push_back(scenario::format_duration(*d.value));
      continue;
    }
    const AxisRule* rule = nullptr;
    for (const AxisRule& r : kRules) rule = r.setting == setting ? &r : rule;
    double v = 0;
    // A whole number is accepted for every rule, but a floating-point one only where the rule
    // allows it: 500.0 is refused for V1 and fine for bottle_capacity_ml.
    if (const auto* i = e->as_integer()) {
      v = static_cast<double>(i->get());
    } else if (const auto* f = e->as_floating_point(); f && !rule->integer) {
      v = f->get();
      // NaN has to be caught here: both comparisons of the range check are false for it, so it
      // would pass.
      if (!std::isfinite(v)) g.fail(*e, key, "must be a finite number");
    } else {
      g.fail(*e, key,
             std::string(rule->integer ? "expected whole numbers, found "
                                       : "expected numbers, found ") +
                 scenario::type_name(e->type()));
    }
    if (v < rule->lo || v > rule->hi) g.fail(*e, key, rule->range);
    axis.values.push_back(v);
    axis.texts.push_back(number_text(v));
  }
  // One pass: a grid may hold a great many values.
  std::unordered_set<double> seen;
  seen.reserve(axis.values.size());
  for (size_t i = 0; i < axis.values.size(); ++i) {
    // Compared as numbers, not as written, so 500 and 500.0 clash. A repeated value would run the
    // same combination twice under two indexes.
    if (!seen.insert(axis.values[i]).second) {
      g.fail(*items[i], key, "the value " + axis.texts[i] + " is given twice");
    }
  }
  // Counted as the axes come, so that no product of them can wrap around.
  uint64_t combinations = 1;
  for (const Axis& a : plan.grid) combinations *= a.values.size();
  // Dividing the limit avoids forming the product. Were the limit 1000 with 300 combinations so
  // far, 1000 / 300 gives 3: an axis of 3 values passes (900) and one of 4 is refused (1200).
  if (axis.values.size() > kMaxTasks / combinations) {
    g.fail(
        *n, key,
        "the grid makes more than " + std::to_string(kMaxTasks) + " combinations with this axis");
  }
  plan.grid.push_back(std::move(axis));
}

// `rounds`: the seeds of each combination after each round, rising, the last the plan's seeds.
void read_rounds(Reader& r, const toml::node& n, Plan& plan) {
  // Needs plan.seeds already set. With 40 seeds, [10, 20, 40] is accepted, [10, 10, 40] is not
  // rising, and [10, 20] stops short.
  const toml::array* a = n.as_array();
  if (!a || a->empty()) r.fail(n, "rounds", "expected a list of seed counts such as [10, 20, 40]");
  if (a->size() > kMaxRounds) {
    r.fail(n, "rounds", "at most " + std::to_string(kMaxRounds) + " rounds");
  }
  for (const toml::node& e : *a) {
    const auto* i = e.as_integer();
    if (!i)
      r.fail(e, "rounds",
             std::string("expected whole numbers, found ") + scenario::type_name(e.type()));
    // Starting from 0 makes the first round at least 1. The comparison is signed, so negative
    // counts are refused before the cast to unsigned below.
    const int64_t prev = plan.rounds.empty() ? 0 : static_cast<int64_t>(plan.rounds.back());
    if (i->get() <= prev)
      r.fail(e, "rounds", "each round must have more seeds than the one before");
    if (static_cast<uint64_t>(i->get()) > plan.seeds) {
      r.fail(e, "rounds", "more than the plan's " + std::to_string(plan.seeds) + " seeds");
    }
    plan.rounds.push_back(static_cast<uint64_t>(i->get()));
  }
  if (plan.rounds.back() != plan.seeds) {
    r.fail(n, "rounds",
           "the last round must reach the plan's seeds (" + std::to_string(plan.seeds) + ")");
  }
}

// A quality target judges what the water carries: a base scenario without [quality] would give
// it no case in any run, an undecided verdict that no number of seeds can decide.
void check_quality_targets(const Plan& plan, const std::string& where) {
  // Picks the first quality target given, in this order, just to name it in the message; one is
  // enough to require [quality].
  const char* key = plan.targets.representative_min           ? "representative_min"
                    : plan.targets.composite_error_median_max ? "composite_error_median_max"
                    : plan.targets.composite_error_p90_max    ? "composite_error_p90_max"
                                                              : nullptr;
  if (!key) return;
  toml::table base;
  try {
    base = toml::parse(plan.scenario_text, plan.scenario_file);
  } catch (const toml::parse_error&) {
    return;  // the scenario's own reading says what is wrong with it
  }
  if (base["quality"].as_table()) return;
  throw PlanError(where + ": targets." + key + " judges what the water carries, but " +
                  plan.scenario_file +
                  " has no [quality]: give it one (with the site's [rating]), or take the "
                  "quality targets out");
}

// The order matters: seeds come before rounds, which are checked against them, and the scenario's
// text is loaded before the checks that look into it. Each finish call follows the last read from
// its table.
Plan read(const toml::table& root, const std::string& file, const std::string& text) {
  Plan plan;
  plan.file = file;
  Reader r(root, "", file);
  plan.name = r.string("name").value_or(fs::path(file).stem().string());
  if (has_control_character(plan.name)) {
    // A name taken from the file's own name has no place inside the file to point at, hence the
    // separate error.
    if (root.get("name") == nullptr) {
      throw PlanError(file + ": name: the file's name holds a control character; give a name");
    }
    r.fail(*root.get("name"), "name", "holds a control character (a line break, a tab, ...)");
  }
  const auto sc = r.string("scenario");
  if (!sc) r.fail(r.node(), "scenario", "missing: the base scenario's file");
  // A relative path starts from the plan's folder, not the working directory: "../base.toml" in
  // plans/a.toml gives "base.toml".
  const fs::path base =
      fs::path(*sc).is_absolute() ? fs::path(*sc) : fs::path(file).parent_path() / *sc;
  plan.scenario_file = base.lexically_normal().string();
  const auto seeds = r.integer("seeds", 1, kMaxSeeds, "must be 1..1000000 seeds");
  if (!seeds) r.fail(r.node(), "seeds", "missing: how many seeded runs of each combination");
  plan.seeds = static_cast<uint64_t>(*seeds);
  if (const toml::node* n = r.find("rounds")) read_rounds(r, *n, plan);
  // The upper limit is 2^53, up to which a double holds every whole number exactly. Adding the
  // largest seed count still fits easily in 64 bits.
  plan.first_seed = static_cast<uint64_t>(
      r.integer("first_seed", 0, int64_t{1} << 53, "must be 0..9007199254740992").value_or(1));
  const auto season = r.duration("season");
  if (!season) r.fail(r.node(), "season", "missing: how long a season runs, such as \"60d\"");
  if (*season < 60 * kMinute || *season > 3650 * kDay) {
    r.fail(*root.get("season"), "season", "must be 1h..3650d");
  }
  plan.season_us = *season;

  auto grid = r.table("grid");
  if (grid) {
    // Axes are added in the order of kSettings, not of the file, so reordering keys in [grid]
    // leaves the combination indexes alone. combination_of makes the last axis vary fastest.
    for (Setting s : kSettings) read_axis(*grid, s, plan);
    grid->finish();
  }
  if (auto t = r.table("targets")) {
    const char* p = "must be a probability 0..1";
    plan.targets.storms_sampled_min = t->number("storms_sampled_min", 0, 1, p);
    plan.targets.bottle_full_before_visit_max = t->number("bottle_full_before_visit_max", 0, 1, p);
    plan.targets.halt_max = t->number("halt_max", 0, 1, p);
    plan.targets.near_miss_max = t->number("near_miss_max", 0, 1, p);
    plan.targets.brown_out_before_visit_max = t->number("brown_out_before_visit_max", 0, 1, p);
    plan.targets.data_month_max_bytes =
        t->number("data_month_max_bytes", 0, 1e15, "must be 0..1e15 bytes");
    if (const auto d = t->duration("first_sample_delay_p90_max")) {
      if (*d < kS || *d > 30 * kDay) {
        t->fail(*t->find("first_sample_delay_p90_max"), "first_sample_delay_p90_max",
                "must be 1s..30d");
      }
      // The target is held in seconds, so "90m" becomes 5400.
      plan.targets.first_sample_delay_p90_max_s = static_cast<double>(*d) / static_cast<double>(kS);
    }
    plan.targets.representative_min = t->number("representative_min", 0, 1, p);
    const char* share = "must be a share of the event mean 0..10";
    plan.targets.composite_error_median_max = t->number("composite_error_median_max", 0, 10, share);
    plan.targets.composite_error_p90_max = t->number("composite_error_p90_max", 0, 10, share);
    t->finish();
  }
  r.finish();
  // seeds is at least 1 here, so the division is sound. The limit also keeps the index c *
  // plan.seeds in parse_plan from wrapping.
  if (plan.combinations() > kMaxTasks / plan.seeds) {
    throw PlanError(file + ": " + std::to_string(plan.combinations()) + " combinations of " +
                    std::to_string(plan.seeds) + " seeds make more than " +
                    std::to_string(kMaxTasks) + " tasks");
  }
  std::string why;
  std::optional<std::string> scenario_text = scenario::read_scenario_file(plan.scenario_file, why);
  if (!scenario_text) {
    throw PlanError(place_of(root, "scenario", file) + ": scenario: " + plan.scenario_file + " " +
                    why);
  }
  plan.scenario_text = std::move(*scenario_text);
  check_energy_grid(plan, place_of(root, "grid", file));
  check_quality_targets(plan, place_of(root, "targets", file));
  // Sixteen hex digits, padded with zeros, and the terminating null.
  char digest[17];
  // Covers the plan's text and the base scenario's, so an edit to either counts, even in a
  // comment. The null byte between them marks the boundary: "ab" with "c" is hashed differently
  // from "a" with "bc".
  std::snprintf(digest, sizeof digest, "%016llx",
                static_cast<unsigned long long>(
                    fnv1a(plan.scenario_text, fnv1a(text + '\0', 0xcbf29ce484222325ull))));
  plan.digest = digest;
  return plan;
}

}  // namespace

// These are the keys of [grid] and the labels in refusals, and scenario_of also reads the pin from
// them: two characters starting with V, so "V3" is pin 3. Renaming one changes all three.
const char* setting_key(Setting s) {
  switch (s) {
    case Setting::kVolume:
      return "V1";
    case Setting::kInterval:
      return "V3";
    case Setting::kThreshold:
      return "V4";
    case Setting::kBottleSetting:
      return "V5";
    case Setting::kBottleCapacity:
      return "bottle_capacity_ml";
    case Setting::kVisitInterval:
      return "visit_interval";
    case Setting::kHaltRestart:
      return "halt_restart";
    case Setting::kBatteryCapacity:
      return "battery_capacity_ah";
    case Setting::kBatteryChemistry:
      return "battery_chemistry";
    case Setting::kSolarPanel:
      return "solar_panel_w";
  }
  return "?";
}

// Three volumes and two intervals make 6; an empty grid makes 1, the base scenario as it stands.
// read_axis bounds the product as each axis is added.
uint64_t Plan::combinations() const {
  uint64_t n = 1;
  for (const Axis& a : grid) n *= a.values.size();
  return n;
}

// Turns TOML syntax errors and the reader's ScenarioError into PlanError, so callers see one kind
// for both.
Plan parse_plan(const std::string& text, const std::string& file) {
  toml::table root;
  try {
    root = toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    throw PlanError(scenario::place(file, e.source()) + ": " + std::string(e.description()));
  }
  Plan plan;
  try {
    plan = read(root, file, text);
  } catch (const ScenarioError& e) {
    throw PlanError(e.what());
  }
  // Every combination must make a scenario, before any task runs.
  for (uint64_t c = 0; c < plan.combinations(); ++c)
    scenario_of(plan, task_of(plan, c * plan.seeds));
  // Each combination has been built once by now, with its first seed, and the result dropped: with
  // 40 seeds, combination 2 is tried as task 80.
  return plan;
}

// The path is passed on as the file's name too: it heads the error messages and is what a relative
// scenario path is resolved against.
Plan read_plan(const std::string& path) {
  return parse_plan(file_text(path, kPlanMaxBytes), path);
}

}  // namespace sim::plan
