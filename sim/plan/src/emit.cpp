// The Slurm batch scripts and the GNU parallel command line of a plan.
#include "sim/plan/emit.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "sim/plan/tasks.h"

namespace sim::plan {

namespace {

namespace fs = std::filesystem;

// The text goes in by write_whole before the chmod, so when only the chmod fails the new script is
// already in place, without its execute bits, and the error still comes back. The path is put in
// front of whichever step failed.
std::string write_script(const std::string& path, const std::string& text) {
  std::string error = write_whole(path, text);
  if (error.empty() && ::chmod(path.c_str(), 0755) != 0) error = "cannot make it executable";
  return error.empty() ? "" : path + ": " + error;
}

std::string join(const std::string& dir, const char* name) {
  return (fs::path(dir) / name).string();
}

// Every value a script is written with goes through shell_quote; a control character is the
// one thing no quoting keeps within its line (of a comment, say), so it is refused.
std::string unfit_value(const Plan& plan, const EmitSettings& s) {
  // Each label is what the user reads in the refusal: option names for values taken from the
  // command line, words for the rest. A new string setting that ends up in a script has to be
  // added here, since the emitters rely on this check alone for control characters.
  const std::pair<const char*, const std::string*> values[] = {{"the plan's name", &plan.name},
                                                               {"the program", &s.program},
                                                               {"the plan's path", &s.plan_path},
                                                               {"--out", &s.dir},
                                                               {"--hosts", &s.hosts}};
  for (const auto& [what, text] : values) {
    // Read as unsigned char because a plain char may be signed: the bytes of a UTF-8 letter such
    // as é would then be negative, compare below 0x20 and be refused as control characters.
    for (unsigned char c : *text) {
      if (c < 0x20 || c == 0x7f) {
        return std::string(what) + " holds a control character, which a script cannot carry";
      }
    }
  }
  if (s.max_array < 1 || s.max_array > kMaxArrayIndexes) {
    return "--max-array must be 1.." + std::to_string(kMaxArrayIndexes);
  }
  // 0 passes, as it stands for no limit; emit_slurm then leaves the %N off the array.
  if (s.array_limit > kMaxArrayIndexes) {
    return "--array-limit must be 1.." + std::to_string(kMaxArrayIndexes);
  }
  return "";
}

// `path` as Slurm reads a file name of --output, where %x is its own: % doubled. (A backslash
// there turns every %x off, so a folder holding one is refused.)
std::string slurm_file_name(const std::string& path) {
  // A folder /data/50%x becomes /data/50%%x. Only the folder may pass through here: the %A, %a and
  // %j that submit-slurm.sh appends must stay single to be expanded.
  std::string out;
  for (char c : path) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

std::string number(uint64_t v) {
  return std::to_string(v);
}

}  // namespace

// Nothing is special to the shell inside single quotes except the closing quote itself, so each
// one in the text closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. Empty text gives '', which is still one word, so the arguments after it keep their
// places.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Division rounded up: 2500 tasks with at most 1000 indexes give (2500 + 999) / 1000 = 3 tasks an
// index. The result is at least 1 even for no tasks, so a caller can divide by it.
uint64_t array_step(uint64_t tasks, uint64_t max_array) {
  if (max_array == 0) max_array = 1;
  return tasks == 0 ? 1 : (tasks + max_array - 1) / max_array;
}

// All refusals come before the first write, so unfit settings leave the folder untouched. The
// scripts are then written in turn up to the first error, submit-slurm.sh last because it names
// the other two.
std::string emit_slurm(const Plan& plan, const EmitSettings& s) {
  if (std::string why = unfit_value(plan, s); !why.empty()) return why;
  if (s.dir.find('\\') != std::string::npos) {
    return "--out holds a backslash, which Slurm reads in a log's file name as its own: choose "
           "a folder without one";
  }
  // With no task, indexes would be 0 below and indexes - 1 would wrap around to a huge unsigned
  // number in the array range.
  if (s.in_rounds && s.round_task_count == 0) return "the round has no task";
  const uint64_t tasks = s.in_rounds ? s.round_task_count : plan.task_count();
  const uint64_t step = array_step(tasks, s.max_array);
  // In rounds, an index takes its tasks by their position in the round's list.
  const std::string what = s.in_rounds ? "The tasks of round " + number(s.round) : "The tasks";
  const std::string which = s.in_rounds ? " --round " + number(s.round) : "";
  // Rounded up again, so the last index may hold fewer tasks than step: 2500 tasks in steps of 3
  // take 834 indexes, and the array is 0-833.
  const uint64_t indexes = (tasks + step - 1) / step;
  const std::string run = shell_quote(s.program) + " plan " + shell_quote(s.plan_path);
  const std::string out = shell_quote(s.dir);
  // Made here because submit-slurm.sh points the output of both jobs into it.
  const std::string logs = join(s.dir, "logs");
  std::error_code ec;
  fs::create_directories(logs, ec);
  std::string array = "0-" + number(indexes - 1);
  // Slurm's own syntax for a cap on running array tasks: 0-833%20 runs at most 20 at once.
  if (s.array_limit > 0) array += "%" + number(s.array_limit);

  // The range is worked out on the node from the array index, both ends included, and cut at the
  // last task: index 833 with step 3 starts at 2499, and its end of 2501 is brought back to 2499.
  // With --round these are positions in the round's list, not task indexes. The exec makes the
  // program's exit status the array task's own, which the merge's dependency looks at.
  std::string error = write_script(
      join(s.dir, "plan-tasks.sbatch"),
      "#!/bin/bash\n"
      "# " +
          what + " of plan " + shell_quote(plan.name) + " as a job array: index I runs tasks I*" +
          number(step) + " to I*" + number(step) + "+" + number(step - 1) + " (of " +
          number(tasks) + ")" +
          (s.in_rounds ? ",\n# by their position in rounds/round-" + number(s.round) + ".tasks"
                       : "") +
          ".\n"
          "# Each task writes its own result; a task run again overwrites only its own.\n"
          "# Submit it with submit-slurm.sh beside it, which names its logs.\n"
          "#SBATCH --job-name=plan-tasks\n"
          "#SBATCH --array=" +
          array +
          "\n"
          "#SBATCH --ntasks=1\n"
          "#SBATCH --cpus-per-task=1\n"
          "set -eu\n"
          "first=$((SLURM_ARRAY_TASK_ID * " +
          number(step) +
          "))\n"
          "last=$((first + " +
          number(step - 1) +
          "))\n"
          "if [ \"$last\" -ge " +
          number(tasks) + " ]; then last=" + number(tasks - 1) +
          "; fi\n"
          "exec " +
          run + which + " --task \"$first-$last\" --out " + out + "\n");
  if (!error.empty()) return error;
  // Like the job array's script, this one sets no --output: sbatch reads #SBATCH lines itself, not
  // through the shell, so the log path goes on the command line in submit-slurm.sh, where
  // shell_quote holds.
  error = write_script(join(s.dir, "plan-merge.sbatch"),
                       "#!/bin/bash\n"
                       "# Merges the results of plan " +
                           shell_quote(plan.name) +
                           " once every task ran.\n"
                           "#SBATCH --job-name=plan-merge\n"
                           "#SBATCH --ntasks=1\n"
                           "exec " +
                           shell_quote(s.program) + " plan-merge " + out + "\n");
  if (!error.empty()) return error;
  // The program, plan and folder in these commands are already quoted, and the whole text is
  // quoted once more for echo. The shell takes off only the outer layer, so the commands are
  // printed with their own quotes and can be pasted.
  const std::string advice =
      "If any array task fails, Slurm cancels the merge (DependencyNeverSatisfied): read the "
      "logs in " +
      logs + ", then run: " + shell_quote(s.program) + " plan-merge " + out +
      " to list the missing and failed tasks, and run each again with: " + run +
      " --task I --out " + out;
  // With --parsable, sbatch prints the job id, followed by a semicolon and the cluster's name on
  // some setups; ${tasks%%;*} cuts 1234;east to 1234, as a dependency needs. Under set -e a
  // refused first sbatch ends the script before the merge is submitted. afterok on the array's id
  // waits for every index to exit with 0, and --kill-on-invalid-dep removes a merge that can no
  // longer start. The ids are saved to slurm-jobs only once both jobs are in.
  return write_script(join(s.dir, "submit-slurm.sh"),
                      "#!/bin/bash\n"
                      "# Submits the job array of plan " +
                          shell_quote(plan.name) +
                          " and its merge, which runs once every\n"
                          "# array task succeeded.\n"
                          "set -euo pipefail\n"
                          "tasks=$(sbatch --parsable --output=" +
                          shell_quote(slurm_file_name(logs) + "/tasks-%A_%a.out") + " " +
                          shell_quote(join(s.dir, "plan-tasks.sbatch")) +
                          ")\n"
                          "tasks=${tasks%%;*}\n"
                          "merge=$(sbatch --parsable --output=" +
                          shell_quote(slurm_file_name(logs) + "/merge-%j.out") +
                          " --dependency=afterok:$tasks --kill-on-invalid-dep=yes " +
                          shell_quote(join(s.dir, "plan-merge.sbatch")) +
                          ")\n"
                          "merge=${merge%%;*}\n"
                          "echo \"tasks: job $tasks; merge: job $merge\"\n"
                          "echo " +
                          shell_quote(advice) +
                          "\n"
                          "echo \"$tasks $merge\" > " +
                          shell_quote(join(s.dir, "slurm-jobs")) + "\n");
}

namespace {

// GNU parallel round after round: each round's list from --round-due, until none is due; a
// round that does not complete stops the loop, and the merge lists its gaps.
std::string rounds_script(const Plan& plan, const EmitSettings& s, const std::string& hosts) {
  // The loop remembers the last round it ran: if --round-due names 2 again right after round 2,
  // that round made no progress, and without the check the script would repeat it forever. There
  // is no set -e, so a failure leaves the loop through break and the merge still runs.
  const std::string run = shell_quote(s.program) + " plan " + shell_quote(s.plan_path);
  // Quoted without the file name, so that "$round" can follow in double quotes and expand; the
  // shell joins the pieces into one word. Each round has its own joblog because --resume-failed
  // recognises jobs by their sequence number: in a shared log, the first jobs of round 2 would
  // pass for those of round 1 and be skipped.
  const std::string rounds = shell_quote(join(s.dir, "rounds"));
  return "#!/bin/bash\n"
         "# Runs plan " +
         shell_quote(plan.name) +
         " in rounds with GNU parallel on the hosts of the sshlogin file: each\n"
         "# round the tasks of the combinations with a target still undecided, then merges.\n"
         "# Every host must see the program, the plan and this folder at the same paths. Run\n"
         "# again after a failure: tasks with a result are skipped.\n"
         "set -uo pipefail\n"
         "last=\n"
         "while :; do\n"
         "  round=$(" +
         run + " --round-due --out " + shell_quote(s.dir) +
         ") || break\n"
         "  [ -n \"$round\" ] || break\n"
         "  if [ \"$round\" = \"$last\" ]; then\n"
         "    echo \"run-parallel: round $round did not complete; the merge lists its gaps\" >&2\n"
         "    break\n"
         "  fi\n"
         "  last=$round\n"
         "  parallel --will-cite --sshloginfile " +
         shell_quote(hosts) + " --joblog " + rounds +
         "/parallel-\"$round\".joblog --resume-failed --retries 2 -q " + run + " --task {} --out " +
         shell_quote(s.dir) + " <" + rounds +
         "/round-\"$round\".tasks\n"
         "  status=$?\n"
         "  if [ \"$status\" -ne 0 ]; then\n"
         "    echo \"run-parallel: $status tasks of round $round failed; the merge lists them\" "
         ">&2\n"
         "    break\n"
         "  fi\n"
         "done\n"
         "exec " +
         shell_quote(s.program) + " plan-merge " + shell_quote(s.dir) + "\n";
}

}  // namespace

std::string emit_parallel(const Plan& plan, const EmitSettings& s) {
  if (std::string why = unfit_value(plan, s); !why.empty()) return why;
  std::string hosts = s.hosts;
  // Only the default file is created, and only when absent, so a host list edited by the user
  // survives another emit. A path given by --hosts is used as it is, without a check that it
  // exists.
  if (hosts.empty()) {
    hosts = join(s.dir, "hosts");
    if (!fs::exists(hosts)) {
      const std::string error = write_whole(
          hosts,
          "# One sshlogin a line (user@host, or 4/host for 4 jobs there); ':' is this host.\n:\n");
      if (!error.empty()) return hosts + ": " + error;
    }
  }
  // A plan without rounds counts as one round of all its seeds, so it takes the single pass below
  // and needs no round lists.
  if (plan.round_seeds().size() > 1) {
    return write_script(join(s.dir, "run-parallel.sh"), rounds_script(plan, s, hosts));
  }
  // seq lists the tasks from 0, so 12 tasks are 0 to 11, in the same order on each run; the joblog
  // depends on that, as it matches jobs by position. A failure is only reported, and the merge
  // runs regardless, its exit status becoming the script's through exec.
  const uint64_t tasks = plan.task_count();
  // GNU parallel joins a command's words and hands them to a shell (on each host): -q quotes
  // each word for it, so that the command runs as its words are here.
  return write_script(
      join(s.dir, "run-parallel.sh"),
      "#!/bin/bash\n"
      "# Runs the " +
          number(tasks) + " tasks of plan " + shell_quote(plan.name) +
          " with GNU parallel on the hosts of the sshlogin\n"
          "# file, then merges their results. Every host must see the program, the plan and this\n"
          "# folder at the same paths. Run again after a failure: tasks with a result are "
          "skipped.\n"
          "set -uo pipefail\n"
          "seq 0 " +
          number(tasks - 1) + " | parallel --will-cite --sshloginfile " + shell_quote(hosts) +
          " --joblog " + shell_quote(join(s.dir, "parallel.joblog")) +
          " --resume-failed --retries 2 -q " + shell_quote(s.program) + " plan " +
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
