// The heap through the allocator wrappers (the image links with --wrap of malloc, free, calloc
// and realloc), and the pump-phase iterations, timed between two service calls while the motor
// is enabled.
#include "chip_measures.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "link.h"
#include "linked_app.h"

extern "C" {
// With --wrap the linker sends calls of malloc to __wrap_malloc, and the __real_ names reach the
// allocator itself.
void* __real_malloc(size_t size);
void __real_free(void* block);
}

namespace {

// Each block carries its size in front, 8 bytes so that the firmware's block stays aligned.
constexpr size_t kHeader = 8;

// Byte counts are the sizes asked for, without the header.
uint32_t g_live_bytes = 0;
uint32_t g_live_blocks = 0;
uint32_t g_peak_bytes = 0;
uint32_t g_peak_blocks = 0;
uint32_t g_allocations = 0;
uint32_t g_frees = 0;
uint32_t g_failures = 0;

uint64_t g_last_service = 0;  // timer ticks at the last service call of a pump phase, 0: none
uint32_t g_pump_iterations = 0;
uint32_t g_pump_max = 0;
uint64_t g_pump_instructions = 0;
uint64_t g_pump_link_calls = 0;
// Link call count at the last service call; the growth since then belongs to the iteration being
// timed.
uint32_t g_calls_at_last = 0;
uint32_t g_waits = 0;

}  // namespace

extern "C" void* __wrap_malloc(size_t size) {
  // Adding the header to such a size would wrap round to a tiny block.
  if (size > SIZE_MAX - kHeader) return nullptr;
  auto* raw = static_cast<uint8_t*>(__real_malloc(size + kHeader));
  if (raw == nullptr) {
    ++g_failures;
    return nullptr;
  }
  // __wrap_free and __wrap_realloc read this size back. A request for 20 bytes takes 28 from the
  // allocator and adds 20 to the live bytes.
  memcpy(raw, &size, sizeof size);
  ++g_allocations;
  g_live_bytes += static_cast<uint32_t>(size);
  ++g_live_blocks;
  if (g_live_bytes > g_peak_bytes) g_peak_bytes = g_live_bytes;
  if (g_live_blocks > g_peak_blocks) g_peak_blocks = g_live_blocks;
  return raw + kHeader;
}

extern "C" void __wrap_free(void* block) {
  if (block == nullptr) return;
  // The block must have come from these wrappers, since its size is read from the 8 bytes in
  // front.
  uint8_t* raw = static_cast<uint8_t*>(block) - kHeader;
  size_t size = 0;
  memcpy(&size, raw, sizeof size);
  ++g_frees;
  g_live_bytes -= static_cast<uint32_t>(size);
  --g_live_blocks;
  __real_free(raw);
}

extern "C" void* __wrap_calloc(size_t count, size_t size) {
  // The division finds a product that would overflow; testing size first avoids dividing by zero.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* block = __wrap_malloc(count * size);
  if (block != nullptr) memset(block, 0, count * size);
  return block;
}

extern "C" void* __wrap_realloc(void* block, size_t size) {
  if (block == nullptr) return __wrap_malloc(size);
  if (size == 0) {
    __wrap_free(block);
    return nullptr;
  }
  size_t old = 0;
  memcpy(&old, static_cast<uint8_t*>(block) - kHeader, sizeof old);
  // The block always moves, so old and new are live together: growing 100 bytes to 200 brings the
  // live count to 300 for a moment, and the peak may record it. If this fails, the old block stays
  // valid and untouched.
  void* grown = __wrap_malloc(size);
  if (grown == nullptr) return nullptr;
  memcpy(grown, block, old < size ? old : size);
  __wrap_free(block);
  return grown;
}

namespace chip_measures {

void heap(chiplink::ChipFigures& f) {
  f.heap_live_bytes = g_live_bytes;
  f.heap_live_blocks = g_live_blocks;
  f.heap_peak_bytes = g_peak_bytes;
  f.heap_peak_blocks = g_peak_blocks;
  f.heap_allocations = g_allocations;
  f.heap_frees = g_frees;
  f.heap_failures = g_failures;
}

void pump(chiplink::ChipFigures& f) {
  f.pump_iterations = g_pump_iterations;
  f.pump_iteration_instructions_max = g_pump_max;
  f.pump_instructions = g_pump_instructions;
  f.pump_link_calls = g_pump_link_calls;
  f.link_call_instructions = chiplink::call_instructions();
}

void service_call() {
  if (!linked_app_pumping()) {
    // Outside a pump phase the start mark is dropped, so the next phase does not count the gap as
    // an iteration.
    g_last_service = 0;
    return;
  }
  const uint64_t now = chiplink::ticks();
  const uint32_t calls = chiplink::calls();
  // The first call of a phase only sets the mark; three calls in a row give two iterations.
  if (g_last_service != 0) {
    const uint32_t took = chiplink::instructions(now - g_last_service);
    ++g_pump_iterations;
    g_pump_instructions += took;
    g_pump_link_calls += calls - g_calls_at_last;
    if (took > g_pump_max) g_pump_max = took;
  }
  g_last_service = now;
  g_calls_at_last = calls;
}

void waiting() {
  // Dropping the mark leaves the interval that contains the wait out of the pump figures; timing
  // starts again at the next service call.
  g_last_service = 0;
  ++g_waits;
}

uint32_t waits() {
  return g_waits;
}

}  // namespace chip_measures
