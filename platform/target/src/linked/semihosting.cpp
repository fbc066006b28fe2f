// The few semihosting operations the link needs, called directly: the C library's stdio over
// semihosting would bring buffers, locks and formatting the link has no use for.
#include "semihosting.h"

#include <cstring>

namespace chiplink::semihosting {

namespace {

constexpr uint32_t kOpen = 0x01;
constexpr uint32_t kWrite = 0x05;
constexpr uint32_t kRead = 0x06;
constexpr uint32_t kExitExtended = 0x20;
constexpr uint32_t kApplicationExit = 0x20026;
constexpr uint32_t kModeReadBinary = 1;   // "rb"
constexpr uint32_t kModeWriteBinary = 5;  // "wb"

}  // namespace

int32_t call(uint32_t op, const void* args) {
  int32_t result = 0;
  __asm__ volatile(
      "mov r0, %1\n"
      "mov r1, %2\n"
      "bkpt 0xAB\n"
      "mov %0, r0\n"
      : "=r"(result)
      : "r"(op), "r"(args)
      : "r0", "r1", "memory");
  return result;
}

int32_t open(const char* name, bool write) {
  const uint32_t args[3] = {reinterpret_cast<uint32_t>(name),
                            write ? kModeWriteBinary : kModeReadBinary,
                            static_cast<uint32_t>(strlen(name))};
  return call(kOpen, args);
}

bool write_all(int32_t handle, const void* data, uint32_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    const uint32_t args[3] = {static_cast<uint32_t>(handle), reinterpret_cast<uint32_t>(p), len};
    const int32_t left = call(kWrite, args);  // bytes not written
    if (left < 0 || static_cast<uint32_t>(left) >= len) return false;
    p += len - static_cast<uint32_t>(left);
    len = static_cast<uint32_t>(left);
  }
  return true;
}

bool read_all(int32_t handle, void* data, uint32_t len) {
  uint8_t* p = static_cast<uint8_t*>(data);
  while (len > 0) {
    const uint32_t args[3] = {static_cast<uint32_t>(handle), reinterpret_cast<uint32_t>(p), len};
    const int32_t left = call(kRead, args);  // bytes not read; all of them at the end
    if (left < 0 || static_cast<uint32_t>(left) >= len) return false;
    p += len - static_cast<uint32_t>(left);
    len = static_cast<uint32_t>(left);
  }
  return true;
}

int32_t read_some(int32_t handle, void* data, uint32_t len) {
  const uint32_t args[3] = {static_cast<uint32_t>(handle), reinterpret_cast<uint32_t>(data), len};
  const int32_t left = call(kRead, args);  // bytes not read
  if (left < 0 || static_cast<uint32_t>(left) > len) return -1;
  return static_cast<int32_t>(len - static_cast<uint32_t>(left));
}

void exit(int32_t code) {
  const uint32_t args[2] = {kApplicationExit, static_cast<uint32_t>(code)};
  for (;;) (void)call(kExitExtended, args);
}

}  // namespace chiplink::semihosting
