// Platform pin functions on the simulated device: each spends its cost, then acts on the pins.
#include "device/pins.h"
#include "sim/device.h"
#include "sim/heap_probe.h"

// Gives the firmware its pin calls by passing them to the device's PinBank. Each call spends its
// cost first and reads the clock afterwards, so the time it hands on is that of the call's end.
void pinMode(pin_t pin, PinMode mode) {
  const sim::PlatformCall platform_call;
  sim::SimDevice& d = sim::device();
  d.spend(d.cost().pin_access_us);
  d.pins().mode(pin, mode, d.clock().now());
}

void digitalWrite(pin_t pin, uint8_t value) {
  const sim::PlatformCall platform_call;
  sim::SimDevice& d = sim::device();
  d.spend(d.cost().pin_access_us);
  d.pins().write(pin, value, d.clock().now());
}

int32_t digitalRead(pin_t pin) {
  const sim::PlatformCall platform_call;
  sim::SimDevice& d = sim::device();
  d.spend(d.cost().pin_access_us);
  // Evaluated after the spend, so an input that changes during the call's cost is already seen.
  return d.pins().read(pin, d.clock().now());
}

int32_t analogRead(pin_t pin) {
  const sim::PlatformCall platform_call;
  sim::SimDevice& d = sim::device();
  d.spend(d.cost().analog_read_us);
  return d.pins().analog_read(pin, d.clock().now());
}

void analogWrite(pin_t pin, uint32_t value) {
  const sim::PlatformCall platform_call;
  sim::SimDevice& d = sim::device();
  d.spend(d.cost().pin_access_us);
  // Leaves the pin's mode and digital level alone; the value only goes to the trace.
  d.pins().analog_write(pin, value, d.clock().now());
}
