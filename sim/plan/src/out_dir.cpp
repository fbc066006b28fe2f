// The mark and the lock of a plan's output folder.
#include "sim/plan/out_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "sim/plan/files.h"
#include "sim/plan/tasks.h"

namespace sim::plan {

namespace {

namespace fs = std::filesystem;

constexpr const char* kMarkText =
    "This folder holds the tasks and results of a plan of sampler-sim, which refuses to write "
    "another plan's here.\n";

const char* const kPlanFiles[] = {"plan-meta.json",
                                  "results.csv",
                                  "plan.json",
                                  "plan.html",
                                  "plan-tasks.sbatch",
                                  "plan-merge.sbatch",
                                  "submit-slurm.sh",
                                  "slurm-jobs",
                                  "run-parallel.sh",
                                  "parallel.joblog",
                                  "hosts"};

std::string errno_text(int e) {
  return std::generic_category().message(e);
}

// The digest in the mark; nothing when there is no mark; `why` set when there is one that
// cannot be read.
std::optional<std::string> mark_of(const fs::path& dir, std::string& why) {
  why.clear();
  const fs::path mark = dir / kPlanMarkFile;
  std::error_code ec;
  if (fs::symlink_status(mark, ec).type() == fs::file_type::not_found) return std::nullopt;
  const std::optional<std::string> text = read_bounded(mark.string(), kMarkMaxBytes, why);
  if (!text) {
    why = dir.string() + ": its mark " + kPlanMarkFile + " " + why;
    return std::nullopt;
  }
  const size_t at = text->rfind("\nplan ");
  if (at == std::string::npos || text->back() != '\n') {
    why = dir.string() + ": " + kPlanMarkFile + " is not a plan's mark";
    return std::nullopt;
  }
  return text->substr(at + 6, text->size() - at - 7);
}

// The first entry of `dir` that a plan's commands did not write, or with `marked` false any
// entry but the lock; "" when there is none.
std::string foreign_entry(const fs::path& dir, bool marked, std::string& why) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    const fs::file_status st = it->symlink_status(type_ec);
    // Gone since the folder was listed: a command's `NAME.partial-PID` renamed into place.
    if (st.type() == fs::file_type::not_found) continue;
    const bool folder = name == "results" || name == "logs" || name == "rounds";
    if (name == kPlanMarkFile || name == kPlanLockFile) continue;
    if (!marked ||
        (folder ? !fs::is_directory(st) : !fs::is_regular_file(st) || !is_plan_entry(name))) {
      return name;
    }
  }
  if (ec) why = dir.string() + ": cannot be read: " + ec.message();
  return "";
}

// Why the plan of `digest` may not write into `dir`; "" when it may. `empty_ok`: a folder with
// no mark that holds nothing (but perhaps the lock) may be taken.
std::string refusal(const fs::path& dir, const std::string& digest, bool empty_ok) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(dir, ec);
  if (st.type() == fs::file_type::not_found) return dir.string() + ": no such folder";
  if (fs::is_symlink(st)) return dir.string() + ": is a symbolic link; give the folder itself";
  if (!fs::is_directory(st)) return dir.string() + ": exists and is not a folder";
  std::string why;
  const std::optional<std::string> mark = mark_of(dir, why);
  if (!why.empty()) return why;
  if (mark && *mark != digest) {
    return dir.string() + ": holds the results of another plan (" + *mark + "; this one is " +
           digest + "): choose another --out folder";
  }
  if (!mark && !empty_ok) {
    return dir.string() + ": has no plan's mark (" + kPlanMarkFile +
           "): not the output folder of a plan";
  }
  const std::string foreign = foreign_entry(dir, mark.has_value(), why);
  if (!why.empty()) return why;
  if (!foreign.empty()) {
    return dir.string() + ": holds " + foreign +
           ", which no plan of sampler-sim wrote: choose another --out folder";
  }
  return "";
}

}  // namespace

bool is_plan_entry(const std::string& name) {
  for (const char* f : kPlanFiles) {
    const std::string file = f;
    // A file being written is `NAME.partial-PID` until it is renamed into place.
    if (name == file || name.rfind(file + ".partial-", 0) == 0) return true;
  }
  return name == "results" || name == "logs" || name == "rounds";
}

std::string claim_out_dir(const std::string& dir, const std::string& digest) {
  fs::path p = fs::path(dir).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  if (p.empty()) return "\"\": give the folder by name, such as out/creek";
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() == fs::file_type::not_found) {
    fs::create_directories(p, ec);
    if (ec) return p.string() + ": cannot make the folder: " + ec.message();
  }
  // Checked before the lock file is made, so that a foreign folder is left as it was.
  if (std::string why = refusal(p, digest, true); !why.empty()) return why;
  const std::string lock = (p / kPlanLockFile).string();
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return lock + ": cannot open: " + errno_text(errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const std::string e = lock + ": cannot lock: " + errno_text(errno);
      ::close(fd);
      return e;
    }
  }
  // Under the lock, the folder is looked at again: another command may have taken it.
  std::string why = refusal(p, digest, true);
  std::string unused;
  if (why.empty() && !mark_of(p, unused)) {
    why =
        write_whole((p / kPlanMarkFile).string(), std::string(kMarkText) + "plan " + digest + "\n");
    if (!why.empty()) why = (p / kPlanMarkFile).string() + ": " + why;
  }
  ::close(fd);  // and the lock with it
  return why;
}

std::string check_out_dir(const std::string& dir, const std::string& digest) {
  return refusal(fs::path(dir).lexically_normal(), digest, false);
}

}  // namespace sim::plan
