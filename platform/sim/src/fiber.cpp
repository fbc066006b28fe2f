// The application thread's fiber: switching, stack painting and sanitizer annotations.
#include "fiber.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define SIM_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_FIBER_ASAN 1
#endif
#endif

#if defined(SIM_FIBER_ASAN)
#if !defined(SIM_FIBER_OWN_SWITCH)
#include <dlfcn.h>
#endif
#include <sanitizer/common_interface_defs.h>
#define SIM_NO_ASAN __attribute__((no_sanitize_address))
#else
#define SIM_NO_ASAN
#endif

#if defined(SIM_FIBER_OWN_SWITCH)
// Saves the callee-saved registers and the floating-point control words on the current stack,
// stores the stack pointer in *save_sp, and resumes the stack at next_sp, which a switch (or
// the fiber's start frame) left in the same shape.
extern "C" void sim_detail_fiber_switch(void** save_sp, void* next_sp);
asm(R"(
  .text
  .p2align 4
  .globl sim_detail_fiber_switch
  .hidden sim_detail_fiber_switch
  .type sim_detail_fiber_switch, @function
sim_detail_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size sim_detail_fiber_switch, .-sim_detail_fiber_switch
)");

#endif

namespace sim::detail {

namespace {

constexpr uint8_t kPaint = 0xA5;
// The lowest bytes of the stack must stay unused; touching them means the firmware came close
// to running off the end of its stack.
constexpr size_t kGuardBytes = 4096;

thread_local Fiber* g_current = nullptr;

void start_switch(void** fake_stack_save, const void* bottom, size_t size) {
#if defined(SIM_FIBER_ASAN)
  __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#else
  (void)fake_stack_save;
  (void)bottom;
  (void)size;
#endif
}

void finish_switch(void* fake_stack_save, const void** bottom_old, size_t* size_old) {
#if defined(SIM_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack_save, bottom_old, size_old);
#else
  (void)fake_stack_save;
  (void)bottom_old;
  (void)size_old;
#endif
}

#if defined(SIM_FIBER_OWN_SWITCH)

// The words a switch leaves below the resume address: the control words, then r15, r14, r13,
// r12, rbx and rbp.
constexpr size_t kSavedWords = 7;

// A fresh stack that the first switch to it enters at `entry`, as if called: the return address
// sits 16-byte aligned, with a null return address above it that ends any unwinding there.
void* start_frame(uint8_t* stack, size_t size, void (*entry)()) {
  uint8_t* top = stack + size;
  top -= reinterpret_cast<uintptr_t>(top) % 16;
  auto* words = reinterpret_cast<uint64_t*>(top);
  *--words = 0;
  *--words = reinterpret_cast<uint64_t>(entry);
  for (size_t i = 0; i + 1 < kSavedWords; ++i) *--words = 0;
  uint32_t mxcsr = 0;
  uint16_t fpu_control = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fpu_control));
  *--words = uint64_t{mxcsr} | (uint64_t{fpu_control} << 32);
  return words;
}

#else

// Switches context. Under AddressSanitizer this calls the C library's swapcontext directly: the
// sanitizer's own wrapper clears the shadow of the whole target stack on every switch (it
// cannot know the stack is never reused), which costs a tenth of a millisecond per switch. The
// switches are annotated below, and a fiber stack is never reused, so the live frames' shadow
// is right as it stands.
int switch_context(ucontext_t* from, const ucontext_t* to) {
#if defined(SIM_FIBER_ASAN)
  using SwapFn = int (*)(ucontext_t*, const ucontext_t*);
  static const SwapFn libc_swap = [] {
    void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* fn = libc != nullptr ? dlsym(libc, "swapcontext") : nullptr;
    return fn != nullptr ? reinterpret_cast<SwapFn>(fn) : &swapcontext;
  }();
  return libc_swap(from, to);
#else
  return swapcontext(from, to);
#endif
}

#endif

