// What `sampler-sim compare` reads of each run folder: its summary.json. The input is up to four
// summaries, a NUL between two. A summary is refused with a reason naming its file or compared;
// the comparison never throws, whatever member is missing or of another type, and gives every
// run a value in every row.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "sim/analysis/compare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<sim::analysis::RunForComparison> runs;
  size_t at = 0;
  while (runs.size() < 4 && at <= input.size()) {
    const size_t nul = input.find('\0', at);
    const std::string text = input.substr(at, nul == std::string::npos ? nul : nul - at);
    const std::string file = "run" + std::to_string(runs.size()) + "/summary.json";
    std::string error;
    auto run = sim::analysis::parse_run(text, "run" + std::to_string(runs.size()), file, error);
    if (run) {
      runs.push_back(std::move(*run));
    } else if (error.rfind(file + " ", 0) != 0) {
      fuzz::Fail("a refusal without the file");
    }
    if (nul == std::string::npos) break;
    at = nul + 1;
  }
  if (runs.empty()) return 0;
  const sim::analysis::Comparison c = sim::analysis::compare(runs);
  for (const sim::analysis::ComparedSection& s : c.sections) {
    for (const sim::analysis::ComparedRow& r : s.rows) {
      if (r.values.size() != runs.size()) fuzz::Fail("a row without a value for every run");
    }
  }
  for (const sim::analysis::StormRow& r : c.storm_rows) {
    if (r.storm.size() != runs.size()) fuzz::Fail("a storm row without every run");
  }
  if (sim::analysis::compare_text(c).empty() || sim::analysis::compare_html(c).empty()) {
    fuzz::Fail("nothing written");
  }
  return 0;
}
