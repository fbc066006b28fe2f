// A folder of one test's own: made with a unique name under TMPDIR (or /tmp), removed with all
// it holds when the test is done with it. Unique by mkdtemp, so that the same test run twice at
// once, or a folder a killed run left, never meets another's files.
#pragma once

#include <stdlib.h>

#include <cerrno>

#include <filesystem>
#include <string>
#include <system_error>

namespace sim::test {

class TempDir {
 public:
  // `prefix` names what the folder is for ("plan-merge"); it is followed by six random letters.
  explicit TempDir(const std::string& prefix = "sampler-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;  // a test that failed half-way may have left it half-removed
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace sim::test
