// Runs the firmware on the simulated device as the device OS would: static initialisation,
// setup() once, then loop() again and again, with the platform's own work between passes.
// The firmware runs on its own application thread (a fiber), so a run can stop at any virtual
// time, even inside a blocking call, and a restart abandons the old thread as a reset would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "sim/clock.h"

namespace sim {

struct Firmware {
  std::function<void()> static_init;  // constructs the firmware's global objects afresh
  std::function<void()> setup;
  std::function<void()> loop;
};

// Contract:
//  1. power_on() runs static_init at once on the caller's thread; setup() and loop() run on the
//     application thread, which starts on the first run_until().
//  2. run_until(t) lets the application thread run until the virtual clock reaches t, then
//     returns with the clock exactly at t, wherever the firmware is: inside delay(), inside a
//     loop polling millis(), inside a blocking socket call. The next run_until() resumes it
//     exactly there. A firmware loop that calls no platform function spends no time and so
//     never reaches t; every platform call spends time (see cost_model.h).
//  3. Between two passes of loop() the runner spends cost().loop_overhead_us.
//  4. restart() abandons the application thread without unwinding it, as a device reset
//     does: no destructor of the old run runs and its stack is kept for the process lifetime.
//     Then it powers on again. The platform state (clock, pins, network) carries on; call
//     reset_device() before restart() for a cold device.
//  5. Platform functions called on the test's own thread (not inside run_until) work the same,
//     but never stop anything: the runner's stop event only acts inside its own thread.
//  6. An exception thrown on the application thread (by a world or peer callback running there)
//     ends that thread and is rethrown by run_until; the device is then unpowered until
//     power_on() or restart().
//  7. run_until, power_on and restart must not be called from the application thread itself.
//  8. The heap probe (heap_probe.h) hears of each power-on, of the firmware running (static
//     initialisation and the application thread) and of the end of each loop pass.
class FirmwareRunner {
 public:
  static constexpr size_t kDefaultStackBytes =
      size_t{1024} * 1024;  // generous: sanitizers inflate frames

  explicit FirmwareRunner(Firmware fw, size_t stack_bytes = kDefaultStackBytes);
  ~FirmwareRunner();
  FirmwareRunner(const FirmwareRunner&) = delete;
  FirmwareRunner& operator=(const FirmwareRunner&) = delete;

  // Powers the device on: static initialisation now; setup and loop run on the next run_until.
  // On a device already powered it restarts.
  void power_on();
  // Runs the firmware until the virtual clock reaches `t` (immediately true when it already
  // has). Returns false if the device is not powered; rethrows what ended the application
  // thread.
  bool run_until(TimeUs t);
  // Abandons the running firmware thread (as a reset does) and powers on again.
  void restart();

  bool powered() const;
  // Passes of loop() that have returned since the last power-on.
  uint64_t loop_passes() const;
  bool in_setup() const;  // setup() has not returned yet since the last power-on
  // Largest stack depth the application thread has used so far, in bytes.
  size_t stack_high_water() const;
  size_t stack_size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
