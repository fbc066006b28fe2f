// Output folders written whole or not at all.
#include "sim/cli/output_dir.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace sim::cli {

// These names decide which existing folder may be replaced: check_output_dir refuses a folder
// holding any other entry. A new report has to be added here, or the next run into the same folder
// is refused.
bool is_report_file(const std::string& name) {
  return name == "console.log" || name == "events.jsonl" || name == "summary.json" ||
         name == "summary.txt" || name == "dash_traffic.log" || name == "telemetry.csv" ||
         name == "report.html";
}

void check_output_dir(const std::string& dir) {
  std::error_code ec;
  // A folder that does not exist yet has nothing to lose, so it passes.
  if (!fs::exists(dir, ec)) return;
  if (!fs::is_directory(dir, ec)) throw OutputError(dir + ": exists and is not a folder");
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file() || !is_report_file(e.path().filename().string())) {
      throw OutputError(dir + ": holds " + e.path().filename().string() +
                        ", which sampler-sim did not write; choose another --out folder");
    }
  }
  // A folder that cannot be opened gives an empty loop, so its error shows up only here.
  if (ec) throw OutputError(dir + ": " + ec.message());
}

void write_output_dir(const std::string& dir, const std::map<std::string, std::string>& files) {
  check_output_dir(dir);
  const fs::path target = fs::path(dir).lexically_normal();
  fs::path work = target;
  work += ".partial";
  std::error_code ec;
  fs::remove_all(work, ec);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (!fs::create_directory(work, ec)) {
    throw OutputError(work.string() + ": cannot create: " + ec.message());
  }
  for (const auto& [name, content] : files) {
    std::ofstream f(work / name, std::ios::binary);
    f << content;
    // Closing flushes what is still buffered, so the check after it also catches a write that
    // fails late, as on a full disk.
    f.close();
    if (!f) throw OutputError((work / name).string() + ": cannot write");
  }
  // The old folder is removed only once every new file is written; rename cannot replace a folder
  // that is not empty.
  fs::remove_all(target, ec);
  if (ec) throw OutputError(target.string() + ": cannot replace: " + ec.message());
  fs::rename(work, target, ec);
  if (ec) throw OutputError(target.string() + ": cannot rename into place: " + ec.message());
}

}  // namespace sim::cli
