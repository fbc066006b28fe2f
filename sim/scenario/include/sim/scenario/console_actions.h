// What an operator did to a run from the console besides the dashboard's writes: storms,
// faults of the intake and the services, the signal, a restart, the run's end. A scenario
// lists them as [[console]] entries so that a run driven live can be replayed exactly: each
// one acts where the run loop stops at its time, after what else is due then.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "sim/clock.h"

namespace sim::scenario {

enum class ConsoleActionKind {
  kStorm,      // a storm pulse laid over the water's depth
  kIntakeDry,  // the intake draws no water (lifted out, blocked) until kIntakeWet
  kIntakeWet,
  kDashDown,  // the Dash server unreachable until kDashUp
  kDashUp,
  kTelemetryDown,  // the Telemetry server unreachable until kTelemetryUp
  kTelemetryUp,
  kNamesDown,  // no name resolves until kNamesUp
  kNamesUp,
  kSignal,   // the modem's signal figures from now on
  kRestart,  // the device restarts
  kEnd,      // the run ends here, as the console's "end run" ended it
};

struct ConsoleAction {
  TimeUs at = 0;  // since power-on
  ConsoleActionKind kind = ConsoleActionKind::kRestart;
  // kStorm: the crest above the depth at its start, and the storm's length.
  double crest_cm = 0;
  TimeUs duration_us = 0;
  // kSignal: percent, -1 no value; unset: unchanged.
  std::optional<double> strength;
  std::optional<double> quality;
};

// "storm", "intake_dry", ..., as scenarios, requests and events name them.
const char* console_action_name(ConsoleActionKind k);
std::optional<ConsoleActionKind> console_action_kind(const std::string& name);
// Every name, comma-separated, for messages.
std::string console_action_names();

// A storm's limits: its crest above the depth, its length; the rise is a quarter of it.
constexpr double kConsoleStormMaxCrestCm = 1000;
constexpr TimeUs kConsoleStormMinUs = 60ull * 1000000;
constexpr TimeUs kConsoleStormMaxUs = 30ull * 86400 * 1000000;
// The most entries a scenario may give; each is one event of the run.
constexpr size_t kMaxConsoleActions = 100000;

}  // namespace sim::scenario
