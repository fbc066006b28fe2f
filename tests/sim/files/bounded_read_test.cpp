/*
 * Builds one directory of sample paths, then runs read_bounded over a table of path and bound
 * pairs, checking the refusal kind, the start of its message and whether text came back.
 */
#include "sim/files/bounded_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace sim::files {
namespace {

namespace fs = std::filesystem;

class BoundedRead : public ::testing::Test {
 protected:
  // Must stay declared before dir_, whose initializer calls tmp_.path(): members are constructed
  // in declaration order.
  const test::TempDir tmp_{"bounded-read"};
  const fs::path& dir_ = tmp_.path();

  std::string file(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the path is handed back.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
};

// Up to the bound a regular file is read whole, through a link too; past it, or anything but a
// regular file, is refused with its kind, without waiting on a pipe or reading a device.
TEST_F(BoundedRead, ReadsRegularFilesWithinTheBoundOnly) {
  // No process opens this pipe for writing, so a plain blocking open for reading would hang the
  // test.
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string ten = file("ten", "0123456789");
  fs::create_symlink(ten, dir_ / "link");
  const struct {
    std::string what, path;
    size_t bound;
    Refusal refusal;
    std::string why;
  } cases[] = {
      {"at the bound", ten, 10, Refusal::kNone, ""},
      {"through a link", (dir_ / "link").string(), 10, Refusal::kNone, ""},
      {"empty", file("empty", ""), 0, Refusal::kNone, ""},
      {"one byte over", ten, 9, Refusal::kTooLarge, "is larger than 9 bytes"},
      {"a bound in MiB", file("big", std::string(kMiB + 1, 'x')), kMiB, Refusal::kTooLarge,
       "is larger than 1 MiB"},
      {"a folder", dir_.string(), kMiB, Refusal::kFolder, "is a folder, not a file"},
      {"a pipe with no writer", fifo, kMiB, Refusal::kNotRegular, "is not a regular file"},
      {"a device without end", "/dev/zero", kMiB, Refusal::kNotRegular, "is not a regular file"},
      {"missing", (dir_ / "none").string(), kMiB, Refusal::kUnreadable,
       "cannot be read: No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reading r = read_bounded(c.path, c.bound);
    EXPECT_EQ(r.refusal, c.refusal);
    // rfind from position 0 matches a prefix only, so "No such file" also accepts "No such file or
    // directory"; an empty why matches any message.
    EXPECT_EQ(r.why.rfind(c.why, 0), 0u) << r.why;
    // An empty file must still yield a text, of zero length.
    EXPECT_EQ(r.text.has_value(), c.refusal == Refusal::kNone);
  }
  EXPECT_EQ(read_bounded(ten, 10).text, "0123456789");
  EXPECT_EQ(read_bounded((dir_ / "none").string(), 10).error, ENOENT);
}

}  // namespace
}  // namespace sim::files
