// What a run keeps for its reports to the end: the final figures of the firmware and the world,
// the findings and the outcome of each expectation. The events go to the event log as they
// come (event_stream.h).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/scenario/scenario.h"
#include "sim/world/world.h"

namespace sim::record {

// A run is of a scenario, and reports its times as scenarios write them.
using namespace sim::scenario;

using Json = nlohmann::ordered_json;

// Members of an event body, with a fallback when absent or of another type. (Json::value() with
// a default trips GCC's null-dereference analysis in optimised builds.)
inline std::string text_member(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get_ref<const std::string&>() : std::string();
}
template <typename T>
T number_member(const Json& j, const char* key, T fallback) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<T>() : fallback;
}

class EventStream;
enum class EventPhase : uint8_t;

struct ExpectationResult {
  std::string what;
  bool ok;
  std::string detail;
  std::optional<TimeUs> at = std::nullopt;  // when it was checked; unset: at the end
  // False for one not yet due when the run was ended on request: neither met nor failed.
  bool reached = true;

  bool failed() const { return !ok && reached; }
};

struct FirmwareFinal {
  uint8_t state = 0;
  uint32_t samples = 0;  // successful sample phases
  int32_t ml_to_collect = 0;
  float depth = 0;
  float batt_volt = 0;
  uint64_t loop_passes = 0;
  bool in_setup = false;
};

// One point the Telemetry server stored.
struct StoredPoint {
  TimeUs at;  // receive time since power-on
  std::string device;
  std::string variable;
  std::string value;  // as received
  std::string channel;
};

// The firmware's figures the checks and the trace read, as they stand.
struct FirmwareNow {
  uint8_t state = 0;
  uint32_t samples = 0;
  float depth = 0.0f;
  int32_t threshold = 0;
  int32_t ml_to_collect = 0;
  int32_t sample_interval_min = 0;
  int32_t sample_bottle_ml = 0;
  float batt_volt = 0.0f;
};

struct RunRecord {
  const Scenario* scenario = nullptr;
  EventStream* events = nullptr;  // where add() sends each event
  const world::World* world = nullptr;
  FirmwareFinal firmware;
  // Where the checks, the trace and the run's end read the firmware's state: the host build's own
  // globals, or the chip's last figures on the chip. Set by the run.
  std::function<FirmwareNow()> firmware_now;
  uint64_t step_edges = 0;  // rising edges on the step pin as the platform counted them
  TimeUs ran_us = 0;        // virtual time run since power-on
  std::optional<std::string> crash;
  Json findings = Json::array();   // {t_us, kind, message}, in time order
  uint64_t protocol_findings = 0;  // of them, the peers' judgements of the device's protocol
  uint64_t realtime_findings = 0;  // of them, what real servers' traffic did to the run
  std::vector<ExpectationResult> expectations;
  Json peers = Json::object();   // what the peers stored
  std::string peers_text;        // the same for summary.txt
  Json heap = Json::object();    // the firmware's heap (heap_report.h)
  std::string heap_text;         // the same for summary.txt
  Json energy = Json::object();  // energy by consumer, the battery, brown-outs (run_energy.h)
  std::string energy_text;
  Json data = Json::object();  // cellular data by service, as it crossed the air
  std::string data_text;
  // Real-time runs only: the real servers and the device's traffic with them, and what of the
  // scenario the run left out. Null and empty in virtual-time runs.
  Json realtime;
  std::string realtime_text;
  // Runs of the chip image only (sampler-sim --chip): what the chip measured of itself. Null and
  // empty when the host build ran.
  Json chip;
  std::string chip_text;
  std::vector<std::string> notices;
  int interrupted_by = 0;  // the signal that stopped the run before its end; 0: none
  int exit_code = 0;
  // Measured, not deterministic: the wall-clock time the run took and virtual seconds run per
  // wall-clock second.
  double wall_seconds = 0.0;
  double speed = 0.0;

  // An event at `at` since power-on: type and details, without the time fields.
  void add(TimeUs at, Json body);
  void add(TimeUs at, Json body, EventPhase phase);
};

// "SIGINT", "SIGTERM", or "signal N" for another: how the reports name a stopping signal.
std::string signal_name(int sig);

}  // namespace sim::record
