// The Slurm batch scripts and the GNU parallel command line of a plan.
#include "sim/plan/emit.h"

#include <sys/stat.h>

#include <filesystem>

#include "sim/plan/tasks.h"

namespace sim::plan {

namespace {

namespace fs = std::filesystem;

// Turns a plan into scripts that a cluster or a set of hosts can run. The Slurm path writes a job
// array, a merge job and a script that submits both in order; the GNU parallel path writes one
// script that runs the tasks and then merges. Either way the scripts call the simulator's `plan
// --task` and `plan-merge` commands, and the output folder is what links the two. Each script is
// written whole, then made executable; the emitters return "" or the first error with its path,
// and scripts written before that error stay in place.
std::string write_script(const std::string& path, const std::string& text) {
  std::string error = write_whole(path, text);
  if (error.empty() && ::chmod(path.c_str(), 0755) != 0) error = "cannot make it executable";
  return error.empty() ? "" : path + ": " + error;
}

std::string join(const std::string& dir, const char* name) {
  return (fs::path(dir) / name).string();
}

}  // namespace

// Nothing is expanded inside single quotes, so the quote itself is the one character that needs
// care: it closes the string, adds an escaped quote and opens the string again. `it's` becomes
// `'it'\''s'`, and an empty text becomes `''`, which is still one argument.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Tasks per array index, rounded up so that the indexes fit in `max_array`: 2500 tasks with a
// limit of 1000 give 3499 / 1000 = 3. The result is at least 1, even without tasks, because the
// caller divides by it.
uint64_t array_step(uint64_t tasks, uint64_t max_array) {
  if (max_array == 0) max_array = 1;
  return tasks == 0 ? 1 : (tasks + max_array - 1) / max_array;
}

std::string emit_slurm(const Plan& plan, const EmitSettings& s) {
  const uint64_t tasks = plan.task_count();
  const uint64_t step = array_step(tasks, s.max_array);
  // Rounded up again so that a last, partly filled index is kept: 2500 tasks in steps of 3 need
  // 834 indexes.
  const uint64_t indexes = (tasks + step - 1) / step;
  const std::string run = shell_quote(s.program) + " plan " + shell_quote(s.plan_path);
  const std::string out = shell_quote(s.dir);
  const std::string logs = join(s.dir, "logs");
  std::error_code ec;
  // Slurm does not create the folder of an `--output` path, so it has to exist before the array
  // starts. This also creates the plan's own folder, where the scripts below go.
  fs::create_directories(logs, ec);
  // Slurm's ranges include both ends: 834 indexes with a limit of 50 give `0-833%50`, at most 50
  // running at once.
  std::string array = "0-" + std::to_string(indexes - 1);
  if (s.array_limit > 0) array += "%" + std::to_string(s.array_limit);

  // One text serves each index, since the script works out its range from SLURM_ARRAY_TASK_ID. The
  // last range can reach past the plan and is cut there: index 833 in steps of 3 starts at 2499
  // and would end at 2501, so `last` becomes 2499. `exec` makes the program's exit status that of
  // the array task, which the merge's dependency looks at.
  std::string error = write_script(
      join(s.dir, "plan-tasks.sbatch"),
      "#!/bin/bash\n"
      "# The tasks of plan \"" +
          plan.name + "\" as a job array: index I runs tasks I*" + std::to_string(step) + " to I*" +
          std::to_string(step) + "+" + std::to_string(step - 1) + " (of " + std::to_string(tasks) +
          ").\n"
          "# Each task writes its own result; a task run again overwrites only its own.\n"
          "#SBATCH --job-name=plan-tasks\n"
          "#SBATCH --array=" +
          array +
          "\n"
          "#SBATCH --ntasks=1\n"
          "#SBATCH --cpus-per-task=1\n"
          "#SBATCH --output=" +
          logs +
          "/tasks-%A_%a.out\n"
          "set -eu\n"
          "first=$((SLURM_ARRAY_TASK_ID * " +
          std::to_string(step) +
          "))\n"
          "last=$((first + " +
          std::to_string(step - 1) +
          "))\n"
          "if [ \"$last\" -ge " +
          std::to_string(tasks) + " ]; then last=" + std::to_string(tasks - 1) +
          "; fi\n"
          "exec " +
          run + " --task \"$first-$last\" --out " + out + "\n");
  if (!error.empty()) return error;
  error = write_script(join(s.dir, "plan-merge.sbatch"),
                       "#!/bin/bash\n"
                       "# Merges the results of plan \"" +
                           plan.name +
                           "\" once every task ran.\n"
                           "#SBATCH --job-name=plan-merge\n"
                           "#SBATCH --ntasks=1\n"
                           "#SBATCH --output=" +
                           logs +
                           "/merge-%j.out\n"
                           "exec " +
                           shell_quote(s.program) + " plan-merge " + out + "\n");
  if (!error.empty()) return error;
  // `--parsable` prints the job id, with `;cluster` after it on some setups; `%%;*` cuts that off,
  // as the dependency needs the bare id. `set -e` ends the script when the first sbatch fails, so
  // no merge is submitted with an empty dependency.
  return write_script(
      join(s.dir, "submit-slurm.sh"),
      "#!/bin/bash\n"
      "# Submits the job array of plan \"" +
          plan.name +
          "\" and its merge, which runs once every\n"
          "# array task succeeded.\n"
          "set -euo pipefail\n"
          "tasks=$(sbatch --parsable " +
          shell_quote(join(s.dir, "plan-tasks.sbatch")) +
          ")\n"
          "tasks=${tasks%%;*}\n"
          "merge=$(sbatch --parsable --dependency=afterok:$tasks --kill-on-invalid-dep=yes " +
          shell_quote(join(s.dir, "plan-merge.sbatch")) +
          ")\n"
          "merge=${merge%%;*}\n"
          "echo \"tasks: job $tasks; merge: job $merge\"\n"
          "echo \"If any array task fails, Slurm cancels the merge (DependencyNeverSatisfied): "
          "read "
          "the logs in " +
          logs + ", then run: " + shell_quote(s.program) + " plan-merge " + out +
          " to list the missing and failed tasks, and run each again with: " + run +
          " --task I --out " + out +
          "\"\n"
          "echo \"$tasks $merge\" > " +
          shell_quote(join(s.dir, "slurm-jobs")) + "\n");
}

// A hosts file named in the settings is used as it is. Otherwise `hosts` in the plan's folder is
// created when absent and kept when present, so that edits to it survive another call.
std::string emit_parallel(const Plan& plan, const EmitSettings& s) {
  std::string hosts = s.hosts;
  if (hosts.empty()) {
    hosts = join(s.dir, "hosts");
    if (!fs::exists(hosts)) {
      const std::string error = write_whole(
          hosts,
          "# One sshlogin a line (user@host, or 4/host for 4 jobs there); ':' is this host.\n:\n");
      if (!error.empty()) return hosts + ": " + error;
    }
  }
  const uint64_t tasks = plan.task_count();
  // `-e` is left out on purpose of the `set` line: a failed task must not end the script before
  // the merge, which reports the failures. The joblog is what `--resume-failed` reads on a later
  // run, so deleting it makes parallel start from the first task.
  return write_script(
      join(s.dir, "run-parallel.sh"),
      "#!/bin/bash\n"
      "# Runs the " +
          std::to_string(tasks) + " tasks of plan \"" + plan.name +
          "\" with GNU parallel on the hosts of the sshlogin file,\n"
          "# then merges their results. Every host must see the program, the plan and this folder\n"
          "# at the same paths. Run again after a failure: tasks with a result are skipped.\n"
          "set -uo pipefail\n"
          "seq 0 " +
          std::to_string(tasks - 1) + " | parallel --will-cite --sshloginfile " +
          shell_quote(hosts) + " --joblog " + shell_quote(join(s.dir, "parallel.joblog")) +
          " --resume-failed --retries 2 " + shell_quote(s.program) + " plan " +
          shell_quote(s.plan_path) + " --task {} --out " + shell_quote(s.dir) +
          "\n"
          "status=$?\n"
          "if [ \"$status\" -ne 0 ]; then\n"
          "  echo \"run-parallel: $status tasks failed; the merge lists them\" >&2\n"
          "fi\n"
          "exec " +
          shell_quote(s.program) + " plan-merge " + shell_quote(s.dir) + "\n");
}

}  // namespace sim::plan
