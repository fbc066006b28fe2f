// A plan's output folder is its own: a mark names the plan (by its digest) whose results it
// holds, and a lock file serialises the commands that take a folder, so that two plans started
// into one folder at once cannot both take it. A folder holding anything a plan's commands did
// not write (a user's own results.csv, notes) is refused and left as it is.
#pragma once

#include <string>

namespace sim::plan {

constexpr const char* kPlanMarkFile = ".sampler-sim-plan";
constexpr const char* kPlanLockFile = ".sampler-sim-plan.lock";

// The names a plan's commands write into its folder, the mark and the lock aside; `results` and
// `logs` and `rounds` are folders.
bool is_plan_entry(const std::string& name);

// Takes `dir` for the plan of `digest`: makes it when missing, and marks it when it is empty.
// Returns "" or why it is refused: not a folder, holding something else, or marked for another
// plan.
std::string claim_out_dir(const std::string& dir, const std::string& digest);

// "" when `dir` is marked for the plan of `digest` and holds nothing else; else why not. The
// check before the merge writes its files there.
std::string check_out_dir(const std::string& dir, const std::string& digest);

}  // namespace sim::plan
