// Runs the firmware on the simulated device as the device OS would: static initialisation,
// setup() once, then loop() again and again, with the platform's own work between passes.
// The firmware runs on its own application thread (a fiber), so a run can stop at any virtual
// time, even inside a blocking call, and a restart abandons the old thread as a reset would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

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
//  9. A firmware that makes more than stall_limit() platform calls in a row on its application
//     thread without the virtual clock moving has stalled: it would spin for ever, since time
//     moves only when the firmware spends it. The thread is stopped there for good, as though
//     the device had lost power; run_until returns false and stalled() says when. The watch
//     looks at the clock every kStallLookEvery (1024) calls, so a stall is stopped within
//     2048 calls after the limit, and calls short of it are never taken for one. A loop that
//     calls no platform function at all is beyond this watch.
//  10. A restart keeps of the abandoned thread only the part of its stack it ever used.
class FirmwareRunner {
 public:
  static constexpr size_t kDefaultStackBytes =
      size_t{1024} * 1024;  // generous: sanitizers inflate frames
  // Far more calls than any one moment of the firmware makes (a frame read byte by byte costs
  // about a thousand), and few enough that a stall is caught within a wall-clock second.
  static constexpr uint64_t kDefaultStallLimit = 1000000;

  // What stopped a stalled firmware.
  struct Stall {
    TimeUs at;       // the virtual time that stood still
    uint64_t calls;  // platform calls the firmware made at that time, at least (over the limit)
  };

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

  // The stall of the firmware since the last power-on, if it stalled (item 9).
  std::optional<Stall> stalled() const;
  // Platform calls in a row without the clock moving that, exceeded, make a stall (at least 1);
  // from the next power-on.
  void set_stall_limit(uint64_t calls);
  uint64_t stall_limit() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
