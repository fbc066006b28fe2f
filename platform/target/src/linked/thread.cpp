// The application thread of the linked image: the firmware's setup() and loop() as the device OS
// runs them, with what only the chip can measure sent to the host after every pass: the painted
// stack's high-water mark, the heap, and the instructions an idle pass and a pump iteration take.
//
// The thread runs on the process stack (the firmware's 6144 bytes, with a guard region at its
// bottom that the memory protection unit forbids), while the interrupts and the fault handlers
// run on a stack of their own, as on the device: an overflow then faults cleanly and the handler
// can still report it.
#include <cstdint>
#include <cstring>

#include "chip_measures.h"
#include "link.h"
#include "linked_app.h"
#include "target/runtime.h"

void setup();
void loop();

extern "C" {
extern uint32_t __stack_bottom;
extern uint32_t __stack_top;
}

namespace {

constexpr uint32_t kPaint = 0x5AFE57AC;
constexpr uint32_t kGuardBytes = 32;  // the smallest region the protection unit takes

// Fills the stack below this function's frame with a pattern, so its deepest use shows later.
__attribute__((noinline)) void paint_stack() {
  const uintptr_t limit = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 128;
  const uintptr_t from = reinterpret_cast<uintptr_t>(&__stack_bottom) + kGuardBytes;
  for (uintptr_t p = from; p < limit; p += 4) *reinterpret_cast<volatile uint32_t*>(p) = kPaint;
}

// Bytes of the stack ever used: from the top down to the lowest word no longer painted. The
// high-water mark only grows, so the search starts from the bottom and stops at the first word
// written.
uint32_t stack_used() {
  const uintptr_t top = reinterpret_cast<uintptr_t>(&__stack_top);
  uintptr_t p = reinterpret_cast<uintptr_t>(&__stack_bottom) + kGuardBytes;
  while (p < top && *reinterpret_cast<const volatile uint32_t*>(p) == kPaint) p += 4;
  return static_cast<uint32_t>(top - p);
}

volatile uint32_t& reg(uintptr_t address) {
  return *reinterpret_cast<volatile uint32_t*>(address);
}

// Region 0 of the protection unit: no access to the guard at the stack's bottom; the default
// memory map everywhere else. Memory, bus and usage faults get their own handlers.
void guard_stack() {
  reg(0xE000ED98) = 0;                                            // MPU_RNR
  reg(0xE000ED9C) = reinterpret_cast<uint32_t>(&__stack_bottom);  // MPU_RBAR
  // XN, access permission 0 (none), size 2^(4+1) = 32 B, enabled.
  reg(0xE000EDA0) = (1u << 28) | ((5u - 1u) << 1) | 1u;
  reg(0xE000ED94) = (1u << 2) | 1u;                                          // PRIVDEFENA, ENABLE
  reg(0xE000ED24) = reg(0xE000ED24) | (1u << 16) | (1u << 17) | (1u << 18);  // SHCSR
  __asm__ volatile("dsb\n isb" ::: "memory");
}

chiplink::ChipFigures g_figures{};

void send_figures() {
  chiplink::ChipFigures& f = g_figures;
  linked_app_figures(f);
  chip_measures::heap(f);
  chip_measures::pump(f);
  if (f.passes % 64u == 0) f.stack_high_water = stack_used();
  f.stack_size = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&__stack_top) -
                                       reinterpret_cast<uintptr_t>(&__stack_bottom));
  chiplink::Call c;
  c.op = chiplink::Op::kPassEnd;
  c.payload = &f;
  c.length = sizeof f;
  chiplink::post(c);
}

}  // namespace

extern "C" [[noreturn]] void linked_thread_main() {
  paint_stack();
  guard_stack();
  chiplink::open();
  g_figures.stack_high_water = stack_used();
  setup();
  chiplink::post(chiplink::Op::kSetupDone);
  for (;;) {
    const uint64_t start = chiplink::ticks();
    const bool idle = linked_app_idle();
    const uint32_t waits = chip_measures::waits();
    loop();
    const uint32_t took = chiplink::instructions(chiplink::ticks() - start);
    ++g_figures.passes;
    // An idle pass that waited (a reconnection's pause) is not the loop's own work.
    if (idle && linked_app_idle() && waits == chip_measures::waits()) {
      g_figures.idle_pass_instructions = took;
      if (took > g_figures.idle_pass_instructions_max) g_figures.idle_pass_instructions_max = took;
    }
    chip_measures::waiting();
    send_figures();
    // The device OS's own work between two passes: the rest of this millisecond.
    chiplink::wait_for_tick();
  }
}

namespace {
__attribute__((aligned(8))) uint8_t g_handler_stack[2048];
}

// Moves the application thread onto the process stack at the top of the firmware's stack and
// gives the handlers their own, then runs the thread.
extern "C" __attribute__((naked, noreturn)) int target_image_main() {
  __asm__ volatile(
      "ldr r0, =%c0\n"
      "add r0, r0, %1\n"
      "ldr r1, =__stack_top\n"
      "msr psp, r1\n"
      "movs r2, #2\n"
      "msr control, r2\n"
      "isb\n"
      "msr msp, r0\n"
      "b linked_thread_main\n"
      :
      : "i"(g_handler_stack), "i"(sizeof g_handler_stack));
}