// Length of the painted run at the low end of the stack. The stack holds live frames that
// AddressSanitizer has poisoned, so this reads it without instrumentation.
// Checked after every switch back to the host, so whole words are compared while they can be.
SIM_NO_ASAN size_t painted_prefix(const uint8_t* stack, size_t size) {
  constexpr uint64_t kPaintWord = 0x0101010101010101u * kPaint;
  size_t n = 0;
  if (reinterpret_cast<uintptr_t>(stack) % alignof(uint64_t) == 0) {
    const volatile uint64_t* words = reinterpret_cast<const volatile uint64_t*>(stack);
    while (n + sizeof(uint64_t) <= size && words[n / sizeof(uint64_t)] == kPaintWord) {
      n += sizeof(uint64_t);
    }
  }
  const volatile uint8_t* p = stack;
  while (n < size && p[n] == kPaint) ++n;
  return n;
}

std::vector<std::unique_ptr<Fiber>>& graveyard() {
  static auto* const fibers = new std::vector<std::unique_ptr<Fiber>>();
  return *fibers;
}

}  // namespace

Fiber::Fiber(size_t stack_bytes, Entry entry, void* arg)
    : stack_(new uint8_t[stack_bytes]), size_(stack_bytes), entry_(entry), arg_(arg) {
  std::memset(stack_.get(), kPaint, size_);
#if defined(SIM_FIBER_OWN_SWITCH)
  sp_ = start_frame(stack_.get(), size_, &Fiber::trampoline);
#else
  getcontext(&ctx_);
  ctx_.uc_stack.ss_sp = stack_.get();
  ctx_.uc_stack.ss_size = size_;
  ctx_.uc_link = nullptr;
  makecontext(&ctx_, &Fiber::trampoline, 0);
#endif
}

Fiber::~Fiber() = default;

Fiber* Fiber::current() {
  return g_current;
}

void Fiber::resume() {
  if (finished_ || g_current != nullptr) return;
  started_ = true;
  g_current = this;
  void* host_fake_stack = nullptr;
  start_switch(&host_fake_stack, stack_.get(), size_);
#if defined(SIM_FIBER_OWN_SWITCH)
  sim_detail_fiber_switch(&host_sp_, sp_);
#else
  switch_context(&host_ctx_, &ctx_);
#endif
  finish_switch(host_fake_stack, nullptr, nullptr);
  g_current = nullptr;
  if (painted_prefix(stack_.get(), kGuardBytes) < kGuardBytes) {
    (void)std::fprintf(stderr, "sim: the application thread overflowed its %zu-byte stack\n",
                       size_);
    std::abort();
  }
}

void Fiber::yield() {
  // A finished fiber never comes back, so its fake stack can go.
  start_switch(finished_ ? nullptr : &fake_stack_, host_bottom_, host_size_);
#if defined(SIM_FIBER_OWN_SWITCH)
  sim_detail_fiber_switch(&sp_, host_sp_);
#else
  switch_context(&ctx_, &host_ctx_);
#endif
  finish_switch(fake_stack_, &host_bottom_, &host_size_);
}

void Fiber::trampoline() {
  Fiber* self = g_current;
  finish_switch(nullptr, &self->host_bottom_, &self->host_size_);
  self->entry_(self->arg_);
  self->finished_ = true;
  self->yield();
  std::abort();  // a finished fiber is never resumed
}

// Before the first switch only makecontext's start frame is on the stack: nothing used yet.
size_t Fiber::stack_high_water() const {
  return started_ ? size_ - painted_prefix(stack_.get(), size_) : 0;
}

// The used part holds live frames that AddressSanitizer has poisoned, so this copies it
// without instrumentation.
SIM_NO_ASAN void Fiber::keep_used_stack_only() {
  const size_t unused = painted_prefix(stack_.get(), size_);
  const size_t used = size_ - unused;
  std::unique_ptr<uint8_t[]> kept(new uint8_t[used]);
  const volatile uint8_t* from = stack_.get() + unused;
  for (size_t i = 0; i < used; ++i) kept[i] = from[i];
  stack_ = std::move(kept);
  size_ = used;
  finished_ = true;  // never resumed: its context points into the stack given back
}

void Fiber::abandon(std::unique_ptr<Fiber> fiber) {
  if (!fiber) return;
  fiber->keep_used_stack_only();
  graveyard().push_back(std::move(fiber));
}

}  // namespace sim::detail
