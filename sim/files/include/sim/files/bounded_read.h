// Reading the files a user names: scenarios, plans, results, summaries, tokens. Each is read
// only when it is a regular file and only up to a bound, so that a folder, a pipe with no writer
// or a device is refused at once, and a file that grows while it is read cannot grow the reader
// with it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace sim::files {

constexpr size_t kMiB = size_t{1} << 20;

// Why a file was refused.
enum class Refusal { kNone, kUnreadable, kFolder, kNotRegular, kTooLarge };

struct Reading {
  std::optional<std::string> text;  // the bytes; nothing when refused
  Refusal refusal = Refusal::kNone;
  std::string why;  // "is a folder, not a file", "is larger than 1 MiB", ...
  int error = 0;    // the errno of an unreadable file
};

// The bytes of `path` when it is a regular file of at most `max_bytes`. Opened without
// blocking and checked on the open descriptor, so nothing can be swapped in between.
Reading read_bounded(const std::string& path, size_t max_bytes);

// The same, with the reason on `why` when refused.
std::optional<std::string> read_bounded(const std::string& path, size_t max_bytes,
                                        std::string& why);

// `bytes` as people read a bound: "16 MiB", "4096 bytes".
std::string size_text(size_t bytes);

}  // namespace sim::files
