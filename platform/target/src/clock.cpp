// The device clock from the system timer: a 1 ms interrupt counts milliseconds, and micros()
// adds the timer's progress inside the current millisecond. Both wrap as 32-bit counters.
#include <cstdint>

#include "device/time.h"
#include "target/cortex_m.h"
#include "target/runtime.h"

TimeClass Time;

namespace {

constexpr uint32_t kCoreClockHz = 64000000;
constexpr uint32_t kTicksPerMs = kCoreClockHz / 1000;
constexpr uint32_t kTicksPerUs = kCoreClockHz / 1000000;

volatile uint32_t g_millis = 0;

}  // namespace

extern "C" void target_clock_start() {
  target::SYST_CSR() = 0;
  target::SYST_RVR() = kTicksPerMs - 1;
  target::SYST_CVR() = 0;
  // Lowest priority for the tick (the top byte of SHPR3).
  target::SCB_SHPR3() = (target::SCB_SHPR3() & 0x00FFFFFFu) | 0xF0000000u;
  target::SYST_CSR() =
      target::SYST_CSR_CLKSOURCE_CPU | target::SYST_CSR_TICKINT | target::SYST_CSR_ENABLE;
}

extern "C" void SysTick_Handler() {
  g_millis = g_millis + 1;
}

uint32_t millis() {
  return g_millis;
}

uint32_t micros() {
  uint32_t ms = 0;
  uint32_t count = 0;
  // Read the count between two equal readings of the millisecond counter, so both belong to
  // the same millisecond.
  do {
    ms = g_millis;
    count = target::SYST_CVR();
  } while (ms != g_millis);
  // With interrupts masked the counter may have reloaded while its tick is still pending.
  if ((target::SCB_ICSR() & target::SCB_ICSR_PENDSTSET) != 0 && count > kTicksPerMs / 2) ++ms;
  const uint32_t elapsed_ticks = kTicksPerMs - 1 - count;
  return ms * 1000u + elapsed_ticks / kTicksPerUs;
}

void delayMicroseconds(uint32_t us) {
  const uint32_t start = micros();
  while (micros() - start < us) {
  }
}

void delay(uint32_t ms) {
  // Counted in whole microsecond steps so that a long delay does not drift.
  uint32_t start = micros();
  while (ms > 0) {
    if (micros() - start >= 1000u) {
      start += 1000u;
      --ms;
    }
  }
}

// The bare chip has no wall clock: minutes are counted from power-on.
int TimeClass::minute() {
  return static_cast<int>((millis() / 60000u) % 60u);
}
