// Writing a run's output folder so that a folder that looks complete always is: the files go
// into a sibling work folder that is renamed into place at the end.
#pragma once

#include <map>
#include <stdexcept>
#include <string>

namespace sim::cli {

class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The files sampler-sim writes into an output folder.
bool is_report_file(const std::string& name);

// Throws OutputError when `dir` exists and holds anything but an earlier run's reports, so a
// run never replaces a folder it did not write. Call before the run.
void check_output_dir(const std::string& dir);

// Writes `files` (name -> content) into `dir`, replacing an earlier run's reports there.
void write_output_dir(const std::string& dir, const std::map<std::string, std::string>& files);

}  // namespace sim::cli
