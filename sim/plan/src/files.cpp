// Bounded reads of regular files.
#include "sim/plan/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace sim::plan {

std::string size_text(size_t bytes) {
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::optional<std::string> read_bounded(const std::string& path, size_t max_bytes,
                                        std::string& why) {
  // Without blocking: a pipe with no writer is refused below rather than waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = "cannot be read: " + std::generic_category().message(errno);
    return std::nullopt;
  }
  struct stat st {};
  std::string text;
  why.clear();
  if (::fstat(fd, &st) != 0) {
    why = "cannot be read: " + std::generic_category().message(errno);
  } else if (S_ISDIR(st.st_mode)) {
    why = "is a folder, not a file";
  } else if (!S_ISREG(st.st_mode)) {
    why = "is not a regular file (a device, pipe or socket)";
  } else if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    why = "is larger than " + size_text(max_bytes);
  } else {
    // The size is checked on what is read too: the file may grow meanwhile.
    char buf[65536];
    while (text.size() <= max_bytes) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = "cannot be read: " + std::generic_category().message(errno);
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    if (why.empty() && text.size() > max_bytes) why = "is larger than " + size_text(max_bytes);
  }
  ::close(fd);
  if (!why.empty()) return std::nullopt;
  return text;
}

}  // namespace sim::plan
