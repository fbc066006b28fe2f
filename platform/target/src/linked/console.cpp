// The console of the linked chip: the port and every byte go to the host's console, which the
// simulator logs line by line.
#include "link.h"
#include "target/console_out.h"

using chiplink::Op;

void target::console_begin(uint32_t baud) {
  chiplink::post(Op::kSerialBegin, baud);
}

bool target::console_ready() {
  return chiplink::value(Op::kSerialReady) != 0;
}

void target::console_set_timeout(uint32_t ms) {
  chiplink::post(Op::kSerialTimeout, ms);
}

size_t target::console_emit(const char* data, size_t len) {
  size_t sent = 0;
  while (sent < len) {
    const size_t n = len - sent < chiplink::kMaxPayload ? len - sent : chiplink::kMaxPayload;
    chiplink::Call c;
    c.op = Op::kSerialWrite;
    c.payload = data + sent;
    c.length = static_cast<uint32_t>(n);
    chiplink::post(c);
    sent += n;
  }
  return sent;
}
