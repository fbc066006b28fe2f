// The season planner's commands: options in, the plan room's work out.
#include "plan_command.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "parse_options.h"
#include "sim/plan/emit.h"
#include "sim/plan/merge.h"
#include "sim/plan/out_dir.h"
#include "sim/plan/rounds.h"
#include "sim/plan/tasks.h"
#include "stop_signals.h"

namespace sim::cli {

namespace {

namespace fs = std::filesystem;

// Reads the whole of `text` as a decimal number, or gives nothing. std::from_chars takes neither a
// sign for an unsigned type nor leading spaces, and `ptr != end` refuses anything after the
// digits: "7" gives 7, while "-7", " 7", "7x" and a number past 64 bits give nothing.
std::optional<uint64_t> read_index(const std::string& text) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// "I" or "A-B": the tasks to run, checked against the count of `whose` tasks.
bool read_range(const std::string& text, uint64_t tasks, const std::string& whose, uint64_t& first,
                uint64_t& last, std::string& why) {
  // Splits at the first dash: "3-5" gives 3 and 5, and "3" gives 3 for both ends. "3-", "-3" and
  // "1-2-3" are refused, since one half is then empty or still holds a dash.
  const size_t dash = text.find('-');
  const auto a = read_index(text.substr(0, dash));
  const auto b = dash == std::string::npos ? a : read_index(text.substr(dash + 1));
  if (!a || !b || *b < *a) {
    why = "expected a task index I or a range A-B (A <= B)";
    return false;
  }
  // Checking the upper end is enough, as `*a <= *b` holds by now. `tasks` must not be 0, or `tasks
  // - 1` in the message would wrap around; the caller rules that out first.
  if (*b >= tasks) {
    why = "out of range: " + whose + " has " + std::to_string(tasks) + " tasks, 0.." +
          std::to_string(tasks - 1);
    return false;
  }
  // Both ends are inclusive, and they are set only on success.
  first = *a;
  last = *b;
  return true;
}

// Rounds to the nearest second before choosing the units, so 59.6 prints as "1m 00s" and never as
// "60s". From an hour on the seconds are dropped: 3725 prints as "1h 02m".
std::string span(double s) {
  const long t = static_cast<long>(s + 0.5);
  char b[32];
  if (t >= 3600) {
    std::snprintf(b, sizeof b, "%ldh %02ldm", t / 3600, t / 60 % 60);
  } else if (t >= 60) {
    std::snprintf(b, sizeof b, "%ldm %02lds", t / 60, t % 60);
  } else {
    std::snprintf(b, sizeof b, "%lds", t);
  }
  return b;
}

// Skipped runs count as finished but not towards the pace, which comes from the runs done in this
// call. With 100 in total, 40 skipped and 20 done in 60 s, a run takes 3 s and the 40 left give
// "about 2m 00s left".
std::string progress_text(const plan::PoolProgress& p) {
  const uint64_t finished = p.skipped + p.done;
  std::string s = "plan: " + std::to_string(finished) + "/" + std::to_string(p.total) +
                  " runs done, " + std::to_string(p.failed) + " failed, " + span(p.elapsed_s) +
                  " elapsed";
  // The first test avoids a division by zero; the second keeps the unsigned `p.total - finished`
  // from wrapping.
  if (p.done > 0 && finished < p.total) {
    const double left =
        p.elapsed_s / static_cast<double>(p.done) * static_cast<double>(p.total - finished);
    s += ", about " + span(left) + " left";
  }
  return s;
}

// Normalizes by text alone, so "a/../b" loses "a/.." even where "a" is a symbolic link. When the
// current directory can't be read, the path comes back as given.
std::string absolute(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// On Linux /proc/self/exe links to the running executable. Without it the bare name is used, which
// a script can run only if the name is on its PATH.
std::string this_program() {
  std::error_code ec;
  const fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("sampler-sim") : p.string();
}

// Writes the merged files; "" or the error.
std::string write_merged(const plan::MergeResult& m, const std::string& dir) {
  // Written in this order, stopping at the first error, so a failure on plan.json leaves the new
  // results.csv in place beside the older plan.json and plan.html.
  const std::pair<const char*, std::string> files[] = {
      {"results.csv", m.csv}, {"plan.json", m.plan.dump(2) + "\n"}, {"plan.html", m.html}};
  for (const auto& [name, text] : files) {
    const std::string path = (fs::path(dir) / name).string();
    const std::string error = plan::write_whole(path, text);
    if (!error.empty()) return path + ": " + error;
  }
  return "";
}

// Prints the full count but at most 20 items: 25 of them give 20 lines and "... and 5 more".
void list_tasks(std::ostream& err, const char* what, const std::vector<std::string>& items) {
  err << "sampler-sim plan-merge: " << items.size() << " " << what << ":\n";
  for (size_t i = 0; i < items.size() && i < 20; ++i) err << "  " << items[i] << '\n';
  if (items.size() > 20) err << "  ... and " << items.size() - 20 << " more\n";
}

// Merges DIR; prints what it wrote. The exit code.
int merge_into(const std::string& dir, bool allow_missing, std::ostream& out, std::ostream& err) {
  plan::MergeResult m;
  try {
    const plan::Json meta = plan::read_plan_meta(dir);
    // The merged files are written only into a folder that is this plan's alone.
    if (const std::string why = plan::check_out_dir(dir, meta["digest"].get<std::string>());
        !why.empty()) {
      // Thrown so that a refused folder takes the same way out as a plan that can't be merged: one
      // message and kExitUsage, before anything is written.
      throw plan::PlanError(why);
    }
    m = plan::merge_results(dir);
  } catch (const plan::PlanError& e) {
    err << "sampler-sim plan-merge: " << e.what() << '\n';
    return kExitUsage;
  }
  // Both lists are printed before `allow_missing` is looked at, so an incomplete merge names its
  // gaps even when it goes ahead.
  if (!m.missing.empty() || !m.failed.empty()) {
    std::vector<std::string> missing, failed;
    for (uint64_t i : m.missing) missing.push_back("task " + std::to_string(i));
    for (const auto& [i, why] : m.failed)
      failed.push_back("task " + std::to_string(i) + ": " + why);
    if (!missing.empty()) list_tasks(err, "tasks without a result", missing);
    if (!failed.empty()) list_tasks(err, "tasks failed", failed);
    if (!allow_missing) {
      err << "sampler-sim plan-merge: the plan is not complete; nothing written. Run those tasks "
             "again (sampler-sim plan PLAN --task I --out "
          << dir << "), or merge what there is with --allow-missing\n";
      // Leaves before write_merged, so merged files from an earlier call stay as they were.
      return kExitFailed;
    }
  }
  const std::string error = write_merged(m, dir);
  if (!error.empty()) {
    err << "sampler-sim plan-merge: " << error << '\n';
    return kExitFailed;
  }
  out << plan::verdict_lines(m.plan);
  // Reached with gaps only under `allow_missing`; the line puts that on `out` too, next to the
  // verdicts.
  if (!m.missing.empty() || !m.failed.empty()) out << "incomplete: see plan.html\n";
  out << "merged: " << (fs::path(dir) / "results.csv").string() << ", "
      << (fs::path(dir) / "plan.json").string() << ", " << (fs::path(dir) / "plan.html").string()
      << " (open it in a browser)\n"
      << std::flush;
  return kExitOk;
}

// The round due in DIR: its number and every task of it; nothing when none is due. Refuses
// (`code` set) when a task failed, listing them when `list_failed`, or when the results cannot
// be merged.
struct DueRound {
  uint64_t round = 0;  // from 1, as people and the round's file count them
  std::vector<uint64_t> tasks;
};
std::optional<DueRound> due_round(const std::string& dir, std::ostream& err, int& code,
                                  bool list_failed = true) {
  // The caller must look at `code` before the result, since an empty result means either a refusal
  // (`code` set) or that no round is due (`code` still kExitOk). The answer is worked out afresh
  // from the results in DIR on each call.
  code = kExitOk;
  plan::MergeResult m;
  try {
    m = plan::merge_results(dir);
  } catch (const plan::PlanError& e) {
    err << "sampler-sim plan: " << e.what() << '\n';
    code = kExitUsage;
    return std::nullopt;
  }
  // Tested before the due round, so one failed task holds back the next round even if the merge
  // names one.
  if (!m.failed.empty()) {
    code = kExitFailed;
    if (!list_failed) return std::nullopt;
    std::vector<std::string> failed;
    for (const auto& [i, why] : m.failed)
      failed.push_back("task " + std::to_string(i) + ": " + why);
    list_tasks(err, "tasks failed", failed);
    err << "sampler-sim plan: the next round waits for those tasks: run each again with --task "
           "I\n";
    return std::nullopt;
  }
  if (!m.due_round) return std::nullopt;
  // The merge counts rounds from 0: its round 0 is round 1 here.
  return DueRound{*m.due_round + 1, m.due_tasks};
}

}  // namespace

// After the options and the plan are checked, the folder is claimed for the plan's digest whatever
// the mode. Then the first mode asked for runs and returns: the round due, the scripts, the tasks,
// or else the pool followed by the merge.
int plan_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
              const Terminal& terminal) {
  CLI::App app{
      "Runs every (combination of settings, seed) of a season plan, in a local pool of processes, "
      "one task or a range of them, or writes the scripts for a cluster engine.",
      "sampler-sim plan"};
  std::string plan_file, dir, task_text, emit;
  // hardware_concurrency() may return 0 when the count is unknown; the pool still gets one
  // process.
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  plan::EmitSettings emit_settings;
  app.add_option("plan", plan_file, "the plan file (TOML)")->required();
  app.add_option("--out", dir, "the output folder: results, merged files, scripts")->required();
  auto* jobs_opt = app.add_option("--jobs", jobs,
                                  "processes at once in the local pool (default: "
                                  "the cores)")
                       ->check(CLI::Range(1u, 1024u));
  auto* task_opt = app.add_option("--task", task_text, "run task I, or tasks A-B, and stop");
  uint64_t round = 0;
  bool round_due = false;
  auto* round_opt = app.add_option("--round", round,
                                   "with --task: positions in the list of round R "
                                   "(DIR/rounds/round-R.tasks), as a Slurm array runs them");
  auto* due_opt = app.add_flag("--round-due", round_due,
                               "write the list of the round due (DIR/rounds/round-R.tasks), print "
                               "its number R, and stop; nothing when none is due");
  round_opt->needs(task_opt);
  auto* emit_opt = app.add_option("--emit", emit, "write the scripts of an engine and stop")
                       ->check(CLI::IsMember({"slurm", "parallel"}));
  app.add_option("--hosts", emit_settings.hosts, "with --emit parallel: the sshlogin file");
  app.add_option("--array-limit", emit_settings.array_limit,
                 "with --emit slurm: the most array tasks at once")
      ->check(CLI::Range(uint64_t{1}, plan::kMaxArrayIndexes));
  app.add_option("--max-array", emit_settings.max_array,
                 "with --emit slurm: the most array indexes (default 1000)")
      ->check(CLI::Range(uint64_t{1}, plan::kMaxArrayIndexes));
  // Modes that can't be combined are refused while parsing. `--jobs` matters only to the pool, so
  // giving it with another mode is an error and not silently ignored.
  task_opt->excludes(emit_opt);
  jobs_opt->excludes(task_opt);
  jobs_opt->excludes(emit_opt);
  due_opt->excludes(task_opt);
  due_opt->excludes(emit_opt);
  due_opt->excludes(jobs_opt);
  if (const auto code = parse_options(app, argc, argv, out, err, "sampler-sim plan")) return *code;
  plan::Plan p;
  try {
    p = plan::read_plan(plan_file);
  } catch (const plan::PlanError& e) {
    err << "sampler-sim plan: bad plan: " << e.what() << '\n';
    return kExitUsage;
  }
  // `*round_opt` tells whether the option was given, so an explicit `--round 0` is refused while
  // the default 0 passes. round_seeds() has one entry per round, hence the upper bound.
  if (*round_opt && (round == 0 || round > p.round_seeds().size())) {
    err << "sampler-sim plan: --round " << round << ": out of range: the plan has "
        << p.round_seeds().size() << " rounds, 1.." << p.round_seeds().size() << '\n';
    return kExitUsage;
  }
  // Comes before write_plan_meta and any result, so a refused folder gets none of them.
  std::string error = plan::claim_out_dir(dir, p.digest);
  if (!error.empty()) {
    err << "sampler-sim plan: --out: " << error << '\n';
    return kExitUsage;
  }
  error = plan::write_plan_meta(p, dir);
  if (!error.empty()) {
    err << "sampler-sim plan: --out " << dir << ": " << error << '\n';
    return kExitUsage;
  }

  // A plan with a single round counts as having none: it needs no round file, and the pool makes
  // one pass.
  const bool in_rounds = p.round_seeds().size() > 1;
  if (round_due || (emit == "slurm" && in_rounds)) {
    int code = kExitOk;
    const std::optional<DueRound> due = due_round(dir, err, code);
    if (code != kExitOk) return code;
    if (!due) {
      // With `--round-due` nothing is printed and the exit code is still kExitOk, so a script can
      // take empty output as the end of the rounds.
      if (!round_due) {
        out << "slurm: no round is due: every round ran or every combination is decided; "
               "sampler-sim plan-merge "
            << dir << " writes the verdicts\n";
      }
      return kExitOk;
    }
    error = plan::write_round_file(dir, due->round, due->tasks);
    if (!error.empty()) {
      err << "sampler-sim plan: " << plan::round_file(dir, due->round) << ": " << error << '\n';
      return kExitFailed;
    }
    // The number stands alone on `out`, so that a script can capture it.
    if (round_due) {
      out << due->round << '\n' << std::flush;
      return kExitOk;
    }
    emit_settings.in_rounds = true;
    emit_settings.round = due->round;
    emit_settings.round_task_count = due->tasks.size();
  }

  if (!emit.empty()) {
    // The paths are made absolute so they don't depend on the folder the scripts are started from.
    emit_settings.program = this_program();
    emit_settings.plan_path = absolute(plan_file);
    emit_settings.dir = absolute(dir);
    // An empty `hosts` stays empty, which is how the report below knows to name DIR/hosts.
    if (!emit_settings.hosts.empty()) emit_settings.hosts = absolute(emit_settings.hosts);
    error = emit == "slurm" ? plan::emit_slurm(p, emit_settings)
                            : plan::emit_parallel(p, emit_settings);
    if (!error.empty()) {
      err << "sampler-sim plan: " << error << '\n';
      return kExitFailed;
    }
    const fs::path d(emit_settings.dir);
    if (emit == "slurm") {
      const uint64_t n = in_rounds ? emit_settings.round_task_count : p.task_count();
      // The index count is `n` divided by the step, rounded up: 10 tasks at a step of 4 give (10 +
      // 4 - 1) / 4 = 3 indexes, the last one with 2 tasks.
      out << "slurm: " << n << " tasks"
          << (in_rounds ? " of round " + std::to_string(emit_settings.round) : std::string())
          << " as a job array of "
          << (n + plan::array_step(n, emit_settings.max_array) - 1) /
                 plan::array_step(n, emit_settings.max_array)
          << " indexes, and the merge after them"
          << (in_rounds ? "; after it, --emit slurm again writes the next round, if one is due"
                        : "")
          << '\n'
          << "submit with: " << (d / "submit-slurm.sh").string() << '\n';
    } else {
      // "At most", because a round holds only the tasks due by then, so the plan's full count is a
      // ceiling.
      out << "parallel: " << (in_rounds ? "at most " : "") << p.task_count() << " tasks"
          << (in_rounds ? " in " + std::to_string(p.round_seeds().size()) + " rounds"
                        : std::string())
          << " on the hosts of "
          << (emit_settings.hosts.empty() ? (d / "hosts").string() : emit_settings.hosts) << '\n'
          << "run with: " << (d / "run-parallel.sh").string() << '\n';
    }
    return kExitOk;
  }

  if (!task_text.empty()) {
    // The tasks: indexes of the plan, or with --round positions in that round's list.
    std::vector<uint64_t> list;
    try {
      // Reads a list that `--round-due` or `--emit slurm` wrote earlier.
      if (*round_opt) list = plan::read_round_file(dir, round, p.task_count());
    } catch (const plan::PlanError& e) {
      err << "sampler-sim plan: --round " << round << ": " << e.what() << '\n';
      return kExitUsage;
    }
    const uint64_t count = *round_opt ? list.size() : p.task_count();
    uint64_t first = 0, last = 0;
    std::string why;
    const std::string whose = *round_opt ? "round " + std::to_string(round) : "the plan";
    // `count == 0` must come first, as read_range needs at least one task; `why` is then still
    // empty, hence the separate message.
    if (count == 0 || !read_range(task_text, count, whose, first, last, why)) {
      err << "sampler-sim plan: --task " << task_text << ": "
          << (count == 0 ? "the round has no task" : why) << '\n';
      return kExitUsage;
    }
    bool all_written = true;
    for (uint64_t at = first; at <= last; ++at) {
      // If the round's list is 4, 9, 12, then `--task 1-2` runs the plan's tasks 9 and 12.
      const uint64_t i = *round_opt ? list[at] : at;
      // An error here doesn't end the range: the other tasks still run, and the exit code tells of
      // it afterwards.
      if (!plan::run_task(p, i, dir, error)) {
        err << "sampler-sim plan: task " << i << ": " << error << '\n';
        all_written = false;
        continue;
      }
      // The status is read back from the stored result. A status other than "ok" is printed but
      // doesn't change the exit code, which tells only whether run_task succeeded for each task.
      const auto r = plan::read_result(p.digest, dir, i);
      const std::string status = r ? plan::text_at(*r, "status") : "?";
      out << "task " << i << ": " << status;
      if (status != "ok") out << ": " << (r ? plan::text_at(*r, "reason") : "no result");
      out << '\n' << std::flush;
    }
    return all_written ? kExitOk : kExitFailed;
  }

  // Lives until plan_main returns, so it spans every round of the pool and the merge.
  StopOnSignals stop_on_signals;
  plan::PoolOptions options;
  options.jobs = jobs;
  options.stop = [] { return static_cast<int>(stop_signal); };
  int shown_percent = -1;
  std::string round_label;
  options.progress = [&](const plan::PoolProgress& pr) {
    std::string line = progress_text(pr);
    // Goes in right after the prefix progress_text writes, giving "plan: round 2 of 3: 5/40 runs
    // done". The lambda holds `round_label` by reference, so it sees the label of each new round.
    line.insert(std::string("plan: ").size(), round_label);
    if (terminal.err) {
      // Redraws one line in place: the return goes back to its start, and the escape sequence
      // clears what a longer line left behind.
      err << '\r' << line << "\033[K" << std::flush;
      return;
    }
    const int percent =
        static_cast<int>(100 * (pr.skipped + pr.done) / std::max<uint64_t>(1, pr.total));
    // Away from a terminal, a line is printed only when the tens digit moves or at the end: going
    // from 39 to 40 percent prints, 40 to 47 does not.
    if (percent / 10 != shown_percent / 10 || pr.skipped + pr.done == pr.total) {
      shown_percent = percent;
      err << line << '\n' << std::flush;
    }
  };
  // Round after round: each the tasks the merge of the rounds before it makes due. A plan of one
  // round runs every task at once.
  std::optional<uint64_t> ran;
  for (;;) {
    if (in_rounds) {
      int code = kExitOk;
      // A failed task or no round due: the merge below says which.
      const std::optional<DueRound> due = due_round(dir, err, code, false);
      // The results can't be merged, so the merge below would be no use; due_round has already
      // printed why.
      if (code == kExitUsage) return code;
      // The same round due again right after it ran means its tasks still lack results. Stopping
      // here avoids an endless loop, and the merge then lists them.
      if (code != kExitOk || !due || due->round == ran) break;
      options.tasks = due->tasks;
      round_label = "round " + std::to_string(due->round) + " of " +
                    std::to_string(p.round_seeds().size()) + ": ";
      shown_percent = -1;
      ran = due->round;
    }
    const int code = plan::run_pool(p, dir, options, error);
    // Ends the line being redrawn, so the next message starts on its own.
    if (terminal.err) err << '\n';
    // Must come before the test for other errors. A code of 128 or more is 128 plus the signal's
    // number by shell convention, such as 130 for SIGINT, and is passed on unchanged without
    // merging.
    if (code >= 128) {
      err << "sampler-sim plan: stopped; the same command resumes it, skipping the tasks with a "
             "result\n";
      return code;
    }
    if (code != 0) {
      err << "sampler-sim plan: " << error << '\n';
      return kExitFailed;
    }
    if (!in_rounds) break;
  }
  // Gaps aren't allowed here: if tasks failed or have no result, they are listed, nothing is
  // merged to disk and the exit code is kExitFailed.
  return merge_into(dir, false, out, err);
}

// Needs no plan file: merge_into takes the plan's digest and results from the folder itself.
int plan_merge_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{
      "Merges a plan's results: the odds of each combination of settings against the targets, "
      "in results.csv, plan.json and plan.html.",
      "sampler-sim plan-merge"};
  std::string dir;
  bool allow_missing = false;
  app.add_option("dir", dir, "the plan's output folder (--out of sampler-sim plan)")->required();
  app.add_flag("--allow-missing", allow_missing,
               "merge the results there are, stating the missing and failed tasks");
  if (const auto code = parse_options(app, argc, argv, out, err, "sampler-sim plan-merge")) {
    return *code;
  }
  return merge_into(dir, allow_missing, out, err);
}

}  // namespace sim::cli
