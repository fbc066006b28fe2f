// The task list of a plan's round, kept in its output folder for the engines that run a round's
// tasks by their position in it (a Slurm job array). The list is a pure function of the plan and
// the results of the rounds before it (see round_tasks), so writing it again gives the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::plan {

// DIR/rounds/round-R.tasks (R from 1): one task index a line, in task order.
std::string round_file(const std::string& dir, uint64_t round);

// Writes the list of round `round`. Returns "" or the error.
std::string write_round_file(const std::string& dir, uint64_t round,
                             const std::vector<uint64_t>& tasks);

// The list of round `round`, checked: a regular file within its bound, each line a task index
// below `task_count`, rising. Throws PlanError naming the file.
std::vector<uint64_t> read_round_file(const std::string& dir, uint64_t round, uint64_t task_count);

}  // namespace sim::plan
