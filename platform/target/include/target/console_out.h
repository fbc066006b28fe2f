// Where the chip's console goes: a RAM ring on the bare chip, the host on the linked one.
#pragma once

#include <cstddef>

#include <cstdint>

namespace target {

// The port opened, its readiness, the stream timeout (Serial.begin, bool, setTimeout).
void console_begin(uint32_t baud);
bool console_ready();
void console_set_timeout(uint32_t ms);

// Takes `len` bytes of console output; returns the count taken.
size_t console_emit(const char* data, size_t len);

}  // namespace target
