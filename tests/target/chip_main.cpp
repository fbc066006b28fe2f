// The runner of the portable cases on the emulated chip: output and exit code go to the host
// through semihosting. It prints one line per case, the failures, the peak use of its stack and
// a closing "N passed, M failed".
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "portable_cases.h"
#include "target/runtime.h"

extern "C" {
void initialise_monitor_handles();
extern uint32_t __stack_bottom;
extern uint32_t __stack_top;
}

namespace {

constexpr uint32_t kPaint = 0x5AFE57AC;

void printLine(const char* line, void* /*context*/) {
  printf("    %s\n", line);
}

// Fills the unused part of the stack with a pattern, so its peak use can be read afterwards.
__attribute__((noinline)) void paintStack() {
  // Up to just below this function's own frame.
  const uintptr_t limit = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 256;
  for (volatile uint32_t* p = &__stack_bottom; reinterpret_cast<uintptr_t>(p) < limit; ++p) {
    *p = kPaint;
  }
}

uint32_t stackUsed() {
  const uint32_t* p = &__stack_bottom;
  while (p < &__stack_top && *p == kPaint) ++p;
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&__stack_top) -
                               reinterpret_cast<uintptr_t>(p));
}

}  // namespace

extern "C" int target_image_main() {
  initialise_monitor_handles();
  paintStack();
  int passed = 0;
  int failed = 0;
  for (size_t i = 0; i < portable::caseCount(); ++i) {
    const portable::Case& c = portable::caseAt(i);
    portable::Result result(printLine, nullptr);
    printf("%s: %s\n", c.group, c.name);
    c.run(result);
    if (result.failures() == 0) {
      ++passed;
    } else {
      ++failed;
      printf("FAILED %s: %s\n", c.group, c.name);
    }
  }
  printf("stack used: %lu bytes\n", static_cast<unsigned long>(stackUsed()));
  printf("%d passed, %d failed\n", passed, failed);
  exit(failed == 0 ? 0 : 1);
}

// A fault during a case ends the run with a failure instead of halting the emulator for good.
extern "C" void target_halt(const char* reason) {
  printf("halted: %s\n", reason);
  exit(2);
}
