// Findings: things the world saw that a field team must know about (a full bottle, the pump
// stepped while its driver was off, a physical invariant broken).
#pragma once

#include <string>

#include "sim/clock.h"

namespace sim::world {

enum class FindingKind {
  BottleOverflow,     // the bottle was full and water spilled
  StepWhileDisabled,  // step pulses reached the driver while its enable pin was HIGH
  InvariantBroken,    // the world model reached an impossible state; the run is not valid
};

// Stable name used in reports: "bottle_overflow", "step_while_disabled", "invariant_broken".
const char* finding_kind_name(FindingKind kind);

struct Finding {
  TimeUs at;  // device clock time
  FindingKind kind;
  std::string message;
};

}  // namespace sim::world
