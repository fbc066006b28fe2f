// Running a plan's tasks: one task in a child process of its own, so that a crash of the run
// becomes a result marked failed with its reason; a local pool of such processes; the result
// files, written whole or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/plan/outcome.h"
#include "sim/plan/plan.h"

namespace sim::plan {

// DIR/results/task-0000042.json: one line of JSON.
std::string result_path(const std::string& dir, uint64_t index);

// The task's whole result for the plan of `digest`; nothing when it is missing, half-written (a
// result file is renamed into place only once whole, so this is a file of another tool) or of
// another plan (an edited plan or scenario gives another digest).
// A result file that is no regular file of at most kResultMaxBytes, or a line without every
// member of a result's form, counts as missing too.
std::optional<Json> read_result(const std::string& digest, const std::string& dir, uint64_t index);
// The same from the file's bytes.
std::optional<Json> parse_result(const std::string& digest, uint64_t index,
                                 const std::string& text);

// Writes `text` to `path` through a file beside it renamed into place. Returns "" or the error.
std::string write_whole(const std::string& path, const std::string& text);

// Runs task `index` in a child process and writes its result over any earlier one. Returns
// true when a result was written (ok or failed), false with `error` when none could be.
bool run_task(const Plan& plan, uint64_t index, const std::string& dir, std::string& error);

struct PoolProgress {
  uint64_t total = 0;    // tasks the pool was given
  uint64_t skipped = 0;  // already with a whole result when the pool started
  uint64_t done = 0;     // results written by this pool, ok or failed
  uint64_t failed = 0;   // of those, marked failed
  double elapsed_s = 0;  // wall-clock since the pool started
};

struct PoolOptions {
  unsigned jobs = 1;
  // The tasks to run (a round's); every task of the plan when not given.
  std::optional<std::vector<uint64_t>> tasks;
  // After each task ends (and once at the start).
  std::function<void(const PoolProgress&)> progress;
  // Polled while tasks run: a signal number stops the pool (its running tasks are stopped and
  // leave no result), 0 lets it go on.
  std::function<int()> stop;
};

// Runs every task given (or of the plan) without a whole result, `jobs` at a time. Returns 0 when
// every task has a result, 1 when a result could not be written, 128 + the signal when stopped. The
// workers ignore SIGINT and SIGTERM, also when sent to the whole process group: the pool stops
// them itself, so that no task it stops is taken for a failed one. A worker ends with the pool.
int run_pool(const Plan& plan, const std::string& dir, const PoolOptions& options,
             std::string& error);

}  // namespace sim::plan
