// The console's actions by name.
#include "sim/scenario/console_actions.h"

#include <iterator>

namespace sim::scenario {

namespace {

// Turns console actions into their text names and back through one table indexed by the enum's
// value, so the entries must keep the enum's order.
constexpr const char* kNames[] = {"storm",    "intake_dry",     "intake_wet",   "dash_down",
                                  "dash_up",  "telemetry_down", "telemetry_up", "names_down",
                                  "names_up", "signal",         "restart",      "end"};
// Counts entries only: two swapped names still compile, and kEnd must stay the last kind.
static_assert(std::size(kNames) == static_cast<size_t>(ConsoleActionKind::kEnd) + 1);

}  // namespace

const char* console_action_name(ConsoleActionKind k) {
  return kNames[static_cast<size_t>(k)];
}

std::optional<ConsoleActionKind> console_action_kind(const std::string& name) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    // The match is exact and case-sensitive; index 1, "intake_dry", gives kIntakeDry.
    if (name == kNames[i]) return static_cast<ConsoleActionKind>(i);
  }
  return std::nullopt;
}

std::string console_action_names() {
  std::string s;
  // Only the first name finds s empty, so no comma leads or trails.
  for (const char* n : kNames) s += (s.empty() ? "" : ", ") + std::string(n);
  return s;
}

}  // namespace sim::scenario
