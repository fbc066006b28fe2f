// The chip's end of the link to the simulator (link_protocol.h): requests over semihosting files
// on host pipes, and the chip's clock, which the host's answers keep equal to the world's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/link_protocol.h"

namespace chiplink {

// The numbers and bytes of one call.
struct Call {
  Op op = Op::kIdle;
  uint32_t arg0 = 0;
  uint32_t arg1 = 0;
  uint32_t arg2 = 0;
  const void* payload = nullptr;
  uint32_t length = 0;
  // A second run of payload bytes sent after the first (a name and its data, say).
  const void* payload2 = nullptr;
  uint32_t length2 = 0;
};

// What came back: the value, and the payload copied into the caller's buffer (bytes beyond
// its capacity are dropped).
struct Answer {
  int32_t value = 0;
  uint32_t length = 0;
};

// Opens the pipes and greets the host, whose answer gives the device id; once only, and on the
// first call at the latest. On failure the chip stops (there is nobody to run for).
void open();
// One round: sends the call, waits for the answer. The chip's clock stands still meanwhile and
// then reads the host's time.
Answer call(const Call& c, void* answer = nullptr, uint32_t capacity = 0);
// Posts a call whose result the chip does not need: it leaves with the next call that waits.
void post(const Call& c);
inline void post(Op op, uint32_t arg0 = 0, uint32_t arg1 = 0, uint32_t arg2 = 0) {
  Call c;
  c.op = op;
  c.arg0 = arg0;
  c.arg1 = arg1;
  c.arg2 = arg2;
  post(c);
}
// Sends what is posted without waiting for anything.
void flush();
inline int32_t value(Op op, uint32_t arg0 = 0, uint32_t arg1 = 0, uint32_t arg2 = 0) {
  Call c;
  c.op = op;
  c.arg0 = arg0;
  c.arg1 = arg1;
  c.arg2 = arg2;
  return call(c).value;
}

// Link calls made since reset.
uint32_t calls();
// The instructions of one link call on the chip's side (the least of a few rounds).
uint32_t call_instructions();

// The device id the host gave in its greeting.
const char* device_id();

// The chip's clock in microseconds since reset, with the time the host's calls took.
uint64_t clock_us();
// System-timer ticks since reset: the chip's own work only (host calls stop it).
uint64_t ticks();
// Emulated instructions in `ticks` of the system timer (instruction counting: 16 ns each, the
// timer at 25 MHz).
inline uint32_t instructions(uint64_t ticks) {
  const uint64_t n = ticks * 5u / 2u;
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}
// Moves the chip's clock on by `us`: the device OS's work behind a posted call, whose time the
// host cannot report back.
void spend(uint32_t us);
// What one Cloud.process() costs the device OS, as the host said.
uint32_t process_us();
// Makes the chip's clock read `host_us` from now on (never backwards).
void follow_host(uint64_t host_us);
// Sleeps until the next timer tick (an interrupt wakes the core).
void wait_for_tick();

// Reports a fault and ends the emulator; never returns.
[[noreturn]] void fail(const FaultRecord& record, const char* reason);

}  // namespace chiplink
