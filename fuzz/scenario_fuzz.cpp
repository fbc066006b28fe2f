// The scenario file reader of sampler-sim: any text either gives a scenario or is refused with
// a ScenarioError that names the place; nothing else may escape, crash or read out of bounds.
#include <cstdint>
#include <string>

#include "sim/scenario/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const sim::scenario::Scenario scenario = sim::scenario::parse_scenario(text, "fuzz.toml");
    (void)scenario;
  } catch (const sim::scenario::ScenarioError& e) {
    // A refusal names the file first.
    if (std::string(e.what()).rfind("fuzz.toml", 0) != 0) __builtin_trap();
  }
  return 0;
}
