// The virtual-time cost model: how much device time each platform call consumes, so that the
// firmware's busy loops progress as they would on the chip.
#pragma once

#include <cstdint>

namespace sim {

// All figures in microseconds of virtual time. Defaults approximate a 64 MHz Cortex-M4F running
// the device OS; a scenario's device profile may override each one.
struct CostModel {
  uint32_t loop_overhead_us = 1000;  // the platform's own work between two passes of loop()
  uint32_t process_us = 40;          // one Cloud.process() / system_process() call
  uint32_t clock_read_us = 1;        // millis() or micros()
  uint32_t pin_access_us = 2;        // pinMode, digitalRead/Write, analogWrite
  uint32_t analog_read_us = 10;      // one ADC conversion
  uint32_t net_call_us = 5;          // a non-blocking socket call (available, connected, status)
  uint32_t console_char_us = 0;      // per character written to the console (USB is fast)
};

}  // namespace sim
