// Runs the firmware on the simulated device as the device OS would: static initialisation,
// setup() once, then loop() again and again, with the platform's own work between passes.
// The firmware runs on its own application thread (a fiber), so a run can stop at any virtual
// time, even inside a blocking call, and a restart abandons the old thread as a reset would.
#pragma once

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

class FirmwareRunner {
 public:
  explicit FirmwareRunner(Firmware fw);
  ~FirmwareRunner();

  // Powers the device on: static initialisation now; setup and loop run on the next run_until.
  void power_on();
  // Runs the firmware until the virtual clock reaches `t` (it may stop slightly later, at the
  // end of the platform call that crossed `t`). Returns false if the device is not powered.
  bool run_until(TimeUs t);
  // Abandons the running firmware thread (as a reset does) and powers on again.
  void restart();

  uint64_t loop_passes() const;
  bool in_setup() const;  // setup() has not returned yet
  // Largest stack depth the application thread has used so far, in bytes.
  size_t stack_high_water() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
