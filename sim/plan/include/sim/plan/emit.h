// Scripts that hand a plan's tasks to a cluster engine, which does the scheduling, retries and
// placement; the tasks never coordinate with each other.
#pragma once

#include <cstdint>
#include <string>

#include "sim/plan/plan.h"

namespace sim::plan {

// The most array indexes Slurm takes (its MaxArraySize is at most 4000001).
constexpr uint64_t kMaxArrayIndexes = 4000000;

// What the scripts are written with; each value is quoted for the shell that reads it. A value
// holding a control character, or a number out of its range, is refused.
struct EmitSettings {
  std::string program;        // sampler-sim, as an absolute path the nodes can run
  std::string plan_path;      // the plan file, absolute
  std::string dir;            // the output folder, absolute, on storage every node shares
  uint64_t max_array = 1000;  // Slurm: the most array indexes (its MaxArraySize is 1001 by default)
  uint64_t array_limit = 0;   // Slurm: the most array tasks at once (%N); 0: the engine's choice
  std::string hosts;          // GNU parallel: the --sshloginfile; "" writes DIR/hosts with ':'
  // Slurm, a plan in rounds: the round the job array runs and its count of tasks, which the
  // array's indexes take by their position in the round's list (DIR/rounds/round-R.tasks).
  bool in_rounds = false;
  uint64_t round = 0;
  uint64_t round_task_count = 0;
};

// The tasks each Slurm array index runs: the fewest that keep the indexes within max_array.
uint64_t array_step(uint64_t tasks, uint64_t max_array);

// Writes DIR/plan-tasks.sbatch (the job array), DIR/plan-merge.sbatch (the merge) and
// DIR/submit-slurm.sh (submits both, the merge after every array task succeeded). Returns "" or
// the error.
std::string emit_slurm(const Plan& plan, const EmitSettings& s);

// Writes DIR/run-parallel.sh: GNU parallel runs every task on the hosts of the sshlogin file,
// then the merge; for a plan in rounds, round after round, each the tasks `--round-due` lists,
// until none is due. Returns "" or the error.
std::string emit_parallel(const Plan& plan, const EmitSettings& s);

// `text` quoted for a POSIX shell: a single word, read as it is (every value in the scripts).
std::string shell_quote(const std::string& text);

}  // namespace sim::plan
