// Merging a plan's results: the odds of each combination of settings, with their 95 % (Wilson)
// intervals, judged against the plan's targets; results.csv, plan.json and plan.html. The files
// depend only on the results, read in task order, so they are the same whatever engine ran the
// tasks and in whatever order they finished.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/plan/outcome.h"
#include "sim/plan/plan.h"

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
  Json plan;                                             // plan.json
  std::string csv;                                       // results.csv
  std::string html;                                      // plan.html
};

// Reads every result in `dir`. Throws PlanError when plan-meta.json is missing or unreadable.
MergeResult merge_results(const std::string& dir);

}  // namespace sim::plan
