// Faults of the linked chip are reported to the host with the registers that locate them, and
// end the emulator: the run then fails with a finding instead of hanging.
#include <cstdint>

#include "link.h"
#include "target/runtime.h"

extern "C" {
extern uint32_t __stack_bottom;
}

namespace {

volatile uint32_t& reg(uintptr_t address) {
  return *reinterpret_cast<volatile uint32_t*>(address);
}

constexpr uint32_t kGuardBytes = 32;
constexpr uint32_t kMmarValid = 1u << 7;
constexpr uint32_t kMStkErr = 1u << 4;  // memory fault while stacking the exception frame
constexpr uint32_t kStkErr = 1u << 12;  // bus fault while stacking

bool in_guard(uint32_t address) {
  const uint32_t bottom = reinterpret_cast<uint32_t>(&__stack_bottom);
  return address - bottom < kGuardBytes;
}

}  // namespace

// Called by the handlers below with the stacked frame of the interrupted code.
extern "C" [[noreturn]] void linked_fault(const uint32_t* frame, uint32_t kind) {
  chiplink::FaultRecord r{};
  r.cfsr = reg(0xE000ED28);
  r.hfsr = reg(0xE000ED2C);
  r.mmfar = reg(0xE000ED34);
  r.bfar = reg(0xE000ED38);
  r.sp = reinterpret_cast<uint32_t>(frame);
  r.kind = kind;
  const bool stacking_failed = (r.cfsr & (kMStkErr | kStkErr)) != 0;
  const bool guard_hit =
      ((r.cfsr & kMmarValid) != 0 && in_guard(r.mmfar)) ||
      (stacking_failed && r.sp - reinterpret_cast<uint32_t>(&__stack_bottom) < kGuardBytes + 32u);
  if (guard_hit || stacking_failed) {
    // The frame never reached memory: the faulting code's registers are lost with it.
    if (guard_hit) r.kind = static_cast<uint32_t>(chiplink::FaultKind::kStackOverflow);
  } else {
    r.lr = frame[5];
    r.pc = frame[6];
  }
  chiplink::fail(r, guard_hit ? "stack overflow" : "fault");
}

#define SAMPLER_FAULT_HANDLER(name, kind)         \
  extern "C" __attribute__((naked)) void name() { \
    __asm__ volatile(                             \
        "tst lr, #4\n"                            \
        "ite eq\n"                                \
        "mrseq r0, msp\n"                         \
        "mrsne r0, psp\n"                         \
        "movs r1, %0\n"                           \
        "b linked_fault\n" ::"i"(kind));          \
  }

SAMPLER_FAULT_HANDLER(HardFault_Handler, 1)
SAMPLER_FAULT_HANDLER(MemManage_Handler, 2)
SAMPLER_FAULT_HANDLER(BusFault_Handler, 3)
SAMPLER_FAULT_HANDLER(UsageFault_Handler, 4)

// The firmware halts (memory exhausted, a failed assertion, a pure virtual call): the host hears
// why and where from.
extern "C" [[noreturn]] void target_halt(const char* reason) {
  chiplink::FaultRecord r{};
  r.kind = static_cast<uint32_t>(chiplink::FaultKind::kHalt);
  r.lr = reinterpret_cast<uint32_t>(__builtin_return_address(0));
  chiplink::fail(r, reason);
}
