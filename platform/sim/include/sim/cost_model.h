// The virtual-time cost model: how much device time each platform call consumes, so that the
// firmware's busy loops progress as they would on the chip.
#pragma once

#include <cstdint>

namespace sim {

// All figures in microseconds of virtual time. The defaults approximate a 64 MHz Cortex-M4F
// running the device OS; a scenario's device profile may override each one.
//
// The host build spends nothing for the firmware's own instructions between its platform calls,
// and a pump phase's pace follows the length of its loop's iterations (a step waits for the
// first iteration after its interval). The clock, pin and socket figures are therefore
// calibrated against the firmware image on the emulated chip, where every instruction takes its
// time: they carry a share of that work as well as the calls' own cost. At 3 us each, the host's
// prime, sample and purge times agree with the chip's within 0.4 % (the differential test's
// scenarios, a 900 mL sample through a Dash outage among them); at the earlier 1, 2 and 5 us the
// host's prime and purge ran 1.5 % short.
//
// Every call that the firmware can poll in a loop costs at least 1 us, so that no polling loop
// can run forever without time moving; scenarios may not set those costs to 0, and a profile
// made in code that does is caught by the runner's stall watch (runner.h). With these defaults one
// iteration of a pump phase (a millis read, a digital read, the stepper's micros read and step
// pulse, and one Cloud.process through the Dash client's run) costs 50 to 60 us, well under the
// 1000 us step interval, and one pass of loop() costs about 1 ms of platform overhead, as on the
// device.
struct CostModel {
  // Between two passes of loop() the device OS runs its own housekeeping (cloud and modem
  // state machines, watchdog) and hands control back about once per millisecond.
  uint32_t loop_overhead_us = 1000;
  // One Cloud.process() or system_process(): one pass of the cloud state machine with nothing
  // to receive, a few thousand instructions.
  uint32_t process_us = 40;
  // millis(), micros(), Time.minute(): a counter read and a scaling, a few dozen instructions,
  // and the firmware's own work around it (calibrated, above).
  uint32_t clock_read_us = 3;
  // pinMode, digitalRead/Write, analogWrite: a pin-map lookup and a register access through the
  // hardware layer, about a hundred instructions, and the firmware's own work around it.
  uint32_t pin_access_us = 3;
  // One 12-bit ADC conversion including its sampling time and the driver around it.
  uint32_t analog_read_us = 10;
  // A non-blocking socket or cloud call (available, connected, status): a call into the
  // device OS's socket layer, which answers from the modem's last socket report.
  uint32_t net_call_us = 3;
  // Serial begin, readiness test, setTimeout, and each print/println/write call: a call into the
  // USB driver that queues the bytes.
  uint32_t console_call_us = 2;
  // Per character written to the console: the USB port is buffered and fast, so nothing.
  uint32_t console_char_us = 0;
  // Cellular.RSSI(): one command to the modem over its serial command channel and its answer.
  uint32_t signal_query_us = 10000;
};

}  // namespace sim
