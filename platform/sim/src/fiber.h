// A fiber on a heap stack: the simulated device's application thread. Internal to the runner.
// Every switch is annotated for AddressSanitizer, which otherwise mistakes the other stack for a
// wild pointer.
#pragma once

// On x86-64 a switch saves only what the calling convention asks a callee to keep: the run
// switches twice for every slice of virtual time, and ucontext's switch also saves and restores
// the signal mask, a system call each way. Elsewhere the fiber uses ucontext.
#if defined(__x86_64__)
#define SIM_FIBER_OWN_SWITCH 1
#else
#include <ucontext.h>
#endif

#include <cstddef>
#include <cstdint>
#include <memory>

namespace sim::detail {

class Fiber {
 public:
  using Entry = void (*)(void* arg);

  // The stack is painted so that the deepest use can be measured afterwards.
  Fiber(size_t stack_bytes, Entry entry, void* arg);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // From the host thread: runs the fiber until it yields (or its entry returns). Aborts with a
  // message when the fiber has used up its stack.
  void resume();
  // From the fiber: switches back to the host that resumed it.
  void yield();

  bool started() const { return started_; }
  bool finished() const { return finished_; }
  size_t stack_size() const { return size_; }
  // Deepest stack use so far, in bytes.
  size_t stack_high_water() const;

  // The fiber executing now on this thread, or null on the host stack.
  static Fiber* current();

  // Keeps a fiber that will never run again, its saved registers and the part of its stack it
  // ever used, for the process lifetime: the firmware it abandoned may still own heap blocks
  // that only its stack points to, and those must stay reachable rather than be reported as
  // leaks. The unused rest of the stack is given back, so that each abandoned fiber holds
  // only what its deepest call needed rather than the whole stack.
  static void abandon(std::unique_ptr<Fiber> fiber);

 private:
  static void trampoline();
  // Replaces the stack by a copy of its used part; the fiber can never run again.
  void keep_used_stack_only();

#if defined(SIM_FIBER_OWN_SWITCH)
  void* sp_ = nullptr;       // the fiber's saved stack pointer, its registers pushed below it
  void* host_sp_ = nullptr;  // the same for the host that resumed it
#else
  ucontext_t ctx_{};
  ucontext_t host_ctx_{};
#endif
  std::unique_ptr<uint8_t[]> stack_;
  size_t size_;
  Entry entry_;
  void* arg_;
  bool started_ = false;
  bool finished_ = false;
  // AddressSanitizer bookkeeping: the fiber's saved fake stack and the host stack's bounds.
  void* fake_stack_ = nullptr;
  const void* host_bottom_ = nullptr;
  size_t host_size_ = 0;
};

}  // namespace sim::detail
