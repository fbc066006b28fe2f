// The C library's system calls on the firmware image, where there is no file, console or
// process to reach: each fails or does nothing. (A test image takes semihosting versions.)
#include <sys/stat.h>
#include <cerrno>

#include "target/runtime.h"

extern "C" {

int _write(int /*file*/, const char* /*data*/, int length) {
  return length;  // dropped: nothing listens
}
int _read(int /*file*/, char* /*data*/, int /*length*/) {
  return 0;
}
int _close(int /*file*/) {
  errno = EBADF;
  return -1;
}
int _lseek(int /*file*/, int /*offset*/, int /*whence*/) {
  return 0;
}
int _fstat(int /*file*/, struct stat* st) {
  st->st_mode = S_IFCHR;
  return 0;
}
int _isatty(int /*file*/) {
  return 1;
}
int _getpid() {
  return 1;
}
int _kill(int /*pid*/, int /*signal*/) {
  errno = EINVAL;
  return -1;
}
[[noreturn]] void _exit(int /*status*/) {
  target_halt("exit");
}
}
