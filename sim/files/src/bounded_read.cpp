// Bounded reads of regular files.
#include "sim/files/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace sim::files {

namespace {

// Reads a whole file into memory through one descriptor, or says why it was refused. After a
// successful open, the checks record their outcome instead of returning, so that they all meet at
// the one close.
Reading refused(Refusal r, std::string why) {
  Reading out;
  out.refusal = r;
  out.why = std::move(why);
  return out;
}

Reading unreadable() {
  // Copied first, as building the message may change errno.
  const int e = errno;
  Reading out =
      refused(Refusal::kUnreadable, "cannot be read: " + std::generic_category().message(e));
  out.error = e;
  return out;
}

}  // namespace

std::string size_text(size_t bytes) {
  // Only whole multiples are shown in MiB: 1048576 gives "1 MiB", 1572864 gives "1572864 bytes".
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

Reading read_bounded(const std::string& path, size_t max_bytes) {
  // Without blocking: a pipe with no writer is refused below rather than waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return unreadable();
  struct stat st {};
  Reading out;
  std::string text;
  if (::fstat(fd, &st) != 0) {
    out = unreadable();
  } else if (S_ISDIR(st.st_mode)) {
    out = refused(Refusal::kFolder, "is a folder, not a file");
  } else if (!S_ISREG(st.st_mode)) {
    out = refused(Refusal::kNotRegular, "is not a regular file (a device, pipe or socket)");
  } else if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    out = refused(Refusal::kTooLarge, "is larger than " + size_text(max_bytes));
  } else {
    // The size is checked on what is read too: the file may grow meanwhile.
    char buf[65536];
    // Running on at exactly max_bytes lets one more read tell a file that ends there from a longer
    // one; text passes the bound by at most one buffer.
    while (text.size() <= max_bytes) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      // An interrupted read took no bytes, so it is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out = unreadable();
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    if (out.refusal == Refusal::kNone && text.size() > max_bytes) {
      out = refused(Refusal::kTooLarge, "is larger than " + size_text(max_bytes));
    }
  }
  ::close(fd);
  // Bytes gathered before a failed read are dropped, never returned as a short text.
  if (out.refusal == Refusal::kNone) out.text = std::move(text);
  return out;
}

std::optional<std::string> read_bounded(const std::string& path, size_t max_bytes,
                                        std::string& why) {
  Reading r = read_bounded(path, max_bytes);
  // Also overwritten on success, with an empty string.
  why = std::move(r.why);
  return std::move(r.text);
}

}  // namespace sim::files
