// One task, a child process; the pool keeps `jobs` of them going.
#include "sim/plan/tasks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "sim/plan/files.h"
#include "sim/run/simulation.h"
#include "sim/session/session.h"

namespace sim::plan {

namespace {

namespace fs = std::filesystem;

// Keeps summary.json alone: a task's result needs nothing else, and a season's logs would
// cost far more than its run.
class SummarySink final : public record::OutputSink {
 public:
  void append(record::ReportFile file, std::string_view text) override {
    if (file == record::ReportFile::kSummaryJson) summary.append(text);
  }
  void replace(record::ReportFile, uint64_t, uint64_t, std::string_view) override {}
  std::string summary;
};

// Gives the most telling reason there is: a crash first, then the first broken invariant among the
// findings, and the bare exit code when the summary names neither.
std::string failure_of(const Json& summary, int exit_code) {
  const auto crash = summary.find("crash");
  if (crash != summary.end() && crash->is_string()) return "crashed: " + crash->get<std::string>();
  const auto findings = summary.find("findings");
  if (findings != summary.end() && findings->is_array()) {
    for (const Json& f : *findings) {
      if (text_at(f, "kind") == "invariant_broken") {
        return "invariant broken: " + text_at(f, "message");
      }
    }
  }
  return "the run ended with exit code " + std::to_string(exit_code);
}

// How a task's child takes Ctrl-C and SIGTERM.
enum class Signals {
  kDefault,  // it ends, as its parent does: a task run alone
  kIgnored,  // the pool's: the pool stops it itself, so that no task it stops becomes a result
};

// In the child: runs the task and writes its result. Never returns.
[[noreturn]] void task_child(const Plan& plan, const Task& task, const std::string& path,
                             Signals signals, pid_t parent) {
  // Both cases set the action outright, since a forked child starts with whatever its parent had
  // installed.
  const auto action = signals == Signals::kIgnored ? SIG_IGN : SIG_DFL;
  signal(SIGINT, action);
  signal(SIGTERM, action);
  // Ends with its parent, however that ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that died between fork and prctl sends no death signal any more. The child then has a
  // new parent, so comparing with the pid taken before the fork catches that case.
  if (getppid() != parent) _exit(4);
  Json result;
  try {
    const scenario::Scenario sc = scenario_of(plan, task);
    SummarySink sink;
    sink.set_log_level(record::LogLevel::kLean);
    const run::RunOutput out = session::run_reported(sc, sink);
    const Json summary = Json::parse(sink.summary);
    result = out.exit_code == 0 ? outcome_of(plan, task, summary)
                                : failed_outcome(plan, task, failure_of(summary, out.exit_code));
  } catch (const std::exception& e) {
    result = failed_outcome(plan, task, std::string("the run stopped: ") + e.what());
  }
  // A run that failed also gets a result and ends with exit code 0: the code tells whether the
  // result was written, not how the run went.
  const std::string error = write_whole(path, result.dump() + "\n");
  if (!error.empty()) {
    std::fprintf(stderr, "sampler-sim: task %llu: %s: %s\n",
                 static_cast<unsigned long long>(task.index), path.c_str(), error.c_str());
    std::fflush(stderr);
    // settle_task knows this code and does not try to write a result in the child's place.
    _exit(3);
  }
  // _exit flushes no stdio buffers, so whatever the run printed would be lost without this.
  std::fflush(nullptr);
  _exit(0);
}

std::string status_text(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    return std::string("killed by ") +
           (name ? std::string("SIG") + name : "signal " + std::to_string(sig));
  }
  return "exit code " + std::to_string(WEXITSTATUS(status)) + " without a result";
}

// Returns the child's pid, or a negative value with `error` set. Only the parent comes back from
// here, as task_child never returns.
pid_t start_task(const Plan& plan, uint64_t index, const std::string& dir, Signals signals,
                 std::string& error) {
  const Task task = task_of(plan, index);
  const std::string path = result_path(dir, index);
  const pid_t parent = getpid();
  // Text still buffered at the fork would be copied into the child and printed twice, once by each
  // process.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) error = std::string("cannot start a process: ") + std::strerror(errno);
  if (pid == 0) task_child(plan, task, path, signals, parent);
  return pid;
}

// After the child of `index` ended with `status`: a result it did not write is written here,
// marked failed. Returns false when even that fails.
bool settle_task(const Plan& plan, uint64_t index, const std::string& dir, int status, bool& failed,
                 std::string& error) {
  // Exit code 0 counts only when the result reads back for this plan and this index. Otherwise the
  // code below marks the task failed, with "exit code 0 without a result".
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (auto r = read_result(plan.digest, dir, index)) {
      failed = text_at(*r, "status") != "ok";
      return true;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    error = "task " + std::to_string(index) + ": its result could not be written";
    return false;
  }
  failed = true;
  error =
      write_whole(result_path(dir, index),
                  failed_outcome(plan, task_of(plan, index), status_text(status)).dump() + "\n");
  return error.empty();
}

}  // namespace

// Index 42 gives results/task-0000042.json. The padding makes names sort by index up to seven
// digits; a longer index just makes a longer name, and even 20 digits fit the buffer.
std::string result_path(const std::string& dir, uint64_t index) {
  char name[40];
  std::snprintf(name, sizeof name, "task-%07llu.json", static_cast<unsigned long long>(index));
  return (fs::path(dir) / "results" / name).string();
}

