// A run as it stands between two slices of virtual time, for a caller that shows it live and
// acts on it as the operator would: through the Dash server, never on the firmware's
// variables. Handed to RunHooks::live on the run's thread; valid only during that call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/scenario/console_actions.h"

namespace sim::run {

struct LiveFigures {
  TimeUs done = 0;       // virtual time since power-on
  TimeUs duration = 0;   // the run's planned length
  TimeUs stands_at = 0;  // where the run loop stands: the end of the slice just run
  std::string state;     // the firmware's state, by name
  // The water's true depth, the firmware's last reading (0 until its first) and its threshold.
  double water_depth_cm = 0;
  double depth_reading_cm = 0;
  double threshold_cm = 0;
  double bottle_ml = 0;
  double bottle_capacity_ml = 0;
  int pump = 0;  // 1 turning forward, -1 backward, 0 still
  double battery_volts = 0;
  double charge_percent = -1;  // a modelled battery's state of charge; negative: a volts profile
  uint64_t air_bytes = 0;      // over the air since power-on, every service
  int32_t signal_strength_raw = 0;  // as the modem reports it, 0..65535; negative: none
  int32_t signal_quality_raw = 0;
  int dash_online = -1;  // 1 logged in to the in-process Dash server, 0 not, -1 no such server
  // What the console's actions hold in force.
  bool intake_dry = false;
  bool dash_down = false;
  bool telemetry_down = false;
  bool names_down = false;
};

// One value the Telemetry server stored, with its device time since power-on.
struct LivePoint {
  TimeUs at = 0;
  std::string variable;  // "Level_cm", "Rssi", "SigS"
  std::string value;
};

class LiveRun {
 public:
  virtual ~LiveRun() = default;
  virtual LiveFigures figures() const = 0;
  // What the Dash server holds: every stored virtual pin value, and the terminal log (V2).
  virtual const std::map<int, std::string>& dash_values() const = 0;
  virtual const std::string& dash_terminal() const = 0;
  // The points the Telemetry server stored in the slice just run.
  virtual const std::vector<LivePoint>& new_points() const = 0;
  // The operator writes `value` on virtual pin `pin` now: the Dash server stores it and sends
  // it to the device as a hardware message, as a dashboard's write would (in the next slice;
  // in RunHooks::last at once). False without an in-process Dash server.
  virtual bool operator_write(int pin, const std::string& value) = 0;
  // The console's action `a` now: the action as made, its `at` the time the run loop stands at,
  // or nothing when it changes nothing. A scenario that lists it replays it exactly.
  virtual std::optional<scenario::ConsoleAction> act(scenario::ConsoleAction a) = 0;
};

}  // namespace sim::run
