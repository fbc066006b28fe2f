// Start-up of the bare Cortex-M4F: the vector table, the reset handler (FPU on, .data copied,
// .bss zeroed, timer started, constructors run, then the image's main) and the fault handlers.
#include <cstdint>

#include "target/cortex_m.h"
#include "target/runtime.h"

extern "C" {
// Laid out by the linker script.
extern uint32_t __stack_top;
extern uint32_t __data_start;
extern uint32_t __data_end;
extern const uint32_t __data_load;
extern uint32_t __bss_start__;
extern uint32_t __bss_end__;
using Constructor = void (*)();
extern Constructor __preinit_array_start[];
extern Constructor __preinit_array_end[];
extern Constructor __init_array_start[];
extern Constructor __init_array_end[];

// Names the module for the registration of static destructors; this image is the only module.
void* __dso_handle = nullptr;

[[noreturn]] void Reset_Handler();
void Default_Handler();
void NMI_Handler() __attribute__((weak, alias("Default_Handler")));
void HardFault_Handler() __attribute__((weak, alias("Default_Handler")));
void MemManage_Handler() __attribute__((weak, alias("Default_Handler")));
void BusFault_Handler() __attribute__((weak, alias("Default_Handler")));
void UsageFault_Handler() __attribute__((weak, alias("Default_Handler")));
void SVC_Handler() __attribute__((weak, alias("Default_Handler")));
void DebugMon_Handler() __attribute__((weak, alias("Default_Handler")));
void PendSV_Handler() __attribute__((weak, alias("Default_Handler")));
}

namespace {

using Handler = void (*)();

// The core's 16 entries: initial stack pointer, reset, and the system exceptions. No peripheral
// interrupt is ever enabled by this backend, so the table ends there.
__attribute__((section(".vectors"), used)) const Handler kVectors[16] = {
    reinterpret_cast<Handler>(&__stack_top),
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    DebugMon_Handler,
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
};

}  // namespace

extern "C" void Default_Handler() {
  target_halt("unexpected exception");
}

extern "C" [[noreturn]] void Reset_Handler() {
  // The FPU first: code built for hard float may use its registers anywhere below.
  target::SCB_CPACR() = target::SCB_CPACR() | target::SCB_CPACR_CP10_CP11_FULL;
  target::dsb();
  target::isb();

  const uint32_t* from = &__data_load;
  for (uint32_t* to = &__data_start; to < &__data_end;) *to++ = *from++;
  for (uint32_t* p = &__bss_start__; p < &__bss_end__;) *p++ = 0;

  target_clock_start();
  for (Constructor* c = __preinit_array_start; c < __preinit_array_end; ++c) (*c)();
  for (Constructor* c = __init_array_start; c < __init_array_end; ++c) (*c)();

  target_image_main();
  target_halt("the image's main returned");
}

extern "C" [[noreturn]] __attribute__((weak)) void target_halt(const char* /*reason*/) {
  target::disable_interrupts();
  for (;;) {
  }
}
