// The readers of a plan's folder that plan-merge trusts: plan-meta.json and the result lines.
// The input is a description, a NUL, then one result a line (task 0, 1, ...). A description is
// refused with a PlanError or gives a merge; a result line is taken or counts as missing; the
// merge never throws, whatever members are missing or of another type.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "sim/plan/merge.h"
#include "sim/plan/tasks.h"

namespace {

// The merge walks every task of the description: more adds time, not paths.
constexpr uint64_t kMostTasks = 4096;
const char* const kWhere = "fuzz/plan-meta.json";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string meta_text = input.substr(0, nul);
  std::vector<std::string> lines;
  if (nul != std::string::npos) {
    size_t at = nul + 1;
    while (at < input.size()) {
      const size_t end = input.find('\n', at);
      lines.push_back(
          input.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at));
      at = end == std::string::npos ? input.size() : end + 1;
    }
  }
  sim::plan::Json meta;
  try {
    meta = sim::plan::parse_plan_meta(meta_text, kWhere);
  } catch (const sim::plan::PlanError& e) {
    if (std::string(e.what()).rfind(kWhere, 0) != 0) fuzz::Fail("a refusal without the file");
    return 0;
  }
  const uint64_t tasks = meta["tasks"].get<uint64_t>();
  if (tasks > kMostTasks) return 0;
  const std::string digest = meta["digest"].get<std::string>();
  uint64_t taken = 0;
  const sim::plan::MergeResult m = sim::plan::merge_with(meta, [&](uint64_t i) {
    std::optional<sim::plan::Json> r;
    if (i < lines.size()) r = sim::plan::parse_result(digest, i, lines[i]);
    taken += r ? 1 : 0;
    return r;
  });
  if (m.missing.size() + taken != tasks) fuzz::Fail("a task neither taken nor missing");
  if (m.failed.size() > taken) fuzz::Fail("more failed than taken");
  if (m.plan["complete"].get<bool>() != (m.missing.empty() && m.failed.empty())) {
    fuzz::Fail("complete although a task is missing or failed");
  }
  if (m.csv.rfind("task,combination,seed", 0) != 0 || m.html.empty()) fuzz::Fail("merged files");
  return 0;
}
