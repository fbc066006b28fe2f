// What a scenario does to the network, the services and the device over time: link timing,
// service faults (given or drawn at random from the seed), cellular signal changes and
// restarts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/clock.h"

namespace sim::scenario {

// Timing of every link and of name resolution; unset values keep the network's defaults.
struct NetworkSettings {
  std::optional<uint32_t> latency_us;  // one-way delivery time of bytes and closes
  std::optional<uint32_t> connect_us;  // time a connect blocks the device
  std::optional<uint32_t> resolve_us;  // time a name resolution blocks the device
};

enum class FaultKind : uint8_t {
  kDashOutage,             // span: connections refused, open ones dropped
  kDashStall,              // span: the server's bytes are held back
  kDashDrop,               // moment: the server closes the device's connection
  kDashGarbage,            // moment: the server sends a malformed frame
  kDashTokenRefused,       // from `at` (for `span` if given): logins answered with `status`
  kDashRedirect,           // moment: the server moves the device to `host`
  kTelemetryOutage,        // span: connections refused, open ones dropped
  kTelemetryError,         // span: requests answered "ERROR|<reason>"
  kTelemetryTokenRefused,  // span: requests answered "ERROR|invalid token"
  kTelemetrySilence,       // span: requests stored, never answered
  kTelemetrySlow,          // span: answers come after `delay`
  kTelemetryGarbled,       // span: answers are noise
  kNameResolutionFailure,  // span: `host` (or every name) does not resolve
};

// The kind's name in scenario files and reports ("dash_outage").
const char* fault_kind_name(FaultKind kind);
std::optional<FaultKind> fault_kind_from_name(const std::string& name);
// Kinds that happen at one moment and take no span.
bool fault_is_moment(FaultKind kind);

// The malformed frames a Dash server can send.
enum class DashGarbage : uint8_t {
  kShortHeader,
  kShortBody,
  kOversizedBody,
  kIdZero,
  kStatus5,
  kUnknownCommand
};
const char* dash_garbage_name(DashGarbage g);
std::optional<DashGarbage> dash_garbage_from_name(const std::string& name);

struct Fault {
  FaultKind kind = FaultKind::kDashOutage;
  TimeUs at = 0;               // since power-on
  std::optional<TimeUs> span;  // unset: a moment, or (token refused) to the end of the run
  bool random = false;         // drawn by [random_faults]
  // Kind-specific settings.
  std::string host;     // redirect: the new server; name resolution: "" every name
  uint16_t port = 0;    // redirect: 0 sends no port (the device takes 80)
  bool serve = true;    // redirect: the simulated network serves the new host
  uint16_t status = 9;  // token refused: the login answer
  bool drop = true;     // token refused: the server drops the connection at `at`
  DashGarbage garbage = DashGarbage::kShortBody;
  std::string reason;         // telemetry error: the answer's reason
  TimeUs delay_us = 6000000;  // telemetry slow: time before the answer
};
// The longest delay of a telemetry_slow fault.
constexpr TimeUs kMaxTelemetryDelayUs = TimeUs{3600} * 1000000;

// The shortest mean interval of [random_faults]: on average at most one drawn fault per second.
constexpr TimeUs kMinFaultMeanIntervalUs = 1000000;

// Faults drawn from the scenario's seed: the gaps between starts are exponential with the
// mean interval, the spans uniform in [span_min, span_max], the kinds uniform among `kinds`.
struct RandomFaults {
  TimeUs mean_interval_us = 0;  // 0: none
  TimeUs span_min_us = 0;
  TimeUs span_max_us = 0;
  TimeUs start_us = 0;           // no fault starts before
  std::optional<TimeUs> end_us;  // no fault starts after (unset: the run's end)
  std::vector<FaultKind> kinds;
};
// Kinds that [random_faults] may draw: every kind that needs no host or lasting refusal.
bool fault_is_drawable(FaultKind kind);

// The faults of a run of `duration_us`, drawn one at a time in time order, so that a run holds
// only the faults it has reached. The same inputs give the same faults on every host.
class FaultDraw {
 public:
  FaultDraw(const RandomFaults& r, uint64_t seed, TimeUs duration_us);
  // The next fault, or nothing once no further fault starts before the end.
  std::optional<Fault> next();

 private:
  RandomFaults r_;
  uint64_t state_;  // of the generator (splitmix64)
  TimeUs t_;        // the last fault's start
  TimeUs last_;     // no fault starts at or after this
  bool done_;
};

// Every fault of a run of `duration_us` at once, in time order (FaultDraw to the end).
std::vector<Fault> draw_random_faults(const RandomFaults& r, uint64_t seed, TimeUs duration_us);

// The most faults a run may draw on average. The run lists them all in its event log at the
// start, a line it holds in memory until it is written: about 1 kB a fault.
constexpr uint64_t kMaxDrawnFaults = 20000;
// Why a run of `duration_us` cannot draw from `r` ("about N faults would be drawn ..."), or ""
// when it may: the time faults may start in over the mean interval is at most kMaxDrawnFaults.
std::string drawn_faults_refusal(const RandomFaults& r, TimeUs duration_us);

// The modem's signal figures from `at` on, or for `span` and then back to what they were.
// Percent; -1: the modem gives no value; unset: unchanged.
struct SignalChange {
  TimeUs at = 0;
  std::optional<TimeUs> span;
  std::optional<double> strength;
  std::optional<double> quality;
};

// The device restarts at `at`: it loses its sockets and runs static initialisation and setup
// again; the servers keep what they hold.
struct Restart {
  TimeUs at = 0;
};
// The most restarts a scenario may give. Each one keeps the abandoned run's used stack (a few
// kilobytes) and its events until the run ends.
constexpr size_t kMaxRestarts = 10000;

// A technician takes the sample bottle away and puts an empty one of the same size in its place.
struct BottleSwap {
  TimeUs at = 0;
};
constexpr size_t kMaxBottleSwaps = 10000;

}  // namespace sim::scenario
