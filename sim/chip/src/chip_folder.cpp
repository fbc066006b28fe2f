// A folder is made under a name the sweep does not look at, locked, and only then given its
// name: the sweep can never take a folder being made for one whose run is gone. The names are
// apart from those of simulators that lock no folder, whose folders the sweep never takes.
#include "chip_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "sim/chip/chip_firmware.h"

namespace fs = std::filesystem;

namespace sim::chip {

namespace {

constexpr const char* kPrefix = "sampler-chip-link-";
constexpr const char* kMakingPrefix = ".sampler-chip-link-making-";

fs::path temp_folder() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

std::string error_text(int e) {
  return std::generic_category().message(e);
}

// A name as ChipFolder gives it: the prefix and mkdtemp's six letters or digits, no more.
bool is_folder_name(const std::string& name) {
  const size_t n = std::strlen(kPrefix);
  if (name.size() != n + 6 || name.compare(0, n, kPrefix) != 0) return false;
  for (size_t i = n; i < name.size(); ++i) {
    if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) return false;
  }
  return true;
}

// The folder holds the link's request pipe, as every emulator folder does from its first
// moments; or nothing at all, for one whose run was killed before it made the pipe.
bool looks_like_ours(const fs::path& p) {
  struct stat st {};
  if (lstat((p / "link.req").c_str(), &st) == 0) return S_ISFIFO(st.st_mode);
  std::error_code ec;
  return fs::is_empty(p, ec) && !ec;
}

}  // namespace

ChipFolder::ChipFolder() {
  const fs::path temp = temp_folder();
  for (int attempt = 0; path_.empty(); ++attempt) {
    std::string making = (temp / (std::string(kMakingPrefix) + "XXXXXX")).string();
    if (mkdtemp(making.data()) == nullptr) {
      const int e = errno;
      throw ChipStopped("cannot make the emulator's folder in " + temp.string() + ": " +
                        error_text(e));
    }
    const std::string named = (temp / (kPrefix + making.substr(making.size() - 6))).string();
    lock_ = ::open(making.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = 0;
    if (lock_ < 0 || flock(lock_, LOCK_EX | LOCK_NB) != 0 ||
        renameat2(AT_FDCWD, making.c_str(), AT_FDCWD, named.c_str(), RENAME_NOREPLACE) != 0) {
      e = errno;
    }
    if (e == 0) {
      path_ = named;
      break;
    }
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
    std::error_code ignored;
    fs::remove(making, ignored);
    // The name taken by a folder whose own making name was this one: another draw.
    if (e != EEXIST || attempt >= 8) {
      throw ChipStopped("cannot make the emulator's folder " + named + ": " + error_text(e));
    }
  }
}

ChipFolder::~ChipFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  if (lock_ >= 0) ::close(lock_);
}

int remove_stale_chip_folders() {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(temp_folder(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path p = it->path();
    if (!is_folder_name(p.filename().string())) continue;
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        !looks_like_ours(p)) {
      continue;
    }
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Held while its run lives; free once that process is gone, however it went.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      if (fs::remove_all(p, ignored) > 0) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace sim::chip
