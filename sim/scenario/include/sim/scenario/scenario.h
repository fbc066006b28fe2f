// A scenario: everything one simulation run needs, read from a TOML file and the command line's
// settings over it (overrides.h). Reading is strict: every key must be known, every value of the
// right type and range, and an error names the file, the line and the key, or the setting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/energy/energy_settings.h"
#include "sim/scenario/console_actions.h"
#include "sim/scenario/overrides.h"
#include "sim/scenario/recorded_water.h"
#include "sim/scenario/scenario_faults.h"
#include "sim/scenario/scenario_weather.h"
#include "sim/scenario/site_rules.h"
#include "sim/world/world.h"

namespace sim::scenario {

// A scenario that cannot be used. what() is "FILE:LINE:COLUMN: KEY: PROBLEM" (the line and
// column are left out when the problem has no place in the file), or "--set TEXT: KEY: PROBLEM"
// when the value at fault came from a setting of the command line.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks made when the run ends. Each one left unset is not checked.
struct Expectations {
  std::optional<std::string> final_state;  // state name as the firmware logs it ("Idle")
  std::optional<uint32_t> samples;         // successful sample phases
  std::optional<double> bottle_min_ml;
  std::optional<double> bottle_max_ml;
  std::optional<uint32_t> findings;  // number of findings of the world
  std::vector<std::string> console;  // texts that console lines contain, in this order
  // The services and the firmware's settings (checks of scenario_checks.cpp).
  std::optional<uint64_t> telemetry_points, telemetry_points_min;      // stored by the server
  std::optional<uint64_t> telemetry_sends_ok, telemetry_sends_ok_min;  // answered "OK"
  std::optional<bool> dash_online;
  std::optional<uint64_t> dash_logins_accepted, dash_logins_accepted_min, dash_logins_refused;
  std::optional<bool> invariants_ok;  // true: no physical invariant of the world broken
  std::optional<int32_t> ml_to_collect, sample_interval_min, threshold, sample_bottle_ml;
  // Most growth of the firmware's heap from the end of its first day to the end of the run.
  std::optional<uint64_t> heap_growth_bytes;
  // The energy and the air, at the end only: brown-outs, the least state of charge left (a
  // modelled battery), the most data a projected 30-day month.
  std::optional<uint64_t> brown_outs;
  std::optional<double> end_soc_min_percent;
  std::optional<double> data_month_max_bytes;

