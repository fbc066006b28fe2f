// Semihosting calls of the emulated chip: the core stops at a breakpoint instruction and the
// emulator carries the call out on the host before it goes on.
#pragma once

#include <cstdint>

namespace chiplink::semihosting {

// One semihosting call: operation `op` with its argument block; the emulator's result.
int32_t call(uint32_t op, const void* args);

// An open host file's handle, or -1.
int32_t open(const char* name, bool write);
// Writes all of `len` bytes; false when the host file is gone.
bool write_all(int32_t handle, const void* data, uint32_t len);
// Reads exactly `len` bytes; false at the end of the file (the host went away).
bool read_all(int32_t handle, void* data, uint32_t len);
// Reads what the host file has now, up to `len` bytes, waiting for at least one; the count,
// 0 at the end of the file, negative on an error.
int32_t read_some(int32_t handle, void* data, uint32_t len);
// Ends the emulator with `code` as its exit status.
[[noreturn]] void exit(int32_t code);

}  // namespace chiplink::semihosting
