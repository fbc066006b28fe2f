// Merging a plan's results: the odds of each combination of settings, with their 95 % (Wilson)
// intervals, judged against the plan's targets; results.csv, plan.json and plan.html. The files
// depend only on the results, read in task order, so they are the same whatever engine ran the
// tasks and in whatever order they finished.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/plan/outcome.h"
#include "sim/plan/plan.h"
#include "sim/plan/verdict.h"

namespace sim::plan {

// What a merge needs of the plan, kept in the output folder (plan-meta.json) by every command
// that runs or schedules its tasks, so plan-merge DIR needs nothing else.
Json plan_meta(const Plan& plan);
// Writes DIR/plan-meta.json. Returns "" or the error.
std::string write_plan_meta(const Plan& plan, const std::string& dir);

// A probability: k of n, and its 95 % Wilson interval.
struct Odds {
  uint64_t k = 0, n = 0;
  double p() const { return n == 0 ? 0.0 : static_cast<double>(k) / static_cast<double>(n); }
  std::pair<double, double> interval() const;
};

struct MergeResult {
  std::vector<uint64_t> missing;                         // tasks without a result
  std::vector<std::pair<uint64_t, std::string>> failed;  // tasks whose run failed, and why
  // Rounds: how many were merged whole and judged, and the round due now (from 0; people and
  // files count rounds from 1) with its every task, when one is: the next round, or the round
  // whose gaps are `missing` and `failed`.
  uint64_t rounds_merged = 0;
  std::optional<uint64_t> due_round;
  std::vector<uint64_t> due_tasks;
  uint64_t runs = 0;  // results merged
  Json plan;          // plan.json
  std::string csv;    // results.csv
  std::string html;   // plan.html
};

// A plan's description from the text of plan-meta.json: every member present with its type,
// as many combinations as the grid makes and a task count of those times the seeds, within
// kMaxTasks. Throws PlanError naming `where`.
Json parse_plan_meta(const std::string& text, const std::string& where);
// DIR/plan-meta.json read (a regular file of at most kMetaMaxBytes) and checked. Throws
// PlanError.
Json read_plan_meta(const std::string& dir);

// The seeds of each round of a checked description: its `rounds`, or one round of every seed.
std::vector<uint64_t> rounds_of(const Json& meta);

// The tasks of round `r` (0-based) for `combinations`: seeds rounds[r - 1] .. rounds[r] - 1 of
// each, in task order. A pure function of the plan: any engine may run them anywhere.
std::vector<uint64_t> round_tasks(uint64_t seeds, const std::vector<uint64_t>& rounds, size_t r,
                                  const std::vector<uint64_t>& combinations);

// The last lines of a merge, from its plan.json: each combination's state, each undecided
// target with the seeds likely to decide it, the round due, and the runs taken against the
// same plan at its full seeds.
std::string verdict_lines(const Json& plan);

// Reads every result in `dir`. Throws PlanError when plan-meta.json is missing or unreadable.
MergeResult merge_results(const std::string& dir);
// The merge of a checked description (parse_plan_meta) with `result_of(i)`, task i's whole
// result or nothing. Round by round: a round's combinations are those with a target undecided
// after the rounds before it, judged once every task of those has a result; a round with a
// task missing or failed is the last merged.
MergeResult merge_with(const Json& meta,
                       const std::function<std::optional<Json>(uint64_t)>& result_of);

}  // namespace sim::plan
