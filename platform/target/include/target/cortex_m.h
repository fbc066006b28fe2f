// Core registers of the Cortex-M4F that the bare-chip backend touches (system timer, FPU access).
#pragma once

#include <cstdint>

namespace target {

// Registers are reached through functions, not reference variables: the start-up code uses them
// before any static initialisation has run.
inline volatile uint32_t& reg(uintptr_t address) {
  return *reinterpret_cast<volatile uint32_t*>(address);
}

// System timer (SysTick).
inline volatile uint32_t& SYST_CSR() {
  return reg(0xE000E010);
}  // control and status
inline volatile uint32_t& SYST_RVR() {
  return reg(0xE000E014);
}  // reload value
inline volatile uint32_t& SYST_CVR() {
  return reg(0xE000E018);
}  // current value, counts down
constexpr uint32_t SYST_CSR_ENABLE = 1u << 0;
constexpr uint32_t SYST_CSR_TICKINT = 1u << 1;
constexpr uint32_t SYST_CSR_CLKSOURCE_CPU = 1u << 2;

// System control block.
inline volatile uint32_t& SCB_ICSR() {
  return reg(0xE000ED04);
}  // interrupt control and state
inline volatile uint32_t& SCB_SHPR3() {
  return reg(0xE000ED20);
}  // priorities of PendSV and SysTick
inline volatile uint32_t& SCB_CPACR() {
  return reg(0xE000ED88);
}  // coprocessor access
inline volatile uint32_t& SCB_AIRCR() {
  return reg(0xE000ED0C);
}  // application interrupt and reset control
constexpr uint32_t SCB_AIRCR_SYSRESETREQ = (0x05FAu << 16) | (1u << 2);
constexpr uint32_t SCB_ICSR_PENDSTSET = 1u << 26;
constexpr uint32_t SCB_CPACR_CP10_CP11_FULL = 0xFu << 20;

inline void dsb() {
  __asm volatile("dsb" ::: "memory");
}
inline void isb() {
  __asm volatile("isb" ::: "memory");
}
inline void disable_interrupts() {
  __asm volatile("cpsid i" ::: "memory");
}

// Asks the system for a reset and waits for it.
[[noreturn]] inline void system_reset() {
  dsb();
  SCB_AIRCR() = SCB_AIRCR_SYSRESETREQ;
  dsb();
  for (;;) {
  }
}

}  // namespace target