  bool any() const {
    return final_state || samples || bottle_min_ml || bottle_max_ml || findings ||
           !console.empty() || telemetry_points || telemetry_points_min || telemetry_sends_ok ||
           telemetry_sends_ok_min || dash_online || dash_logins_accepted ||
           dash_logins_accepted_min || dash_logins_refused || invariants_ok || ml_to_collect ||
           sample_interval_min || threshold || sample_bottle_ml || heap_growth_bytes ||
           brown_outs || end_soc_min_percent || data_month_max_bytes;
  }
};

// Checks made when the run reaches `at` (since power-on); final_state reads as the state then.
struct TimedExpectation {
  TimeUs at = 0;
  Expectations checks;
};

// The Dash server of the run. Unset settings keep the build's token and the server's defaults.
struct DashSettings {
  std::optional<std::string> token;  // the token the server accepts
  enum class Login : uint8_t { Check, Silent, Status } login = Login::Check;
  uint16_t login_status = 200;  // for Login::Status: the answer to every login
  std::optional<uint32_t> ping_interval_ms;
  std::map<int, std::string> stored;  // virtual pin values the server holds at power-on
};

// The operator writes `value` on virtual pin `pin` from the dashboard at `at`.
struct OperatorWrite {
  TimeUs at;  // since power-on
  int pin;
  std::string value;
  // Made while no device is online, the write waits at the server and goes to the device right
  // after its next login; otherwise it is only stored, as a dashboard's is.
  bool hold = false;
};
// The most [[operator]] entries a scenario may give: each is held at the Dash server from the
// run's start, and each is one event of the run.
constexpr size_t kMaxOperatorWrites = 100000;

struct Scenario {
  std::string file;  // where it was read from ("" for a scenario built in code)
  std::string name;
  std::string description;
  TimeUs duration_us = 90ull * 1000000;
  uint64_t seed = 1;
  DeviceProfile device;           // the device: start time, clock, signal, cost model
  world::WorldConfig world;       // the physical world; origin and seed are set for the run
  energy::EnergySettings energy;  // the battery, the loads, the modem, the panel
  SiteRule site;                  // what the site calls a storm ([site])
  PermitRule permit;              // what a storm's samples must meet ([permit])
  DashSettings dash;
  std::vector<OperatorWrite> operator_writes;  // in time order
  NetworkSettings network;
  std::vector<Fault> faults;  // as given; the run adds the drawn ones
  RandomFaults random_faults;
  // Drawn storms; when on, world.depth_cm is their profile (see apply_random_weather()).
  RandomWeather random_weather;
  // A recorded hydrograph replayed as the water; when set, world.depth_cm is its profile for the
  // run's start and duration (see apply_recorded_water()).
  std::shared_ptr<const Recording> recorded;
  std::vector<SignalChange> signal;
  std::vector<Restart> restarts;
  std::vector<BottleSwap> bottle_swaps;
  std::vector<ConsoleAction> console;  // what an operator did from the console, in time order
  Expectations expect;
  std::vector<TimedExpectation> expect_at;
  std::vector<std::string> overrides;  // the settings laid over the file, as given ("KEY=VALUE")
  // The file's tables with the settings laid over them, as TOML text: the scenario as read,
  // from which a run driven live is saved (scenario_as_run()).
  std::string tables_toml;
};

// What may still be added to `sc` with it still read: [[operator]] writes, [[console]] entries,
// and restarts, which [[restart]] entries and [[console]] restarts make together (kMaxRestarts).
struct ScenarioRoom {
  size_t operator_writes = 0;
  size_t console_actions = 0;
  size_t restarts = 0;
};
ScenarioRoom room_left(const Scenario& sc);

// A cellular signal figure in percent as the modem's raw value 0..65535; negative: no value.
int32_t signal_percent_to_raw(double pct);

// Draws the storms of [random_weather] from the scenario's seed for its duration and makes them
// the water depth; nothing without [random_weather]. Reading does it; call it again after
// changing the seed or the duration.
void apply_random_weather(Scenario& sc);

// Makes the recorded hydrograph the water depth for the scenario's start and duration; nothing
// without one. Reading does it; call it again after changing the start or the duration. Returns
// why the run cannot replay it (it lies outside the recording), empty when it can.
std::string apply_recorded_water(Scenario& sc);

// A scenario is a short text; anything larger is not one (and /dev/zero never ends).
constexpr size_t kScenarioMaxBytes = size_t{1} << 20;

// The text of a scenario file; nothing with `why` set ("is a folder; give a scenario file
// (TOML)", "is larger than a scenario may be ...") unless it is a regular file of at most
// kScenarioMaxBytes. A pipe with no writer is refused rather than waited on.
std::optional<std::string> read_scenario_file(const std::string& path, std::string& why);

// The device OS's restart of a halted device as a scenario or a plan gives it: "never" (0) or
// a duration of 1m..30d; nothing with `problem` set otherwise.
std::optional<TimeUs> halt_restart_value(const std::string& text, std::string& problem);

// Reads and checks a scenario file, with `overrides` set over it in order. Throws ScenarioError.
Scenario load_scenario(const std::string& path, const std::vector<Override>& overrides = {});
// The same from text, `name` standing for the file in messages.
Scenario parse_scenario(const std::string& text, const std::string& name,
                        const std::vector<Override>& overrides = {});

// Names of the firmware's states, as logged; the index is the state's value.
extern const char* const kStateNames[7];
// The name of state value `s`, "unknown" past the last.
const char* state_name(int s);

}  // namespace sim::scenario
