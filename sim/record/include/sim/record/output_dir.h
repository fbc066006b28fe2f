// A run's output folder, written so that a folder that looks complete always is and that
// nothing sampler-sim did not write is ever deleted: the files go into a sibling work folder,
// DIR.partial, which takes the place of DIR once it is whole. Every folder sampler-sim makes
// holds a mark file; it replaces or removes a folder only when it holds that mark and nothing
// but report files (or nothing at all).
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace sim::record {

class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The mark of a folder that sampler-sim made, and its content.
constexpr const char* kRunMarkFile = ".sampler-sim-run";
constexpr const char* kRunMarkText =
    "This folder was written by sampler-sim, which replaces it on the next run with the same "
    "--out.\n";

// The files sampler-sim writes into an output folder, the mark aside.
bool is_report_file(const std::string& name);

class OutputDir {
 public:
  // Takes --out as given ("runs/a", "runs/a/"), checks DIR and DIR.partial and makes the work
  // folder with its mark, so that a place that cannot be written or holds something else is
  // refused before the run. Throws OutputError saying why.
  explicit OutputDir(const std::string& dir);

  const std::filesystem::path& target() const { return target_; }  // DIR, normalised
  const std::filesystem::path& work() const { return work_; }      // DIR.partial

  // Writes `files` (name -> content) into the work folder, each flushed to the disk. Throws
  // OutputError.
  void write(const std::map<std::string, std::string>& files) const;

  // Puts the whole work folder in DIR's place. An earlier run there stays whole until the new
  // one has taken its place. Throws OutputError when DIR cannot be replaced (it now holds
  // something else, or the file system refuses): the new run then stays in DIR.partial.
  // Returns a warning when the earlier run could not be removed afterwards, else "".
  std::string publish() const;

 private:
  std::filesystem::path target_;
  std::filesystem::path work_;
};

}  // namespace sim::record