std::optional<Json> parse_result(const std::string& digest, uint64_t index,
                                 const std::string& text) {
  // One line, ended by its newline.
  if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) {
    return std::nullopt;
  }
  // With these arguments a syntax error gives a discarded value instead of an exception.
  Json j = Json::parse(text, nullptr, false);
  // The form check stands before the task number is read, because get would throw on a value of
  // another type. The digest and the index then refuse a result of another plan or one filed under
  // the wrong name.
  if (j.is_discarded() || !result_form_error(j).empty() || text_at(j, "plan") != digest ||
      j["task"].get<uint64_t>() != index || text_at(j, "status").empty()) {
    return std::nullopt;
  }
  return j;
}

std::optional<Json> read_result(const std::string& digest, const std::string& dir, uint64_t index) {
  std::string why;
  const std::optional<std::string> text =
      read_bounded(result_path(dir, index), kResultMaxBytes, why);
  // A file that is absent, too big or unreadable all comes out as no result, so run_pool takes the
  // task up again.
  if (!text) return std::nullopt;
  return parse_result(digest, index, *text);
}

// Returns "" on success, else the system's error text. The text goes to a sibling file that is
// renamed over `path` at the end, so a reader finds the earlier content or the whole new one,
// never a part.
std::string write_whole(const std::string& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  // The pid keeps two processes that write the same path out of each other's partial file.
  const std::string tmp = path + ".partial-" + std::to_string(getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::strerror(errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal may interrupt a write before it moves a byte, which is no error. A short write is
    // none either: the loop goes on from `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string e = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    done += static_cast<size_t>(n);
  }
  // The order matters: the content must be on the disk before the rename gives it the final name,
  // or a power loss could leave that name on an incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string e = std::strerror(errno);
    ::unlink(tmp.c_str());
    return e;
  }
  return "";
}

// True means that a result is on disk, even one marked failed. False means that the process could
// not be started or waited for, or that no result could be written.
bool run_task(const Plan& plan, uint64_t index, const std::string& dir, std::string& error) {
  const pid_t pid = start_task(plan, index, dir, Signals::kDefault, error);
  if (pid < 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error = std::strerror(errno);
      return false;
    }
  }
  bool failed = false;
  return settle_task(plan, index, dir, status, failed, error);
}

// Returns 128 plus the number options.stop gave (2 gives 130), 1 when a task could not be started
// or its result not written, else 0, even if some tasks failed.
int run_pool(const Plan& plan, const std::string& dir, const PoolOptions& options,
             std::string& error) {
  const auto start = std::chrono::steady_clock::now();
  PoolProgress p;
  std::vector<uint64_t> given;
  if (!options.tasks) {
    given.resize(plan.task_count());
    for (uint64_t i = 0; i < given.size(); ++i) given[i] = i;
  }
  const std::vector<uint64_t>& tasks = options.tasks ? *options.tasks : given;
  p.total = tasks.size();
  std::vector<uint64_t> todo;
  for (uint64_t i : tasks) {
    // This makes a second call resume the first. A result marked failed is a result too, so that
    // task is not run again until its file is gone.
    if (read_result(plan.digest, dir, i)) {
      ++p.skipped;
    } else {
      todo.push_back(i);
    }
  }
  const auto report = [&] {
    p.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (options.progress) options.progress(p);
  };
  report();
  std::map<pid_t, uint64_t> running;
  size_t next = 0;
  int stopped_by = 0;
  bool broken = false;
  const unsigned jobs = std::max(1u, options.jobs);
  // After a stop or a breakdown nothing new starts, but the loop goes on until the children
  // already running have been collected.
  while ((next < todo.size() && !broken && stopped_by == 0) || !running.empty()) {
    // Before any task starts or ends is taken: a task that ends because the pool is stopped
    // leaves no result.
    if (stopped_by == 0 && options.stop && (stopped_by = options.stop()) != 0) {
      // SIGKILL, because these children ignore SIGINT and SIGTERM. One that finished just before
      // may have left its result, which the next call will find and skip.
      for (const auto& [child, index] : running) kill(child, SIGKILL);
    }
    while (running.size() < jobs && next < todo.size() && !broken && stopped_by == 0) {
      const pid_t pid = start_task(plan, todo[next], dir, Signals::kIgnored, error);
      if (pid < 0) {
        broken = true;
        break;
      }
      running[pid] = todo[next++];
    }
    int status = 0;
    // This collects any child of the process, so a pid the pool did not start can turn up; the
    // lookup below passes over it.
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid == 0 || (pid < 0 && errno == EINTR)) {
      usleep(20000);  // a poll of the children; the tasks' own times are virtual
      continue;
    }
    if (pid < 0) break;
    const auto it = running.find(pid);
    if (it == running.end()) continue;
    const uint64_t index = it->second;
    running.erase(it);
    if (stopped_by != 0) continue;  // stopped on purpose: no result, resumed later
    bool failed = false;
    if (!settle_task(plan, index, dir, status, failed, error)) {
      broken = true;
      continue;
    }
    ++p.done;
    p.failed += failed ? 1 : 0;
    report();
  }
  if (stopped_by != 0) return 128 + stopped_by;
  return broken ? 1 : 0;
}

}  // namespace sim::plan
