// The console output of the bare chip: the last bytes written are kept in a ring in RAM, where a
// debugger can read them; there is no USB port to send them to.
#include <cstdint>

#include "target/console_out.h"

namespace {

constexpr size_t kRingSize = 256;

struct ConsoleRing {
  uint32_t written;  // bytes written since start-up; the next one goes to written % kRingSize
  char bytes[kRingSize];
};

volatile ConsoleRing g_console = {};

}  // namespace

void target::console_begin(uint32_t /*baud*/) {}

bool target::console_ready() {
  return true;
}

void target::console_set_timeout(uint32_t /*ms*/) {}

size_t target::console_emit(const char* data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const uint32_t at = g_console.written;
    g_console.bytes[at % kRingSize] = data[i];
    g_console.written = at + 1;
  }
  return len;
}
