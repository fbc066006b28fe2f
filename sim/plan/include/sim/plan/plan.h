// A season plan: a base scenario, a grid of the settings a field team chooses before a season,
// a number of seeds and the targets the team wants. Each (combination of settings, seed) is one
// task, numbered so that a task is a pure function of the plan and its index: any engine can run
// any task anywhere and the merged results are the same.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/scenario/scenario.h"

namespace sim::plan {

// TimeUs (microseconds) is the simulation clock's.

// The most tasks (combinations times seeds) a plan may make.
constexpr uint64_t kMaxTasks = 10000000;
// The most rounds a plan may run in.
constexpr uint64_t kMaxRounds = 100;

// A plan that cannot be read: "plan.toml:4:9: grid.V4: ...". Nothing runs.
class PlanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The settings a grid can vary, in the order the grid's combinations count them (the last
// varies fastest).
enum class Setting {
  kVolume,          // V1, mL a sample
  kInterval,        // V3, minutes between samples
  kThreshold,       // V4, depth threshold in whole cm
  kBottleSetting,   // V5, the bottle size the firmware counts against, mL
  kBottleCapacity,  // the real bottle, mL
  kVisitInterval,   // a technician swaps the bottle and restarts the device this often
  kHaltRestart,     // the device OS restarts a halted device this long after the halt
  // The battery and its panel (grid_energy.cpp): any of them models the battery.
  kBatteryCapacity,   // Ah
  kBatteryChemistry,  // 0 lead-acid, 1 LiFePO4 (its text the scenario's name)
  kSolarPanel,        // W, 0: none
};
constexpr Setting kSettings[] = {Setting::kVolume,           Setting::kInterval,
                                 Setting::kThreshold,        Setting::kBottleSetting,
                                 Setting::kBottleCapacity,   Setting::kVisitInterval,
                                 Setting::kHaltRestart,      Setting::kBatteryCapacity,
                                 Setting::kBatteryChemistry, Setting::kSolarPanel};

// The key in the plan's [grid] and the column of results.csv: "V1", ..., "visit_interval".
const char* setting_key(Setting s);

struct Axis {
  Setting setting;
  std::vector<double> values;      // visit_interval, halt_restart in microseconds; 0: none
  std::vector<std::string> texts;  // as results and the report show them ("14d", "250")
};

// The targets, each a probability in 0..1 but for the delay; unset ones are not judged.
struct Targets {
  std::optional<double> storms_sampled_min;            // a storm gets at least one sample
  std::optional<double> bottle_full_before_visit_max;  // the bottle is full before a visit
  std::optional<double> halt_max;                      // a run halts in error at least once
  std::optional<double> near_miss_max;  // a run has a phase within 5 % of its time limit
  // The 90th percentile of the delay from the rise to the first sample, over the storms
  // sampled, in seconds (a permit's first sample within 30 minutes, say).
  std::optional<double> first_sample_delay_p90_max_s;
  // The device browns out in a period between visits (or before the season's end).
  std::optional<double> brown_out_before_visit_max;
  // The mean over the runs of each run's data a month (30 days), in bytes, by its 95 % interval.
  std::optional<double> data_month_max_bytes;
  // Of the qualifying storms (the [permit]'s dry time before them), the share sampled
  // representatively: every rule of the permit met and the composite within its error of the
  // event mean.
  std::optional<double> representative_min;
  // The composite's error against the event mean (its size, a share of the mean) over the
  // qualifying storms with a composite: the median and the 90th percentile.
  std::optional<double> composite_error_median_max;
  std::optional<double> composite_error_p90_max;
};

struct Plan {
  std::string file;  // as given
  std::string name;
  std::string scenario_file;  // the base scenario, relative to the plan's folder when not absolute
  std::string scenario_text;  // its bytes as read with the plan: what every task runs
  uint64_t seeds = 0;
  uint64_t first_seed = 1;
  // The seeds of each combination after each round, rising to `seeds`: round r runs seeds
  // rounds[r - 1] .. rounds[r] - 1 (from 0 for the first) of the combinations with a target
  // still undecided after the rounds before it. One round of every seed when not given.
  std::vector<uint64_t> rounds;
  TimeUs season_us = 0;
  std::vector<Axis> grid;  // the settings given, in kSettings order
  Targets targets;
  // Tells results of this plan from those of an edited one: the plan's and the base
  // scenario's bytes, hashed.
  std::string digest;

  // A plan read by read_plan or parse_plan makes at most kMaxTasks tasks.
  uint64_t combinations() const;
  uint64_t task_count() const { return combinations() * seeds; }
  // `rounds`, or one round of every seed.
  std::vector<uint64_t> round_seeds() const {
    return rounds.empty() ? std::vector<uint64_t>{seeds} : rounds;
  }
};

// Reads and checks a plan file and the base scenario it names (read strictly, as
// sampler-sim --scenario reads it). Throws PlanError.
Plan read_plan(const std::string& path);
// The same from text; `file` stands for the file in messages and anchors the scenario's path.
Plan parse_plan(const std::string& text, const std::string& file);

// One value of each axis of the grid.
struct Choice {
  Setting setting;
  double value;
  std::string text;
};

struct Task {
  uint64_t index = 0;
  uint64_t combination = 0;
  uint64_t seed = 0;
  std::vector<Choice> choices;  // in the grid's order
};

// Task `index` < task_count(): combination index / seeds, seed first_seed + index % seeds.
Task task_of(const Plan& plan, uint64_t index);
// The settings of combination `c`.
std::vector<Choice> combination_of(const Plan& plan, uint64_t c);

// The scenario a task runs: the base scenario for the season with the task's seed; the
// operator writes V1, V3, V4 and V5 of the grid at power-on (held until the device's first
// login, as a dashboard's writes made before it), in place of the scenario's own writes of
// those pins; the bottle is the grid's; at each visit the
// technician swaps the bottle and restarts the device, and the operator writes the interval,
// threshold and bottle size again (a restart brings back only the volume). The base's
// expectations are dropped: they were written for its own settings. Throws PlanError.
scenario::Scenario scenario_of(const Plan& plan, const Task& task);

// The visits of a season: multiples of the interval before its end; none for 0.
std::vector<TimeUs> visit_times(TimeUs interval_us, TimeUs season_us);

}  // namespace sim::plan
