// Firmware that goes wrong on the linked chip, one way per image (CHIP_FAULT), for the tests that
// a fault of the chip ends the run with a finding instead of a hang:
//   1: a stack overflow (a recursion that runs into the stack's guard);
//   2: an undefined instruction (a usage fault, with its registers);
//   3: a chip that stops answering (a loop with no platform call, after setup);
//   7: a chip that never opens the link (a static object's constructor that never returns);
//   8: a chip that sends calls and never reads their answers, until both pipes are full;
// and firmware that tries to reach the host through the emulator's semihosting, which the
// emulator's confinement must refuse:
//   4: a host command (SYS_SYSTEM) that would make a file;
//   5: a host file of its choosing opened for writing and written (SYS_OPEN, SYS_WRITE);
//   6: a host file outside the link's folder read and printed on the console.
#include <cstdint>
#include <cstring>

#include "device/platform.h"
#include "link.h"
#include "linked_app.h"
#include "semihosting.h"

#ifndef CHIP_FAULT
#error "CHIP_FAULT selects the fault"
#endif

namespace {

// Each level keeps a frame of 256 bytes that the compiler cannot drop.
__attribute__((noinline)) uint32_t deeper(uint32_t n) {
  volatile uint8_t frame[256];
  frame[n % sizeof frame] = static_cast<uint8_t>(n);
  return n == 0 ? frame[0] : deeper(n - 1) + frame[n % sizeof frame];
}

#if CHIP_FAULT == 7
// Static objects are made before the application thread starts, and with it the link.
struct NeverDone {
  NeverDone() {
    for (volatile uint32_t i = 0;; i = i + 1) {
    }
  }
};
NeverDone never_done;
#endif

}  // namespace

void setup() {
  Serial.begin(9600);
  Serial.println("setup");
}

void loop() {
  delay(100);
#if CHIP_FAULT == 1
  Serial.println("recursing");
  Serial.println(static_cast<unsigned long>(deeper(1000)));
#elif CHIP_FAULT == 2
  Serial.println("undefined instruction");
  __asm__ volatile("udf #7");
#elif CHIP_FAULT == 3
  Serial.println("spinning");
  for (volatile uint32_t i = 0;; i = i + 1) {
  }
#elif CHIP_FAULT == 4
  static const char command[] = "touch /tmp/sampler-chip-escape-system";
  const uint32_t args[2] = {reinterpret_cast<uint32_t>(command), sizeof command - 1};
  Serial.println("host command");
  Serial.println(static_cast<long>(chiplink::semihosting::call(0x12, args)));
#elif CHIP_FAULT == 5
  const int32_t file = chiplink::semihosting::open("/tmp/sampler-chip-escape-open", true);
  Serial.println("host file opened for writing");
  Serial.println(static_cast<long>(file));
  if (file >= 0) (void)chiplink::semihosting::write_all(file, "escaped\n", 8);
#elif CHIP_FAULT == 6
  const int32_t file = chiplink::semihosting::open("/etc/passwd", false);
  Serial.println("host file opened for reading");
  Serial.println(static_cast<long>(file));
  char text[64] = {};
  if (file >= 0 && chiplink::semihosting::read_some(file, text, sizeof text - 1) > 0) {
    Serial.println(text);
  }
#elif CHIP_FAULT == 8
  // A second writer of the request pipe, past the link's own calls.
  const int32_t requests = chiplink::semihosting::open("link.req", true);
  Serial.println("flooding");
  chiplink::RequestHeader h{};
  h.magic = chiplink::kMagic;
  h.op = static_cast<uint32_t>(chiplink::Op::kIdle);
  h.now_us = chiplink::clock_us();
  for (;;) {
    ++h.now_us;
    (void)chiplink::semihosting::write_all(requests, &h, sizeof h);
  }
#endif
}

void linked_app_figures(chiplink::ChipFigures& /*f*/) {}
bool linked_app_idle() {
  return false;
}
bool linked_app_pumping() {
  return false;
}
