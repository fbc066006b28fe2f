// The device clock of the linked chip: the system timer's own time plus what the host's calls
// took (a connect blocks in the modem for as long as the world says). Waiting lets the host go
// on: a delay tells the host each millisecond, so the world keeps pace with the chip.
#include "chip_measures.h"
#include "device/time.h"
#include "link.h"

TimeClass Time;

uint32_t millis() {
  return static_cast<uint32_t>(chiplink::clock_us() / 1000u);
}

uint32_t micros() {
  return static_cast<uint32_t>(chiplink::clock_us());
}

void delayMicroseconds(uint32_t us) {
  const uint64_t end = chiplink::clock_us() + us;
  while (chiplink::clock_us() < end) {
  }
}

void delay(uint32_t ms) {
  chip_measures::waiting();
  const uint64_t end = chiplink::clock_us() + uint64_t{ms} * 1000u;
  uint64_t told = chiplink::clock_us();
  for (;;) {
    const uint64_t now = chiplink::clock_us();
    if (now >= end) break;
    if (now - told >= 1000u) {
      chiplink::post(chiplink::Op::kIdle);
      chiplink::flush();  // the host goes on with the world while the chip sleeps
      told = chiplink::clock_us();
      continue;
    }
    // Sleep through whole milliseconds; spin through the last one, so the delay ends on time.
    if (end - now > 1000u) chiplink::wait_for_tick();
  }
}

// The minute is asked once and then kept until the host said it ends.
int TimeClass::minute() {
  static int minute = 0;
  static uint64_t until_us = 0;
  if (chiplink::clock_us() >= until_us) {
    chiplink::Call c;
    c.op = chiplink::Op::kMinute;
    uint64_t ends = 0;
    const chiplink::Answer a = chiplink::call(c, &ends, sizeof ends);
    minute = a.value;
    until_us = a.length == sizeof ends ? ends : 0;
  }
  return minute;
}
