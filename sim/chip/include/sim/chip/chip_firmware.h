// The firmware as the chip image on the emulated Cortex-M4 (`sampler-sim --chip`): the simulator
// starts the emulator, serves the image's link calls on the simulated device (pins, console,
// modem, sockets, cloud) and follows the chip's clock, so that the same world, peers, faults and
// checks meet the cross-compiled firmware instead of the host build.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "link/link_protocol.h"
#include "sim/clock.h"
#include "sim/cost_model.h"
#include "sim/heap_probe.h"
#include "sim/runner.h"

namespace sim::chip {

struct ChipSettings {
  std::string image;  // the linked firmware image (ELF)
  // The emulator's program: a path, or a name looked up on PATH.
  std::string emulator = "qemu-system-arm";
  // Wall-clock seconds the chip may go without a link call before it counts as stopped.
  double answer_limit_s = 60.0;
  // Wall-clock seconds from the emulator's start until the image must have opened the link. The
  // emulator and the link's start take well under a second; the rest is room for a loaded host.
  double open_limit_s = kDefaultOpenLimitS;
  // Asked while the host waits on the chip: a signal number (SIGINT, SIGTERM) ends the wait and
  // the run as interrupted (ChipInterrupted), 0 lets it go on. run_simulation() gives the run's
  // own stop hook when this is empty.
  std::function<int()> stop;

  static constexpr double kDefaultOpenLimitS = 20.0;
};

// A fault the chip reported (or its silence), with the registers that locate it.
struct ChipFault {
  TimeUs at = 0;       // the device's uptime when it came
  std::string kind;    // "hard fault", "stack overflow", "halt", "stopped answering", ...
  std::string reason;  // the chip's own words, when it gave any
  chiplink::FaultRecord registers{};
  bool has_registers = false;
};

// What the host saw of the chip over the run.
struct ChipReport {
  bool figures_seen = false;
  chiplink::ChipFigures figures{};  // from the last pass end
  uint32_t stack_high_water_max = 0;
  uint32_t idle_pass_instructions_max = 0;
  uint32_t pump_iteration_instructions_max = 0;
  uint64_t pump_iterations = 0;  // over every power-on
  uint64_t pump_instructions = 0;
  uint32_t heap_peak_bytes = 0;  // over every power-on
  uint32_t heap_peak_blocks = 0;
  uint64_t link_calls = 0;
  uint64_t link_calls_answered = 0;  // of them, those the chip waited for (the rest posted)
  // Calls by their op (link_protocol.h), answered and posted apart.
  std::array<uint64_t, static_cast<size_t>(chiplink::Op::kOpCount)> answered_by_op{};
  std::array<uint64_t, static_cast<size_t>(chiplink::Op::kOpCount)> posted_by_op{};
  uint32_t power_ons = 0;
  std::optional<uint64_t> heap_settled_bytes;   // live at the latest pass end
  std::optional<uint64_t> heap_baseline_bytes;  // live at the first pass end a day after power-on
  std::optional<ChipFault> fault;
};

// Thrown on the application thread when the chip faults or stops; the runner hands it to the
// caller of run_until.
class ChipStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown where the host waited on the chip when ChipSettings::stop gave a signal: the run was
// interrupted, and the chip did nothing wrong. The emulator is already stopped.
class ChipInterrupted : public std::runtime_error {
 public:
  explicit ChipInterrupted(int sig)
      : std::runtime_error("interrupted by signal " + std::to_string(sig)), signal_(sig) {}
  int signal() const { return signal_; }

 private:
  int signal_;
};

// The emulator's program as a full path: `name` itself when it holds a '/', else the first
// executable of that name on PATH. Throws ChipStopped saying why when there is none, or it is
// not a file that may be run.
std::string emulator_program(const std::string& name);

// Owns the emulator of one run. firmware() gives the runner its three entry points: power-on
// starts the emulator afresh (a restart is a reset of the chip), setup() serves the link until
// the image's setup() returns, loop() until its loop() does.
class ChipFirmware {
 public:
  // `process_us`: what one step of the device OS's cloud work costs (the scenario's cost model);
  // the chip adds it to its own clock at each such call. `heap_baseline_after`: the uptime at
  // which the heap in use is taken as the baseline that later growth is measured from.
  ChipFirmware(ChipSettings settings, uint32_t process_us, TimeUs heap_baseline_after);
  ~ChipFirmware();  // stops the emulator it started
  ChipFirmware(const ChipFirmware&) = delete;
  ChipFirmware& operator=(const ChipFirmware&) = delete;

  Firmware firmware();
  const ChipReport& report() const;
  // The heap as the chip's allocator wrappers counted it, in the heap probe's terms.
  HeapFigures heap_figures() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The cost model of a run on the chip: the chip's instructions take their own time, so only
// what happens outside the core keeps a cost on the host (an ADC conversion, a modem command);
// the device OS's cloud step the chip counts itself, and it waits for the next millisecond tick
// between passes itself.
CostModel chip_cost(const CostModel& scenario_cost);

// The call's name as the link's documentation gives it ("tcp_poll").
const char* op_name(chiplink::Op op);

// "hard fault at pc 0x000012a4 (lr 0x00001190, cfsr 0x00008200, address 0x00000000)".
std::string describe(const ChipFault& fault);

}  // namespace sim::chip
