// Platform time functions on the simulated device: each reads or spends virtual time.
#include "device/time.h"
#include "sim/device.h"
#include "sim/heap_probe.h"

TimeClass Time;

// The value is taken at the end of the call, after its cost has been spent.
uint32_t millis() {
  const sim::PlatformCall platform_call;
  sim::SimDevice& d = sim::device();
  d.spend(d.cost().clock_read_us);
  return d.uptime_millis();
}

uint32_t micros() {
  const sim::PlatformCall platform_call;
  sim::SimDevice& d = sim::device();
  d.spend(d.cost().clock_read_us);
  return d.uptime_micros();
}

// Waiting drives the simulation: every event that falls due meanwhile runs at its own time.
// delay(0) still costs a clock read, so that a loop around it cannot stand still.
void delay(uint32_t ms) {
  const sim::PlatformCall platform_call;
  sim::SimDevice& d = sim::device();
  d.clock().advance(ms != 0 ? uint64_t{ms} * 1000u : d.cost().clock_read_us);
}

void delayMicroseconds(uint32_t us) {
  const sim::PlatformCall platform_call;
  sim::device().clock().advance(us);
}

int TimeClass::minute() {
  const sim::PlatformCall platform_call;
  sim::SimDevice& d = sim::device();
  d.spend(d.cost().clock_read_us);
  return d.wall_minute();
}
