// The console of the chip: numbers formatted as the device's console does, the bytes handed to
// the image's console output (target/console_out.h).
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "device/serial.h"
#include "target/console_out.h"

// Turns text, characters and numbers into bytes for the console functions in namespace target.
// Text and numbers pass through the emit helpers, while single characters and raw buffers go
// straight to console_emit. No state is kept here: a print returns what console_emit returned, and
// println adds the result for the line end.
SerialConsole Serial;

namespace {

// Null text emits nothing and counts as 0, so strlen never gets a null pointer; println of null
// text still ends the line.
size_t emitText(const char* text) {
  return text != nullptr ? target::console_emit(text, strlen(text)) : 0;
}

size_t emitSigned(int32_t value) {
  // Twelve bytes just fit the longest value: -2147483648 takes 11 characters plus the terminating
  // NUL.
  char text[12];
  const int n = snprintf(text, sizeof text, "%" PRId32, value);
  return n > 0 ? target::console_emit(text, static_cast<size_t>(n)) : 0;
}

size_t emitUnsigned(uint32_t value) {
  char text[12];
  const int n = snprintf(text, sizeof text, "%" PRIu32, value);
  return n > 0 ? target::console_emit(text, static_cast<size_t>(n)) : 0;
}

size_t lineEnd() {
  return target::console_emit("\r\n", 2);
}

}  // namespace

void SerialConsole::begin(uint32_t baud) {
  target::console_begin(baud);
}

SerialConsole::operator bool() {
  return target::console_ready();
}

void SerialConsole::setTimeout(uint32_t ms) {
  target::console_set_timeout(ms);
}

size_t SerialConsole::write(uint8_t byte) {
  const char c = static_cast<char>(byte);
  return target::console_emit(&c, 1);
}

size_t SerialConsole::write(const uint8_t* data, size_t len) {
  return data != nullptr ? target::console_emit(reinterpret_cast<const char*>(data), len) : 0;
}

size_t SerialConsole::print(const char* text) {
  return emitText(text);
}
// Without this overload a char would be promoted to int and printed as a number, 'A' as 65.
size_t SerialConsole::print(char c) {
  return target::console_emit(&c, 1);
}
size_t SerialConsole::print(int value) {
  return emitSigned(static_cast<int32_t>(value));
}
size_t SerialConsole::print(unsigned int value) {
  return emitUnsigned(static_cast<uint32_t>(value));
}
// The cast loses nothing where long is 32 bits, as on the Cortex-M.
size_t SerialConsole::print(long value) {
  return emitSigned(static_cast<int32_t>(value));
}
size_t SerialConsole::print(unsigned long value) {
  return emitUnsigned(static_cast<uint32_t>(value));
}

size_t SerialConsole::println() {
  return lineEnd();
}
size_t SerialConsole::println(const char* text) {
  return print(text) + lineEnd();
}
size_t SerialConsole::println(char c) {
  return print(c) + lineEnd();
}
size_t SerialConsole::println(int value) {
  return print(value) + lineEnd();
}
size_t SerialConsole::println(unsigned int value) {
  return print(value) + lineEnd();
}
size_t SerialConsole::println(long value) {
  return print(value) + lineEnd();
}
size_t SerialConsole::println(unsigned long value) {
  return print(value) + lineEnd();
}
