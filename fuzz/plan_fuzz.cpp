// The plan reader of sampler-sim plan: any text either gives a plan within its limits, whose
// every task makes a scenario, or is refused with a PlanError that names the file. Nothing else
// may escape, crash, read out of bounds or wait: the text may name any file as its scenario (a
// folder, a device, a pipe), and those are refused unread.
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "sim/plan/plan.h"

namespace {

// The plan's folder, holding a short base scenario, base.toml, that the seeds name; removed
// when the fuzzer ends.
std::filesystem::path plan_dir;
std::string plan_file;

void remove_plan_dir() {
  std::error_code ec;
  std::filesystem::remove_all(plan_dir, ec);
}

// Each combination reads the base scenario once: inputs of many are left out, as the time they
// take says nothing more about the reader.
constexpr size_t kMostCombinations = 64;

bool few_combinations(const std::string& text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error&) {
    return true;  // refused by the reader at once
  }
  const toml::table* grid = root["grid"].as_table();
  if (grid == nullptr) return true;
  size_t n = 1;
  for (const auto& [key, value] : *grid) {
    if (const toml::array* a = value.as_array()) {
      if (a->size() > kMostCombinations) return false;
      n *= std::max<size_t>(1, a->size());
      if (n > kMostCombinations) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plan_dir = std::filesystem::temp_directory_path() / ("plan_fuzz_" + std::to_string(::getpid()));
  std::filesystem::create_directories(plan_dir);
  std::ofstream(plan_dir / "base.toml") << "duration = \"1h\"\n[water]\ndepth_cm = 30.0\n";
  plan_file = (plan_dir / "plan.toml").string();
  std::atexit(remove_plan_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!few_combinations(text)) return 0;
  try {
    const sim::plan::Plan plan = sim::plan::parse_plan(text, plan_file);
    const uint64_t tasks = plan.task_count();
    if (tasks == 0 || tasks > sim::plan::kMaxTasks) fuzz::Fail("a plan's task count out of range");
    for (unsigned char c : plan.name) {
      if (c < 0x20 || c == 0x7f) fuzz::Fail("a plan's name holds a control character");
    }
    const sim::plan::Task last = sim::plan::task_of(plan, tasks - 1);
    if (last.combination != plan.combinations() - 1) fuzz::Fail("the last task's combination");
    (void)sim::plan::scenario_of(plan, last);
  } catch (const sim::plan::PlanError& e) {
    // A refusal names the file first.
    if (std::string(e.what()).rfind(plan_file, 0) != 0) fuzz::Fail("a refusal without the file");
  }
  return 0;
}
