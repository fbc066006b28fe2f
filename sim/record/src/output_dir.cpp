// Output folders written whole, and only in place of what sampler-sim wrote itself.
#include "sim/record/output_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace sim::record {

namespace {

std::string errno_text(int e) {
  return std::generic_category().message(e);
}

// Writes and flushes one file to the disk, so that a folder renamed into place afterwards
// never holds a file cut short by a crash of the machine.
void write_file(const fs::path& p, const std::string& content) {
  const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    const int e = errno;
    throw OutputError(p.string() + ": cannot write: " + errno_text(e));
  }
  int error = 0;
  for (size_t done = 0; done < content.size() && error == 0;) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      error = errno;
    }
  }
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) throw OutputError(p.string() + ": cannot write: " + errno_text(error));
}

// Flushes a folder's entries (a new file, a rename) to the disk. Best effort: some file
// systems cannot open a folder for this.
void sync_folder(const fs::path& p) {
  const int fd = open(p.empty() ? "." : p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Why sampler-sim may not fill or replace `p`; "" when it may: `p` does not exist, is an
// empty folder, or is a folder with sampler-sim's mark that holds nothing but its reports.
std::string refusal(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (st.type() == fs::file_type::not_found) return "";
  if (ec) return "cannot look at it: " + ec.message();
  if (fs::is_symlink(st)) return "is a symbolic link; give the folder itself";
  if (!fs::is_directory(st)) return "exists and is not a folder";
  bool marked = false;
  bool reports = false;
  for (fs::directory_iterator it(p, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (!fs::is_regular_file(it->symlink_status(type_ec)) ||
        (name != kRunMarkFile && !is_report_file(name))) {
      return "holds " + name + ", which sampler-sim did not write";
    }
    (name == kRunMarkFile ? marked : reports) = true;
  }
  if (ec) return "cannot read it: " + ec.message();
  if (reports && !marked) {
    return std::string("holds reports without sampler-sim's mark (") + kRunMarkFile +
           "), so they may not be its own";
  }
  return "";
}

// Replaces `target` by `work` where the file system cannot swap two folders in one step: the
// earlier run goes to a free name first. Returns where it went.
fs::path swap_through_free_name(const fs::path& work, const fs::path& target) {
  std::string name = target.string() + ".old-XXXXXX";
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    const int e = errno;
    throw OutputError(target.string() + ": cannot replace (" + errno_text(e) + "): the run is in " +
                      work.string());
  }
  fs::path old(buf.data());
  std::error_code ec;
  fs::rename(target, old, ec);  // over the empty folder mkdtemp made
  if (ec) {
    std::error_code ignored;
    fs::remove(old, ignored);
    throw OutputError(target.string() + ": cannot replace (" + ec.message() + "): the run is in " +
                      work.string());
  }
  fs::rename(work, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::rename(old, target, ignored);  // the earlier run back in its place
    throw OutputError(target.string() + ": cannot replace (" + ec.message() + "): the run is in " +
                      work.string());
  }
  return old;
}

}  // namespace

bool is_report_file(const std::string& name) {
  return name == "console.log" || name == "events.jsonl" || name == "summary.json" ||
         name == "summary.txt" || name == "dash_traffic.log" || name == "telemetry.csv" ||
         name == "report.html" || name == "console_scenario.toml";
}

OutputDir::OutputDir(const std::string& dir) {
  fs::path p = fs::path(dir).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();  // "runs/a/" is the folder runs/a
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") {
    throw OutputError((dir.empty() ? "\"\"" : dir) +
                      ": give the folder by name, such as out/my-run");
  }
  target_ = p;
  work_ = p;
  work_ += ".partial";
  if (const std::string why = refusal(target_); !why.empty()) {
    throw OutputError(target_.string() + ": " + why + "; choose another --out folder");
  }
  if (const std::string why = refusal(work_); !why.empty()) {
    throw OutputError(work_.string() + ": " + why +
                      "; sampler-sim writes a run there first: move it away or choose another "
                      "--out folder");
  }
  std::error_code ec;
  if (target_.has_parent_path()) {
    fs::create_directories(target_.parent_path(), ec);
    if (ec) {
      throw OutputError(target_.string() + ": cannot make its parent folder " +
                        target_.parent_path().string() + ": " + ec.message());
    }
  }
  fs::remove_all(work_, ec);  // the work folder of an earlier run, checked above
  if (ec) throw OutputError(work_.string() + ": cannot remove: " + ec.message());
  if (!fs::create_directory(work_, ec)) {
    throw OutputError(work_.string() + ": cannot make the folder: " +
                      (ec ? ec.message() : std::string("it appeared meanwhile")));
  }
  write_file(work_ / kRunMarkFile, kRunMarkText);
}

void OutputDir::write(const std::map<std::string, std::string>& files) const {
  for (const auto& [name, content] : files) write_file(work_ / name, content);
  sync_folder(work_);
}

std::string OutputDir::publish() const {
  const fs::path parent = target_.parent_path();
  // DIR may have changed during the run: it is checked again.
  if (const std::string why = refusal(target_); !why.empty()) {
    throw OutputError(target_.string() + ": " + why + "; it was not replaced: the run is in " +
                      work_.string());
  }
  std::error_code ec;
  if (fs::symlink_status(target_, ec).type() == fs::file_type::not_found) {
    fs::rename(work_, target_, ec);
    if (ec) {
      throw OutputError(target_.string() + ": cannot put the run in place (" + ec.message() +
                        "): it is in " + work_.string());
    }
    sync_folder(parent);
    return "";
  }
  // Both folders exist: swapped in one step, DIR holds a whole run at every moment, and the
  // earlier one is then in the work folder's place.
  fs::path old = work_;
  if (renameat2(AT_FDCWD, work_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) {
      throw OutputError(target_.string() + ": cannot put the run in place (" + errno_text(e) +
                        "): it is in " + work_.string());
    }
    old = swap_through_free_name(work_, target_);
  }
  sync_folder(parent);
  fs::remove_all(old, ec);
  if (ec) return "the earlier run is left in " + old.string() + ": " + ec.message();
  return "";
}

}  // namespace sim::record
