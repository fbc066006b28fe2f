// The heap of the bare chip: malloc grows into the RAM between the end of .bss and the end of the
// application's RAM, as the linker script lays it out, and fails cleanly when it is used up.
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
extern char __heap_start;
extern char __heap_end;

void* _sbrk(ptrdiff_t increment) {
  static char* top = &__heap_start;
  if (increment > &__heap_end - top || increment < &__heap_start - top) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  }
  char* previous = top;
  top += increment;
  return previous;
}
}
