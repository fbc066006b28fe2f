// The chip's end of the link: one request, one answer, the chip's clock kept equal to the host's.
#include "link.h"

#include <cstring>

#include "semihosting.h"
#include "target/cortex_m.h"
#include "target/runtime.h"

namespace chiplink {

// One request and its answer, on a link already open.
Answer exchange(const Call& c, void* answer, uint32_t capacity);

namespace {

constexpr uint32_t kTimerHz = 25000000;  // the board model's system clock drives the timer
constexpr uint32_t kTicksPerMs = kTimerHz / 1000;
constexpr uint32_t kTicksPerUs = kTimerHz / 1000000;

volatile uint64_t g_ms = 0;  // timer interrupts since reset
uint64_t g_offset_us = 0;    // time the host's calls took, added to the chip's own

int32_t g_requests = -1;
int32_t g_answers = -1;
char g_device_id[32] = "";
uint32_t g_process_us = 0;
uint32_t g_calls = 0;
uint32_t g_call_instructions = 0;

// Requests wait here, posted ones and then the one that wants an answer, and leave in one write:
// the host never sees half of one.
constexpr uint32_t kOutBytes = 4096;
struct Outgoing {
  uint32_t used;
  uint8_t bytes[kOutBytes];
};
Outgoing g_out;

// The answer arrives in one write of the host; it is read whole, header and payload.
struct Incoming {
  AnswerHeader header;
  uint8_t payload[kMaxPayload];
};
Incoming g_in;

[[noreturn]] void lost(const char* reason) {
  FaultRecord r{};
  r.kind = static_cast<uint32_t>(FaultKind::kHalt);
  // Nobody may be listening any more; try, then end.
  fail(r, reason);
}

uint64_t ms_and_count(uint32_t& count) {
  uint64_t ms = 0;
  // Both from the same millisecond: read the count between two equal readings of the counter.
  do {
    ms = g_ms;
    count = target::SYST_CVR();
  } while (ms != g_ms);
  if ((target::SCB_ICSR() & target::SCB_ICSR_PENDSTSET) != 0 && count > kTicksPerMs / 2) ++ms;
  return ms;
}

}  // namespace

uint64_t ticks() {
  uint32_t count = 0;
  const uint64_t ms = ms_and_count(count);
  return ms * kTicksPerMs + (kTicksPerMs - 1 - count);
}

uint64_t clock_us() {
  uint32_t count = 0;
  const uint64_t ms = ms_and_count(count);
  return ms * 1000u + (kTicksPerMs - 1 - count) / kTicksPerUs + g_offset_us;
}

void spend(uint32_t us) {
  g_offset_us += us;
}

uint32_t process_us() {
  return g_process_us;
}

void follow_host(uint64_t host_us) {
  const uint64_t now = clock_us();
  if (host_us > now) g_offset_us += host_us - now;
}

void wait_for_tick() {
  __asm__ volatile("wfi" ::: "memory");
}

void open() {
  if (g_requests >= 0) return;
  // Opened in this order by both ends: each open of a pipe waits for the other end.
  g_requests = semihosting::open("link.req", true);
  g_answers = semihosting::open("link.ans", false);
  if (g_requests < 0 || g_answers < 0) semihosting::exit(70);
  Greeting hello{};
  if (exchange(Call{Op::kHello}, &hello, sizeof hello).length != sizeof hello) {
    lost("the host's greeting is broken");
  }
  memcpy(g_device_id, hello.device_id, sizeof g_device_id);
  g_device_id[sizeof g_device_id - 1] = '\0';
  g_process_us = hello.process_us;
  // What one call costs the chip itself: the least of a few empty rounds.
  g_call_instructions = UINT32_MAX;
  for (int i = 0; i < 4; ++i) {
    const uint64_t start = ticks();
    (void)exchange(Call{Op::kIdle}, nullptr, 0);
    const uint32_t took = instructions(ticks() - start);
    if (took < g_call_instructions) g_call_instructions = took;
  }
}

uint32_t calls() {
  return g_calls;
}

uint32_t call_instructions() {
  return g_call_instructions;
}

Answer call(const Call& c, void* answer, uint32_t capacity) {
  // The firmware's static objects may reach the platform before the image's thread starts.
  if (g_requests < 0) open();
  ++g_calls;
  return exchange(c, answer, capacity);
}

void flush() {
  if (g_out.used == 0) return;
  if (!semihosting::write_all(g_requests, g_out.bytes, g_out.used)) {
    lost("the host closed the link");
  }
  g_out.used = 0;
}

// Puts the request into the outgoing buffer, after what is already there.
void append(const Call& c, bool posted) {
  const uint32_t length = c.length + c.length2;
  if (length > kMaxPayload) lost("a link request larger than the link takes");
  if (g_out.used + sizeof(RequestHeader) + length > kOutBytes) flush();
  const uint32_t op = static_cast<uint32_t>(c.op) | (posted ? kPosted : 0u);
  const RequestHeader h{kMagic, op, length, c.arg0, c.arg1, c.arg2, clock_us()};
  uint8_t* at = g_out.bytes + g_out.used;
  memcpy(at, &h, sizeof h);
  if (c.length > 0) memcpy(at + sizeof h, c.payload, c.length);
  if (c.length2 > 0) memcpy(at + sizeof h + c.length, c.payload2, c.length2);
  g_out.used += sizeof h + length;
}

void post(const Call& c) {
  if (g_requests < 0) open();
  ++g_calls;
  append(c, true);
}

Answer exchange(const Call& c, void* answer, uint32_t capacity) {
  append(c, false);
  flush();
  uint32_t got = 0;
  auto* in = reinterpret_cast<uint8_t*>(&g_in);
  while (got < sizeof g_in.header || got < sizeof g_in.header + g_in.header.length) {
    const uint32_t want =
        got < sizeof g_in.header ? sizeof g_in : sizeof g_in.header + g_in.header.length;
    const int32_t n = semihosting::read_some(g_answers, in + got, want - got);
    if (n <= 0) lost("the host's answer broke off");
    got += static_cast<uint32_t>(n);
    if (got >= sizeof g_in.header &&
        (g_in.header.magic != kMagic || g_in.header.length > kMaxPayload)) {
      lost("the host's answer is broken");
    }
  }
  const uint32_t kept = g_in.header.length < capacity ? g_in.header.length : capacity;
  if (kept > 0) memcpy(answer, g_in.payload, kept);
  follow_host(g_in.header.now_us);
  return Answer{g_in.header.value, kept};
}

const char* device_id() {
  open();  // a static object may ask before any call has opened the link
  return g_device_id;
}

[[noreturn]] void fail(const FaultRecord& record, const char* reason) {
  if (g_requests >= 0) {
    // What was posted goes first; a failure here cannot be reported anywhere.
    if (g_out.used > 0) (void)semihosting::write_all(g_requests, g_out.bytes, g_out.used);
    g_out.used = 0;
    struct {
      RequestHeader header;
      FaultRecord record;
      char reason[64];
    } out{};
    size_t n = 0;
    while (reason != nullptr && n < sizeof out.reason && reason[n] != '\0') ++n;
    if (n > 0) memcpy(out.reason, reason, n);
    out.header = RequestHeader{kMagic,
                               static_cast<uint32_t>(Op::kFault),
                               static_cast<uint32_t>(sizeof out.record + n),
                               0,
                               0,
                               0,
                               clock_us()};
    out.record = record;
    (void)semihosting::write_all(g_requests, &out, sizeof out.header + sizeof out.record + n);
  }
  semihosting::exit(3);
}

}  // namespace chiplink

extern "C" void target_clock_start() {
  target::SYST_CSR() = 0;
  target::SYST_RVR() = chiplink::kTicksPerMs - 1;
  target::SYST_CVR() = 0;
  target::SCB_SHPR3() = (target::SCB_SHPR3() & 0x00FFFFFFu) | 0xF0000000u;
  target::SYST_CSR() =
      target::SYST_CSR_CLKSOURCE_CPU | target::SYST_CSR_TICKINT | target::SYST_CSR_ENABLE;
}

extern "C" void SysTick_Handler() {
  chiplink::g_ms = chiplink::g_ms + 1;
}
