// The console of the bare chip: the last bytes written are kept in a ring in RAM, where a
// debugger can read them; there is no USB port to send them to.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "device/serial.h"

SerialConsole Serial;

namespace {

constexpr size_t kRingSize = 256;

struct ConsoleRing {
  uint32_t written;  // bytes written since start-up; the next one goes to written % kRingSize
  char bytes[kRingSize];
};

volatile ConsoleRing g_console = {};

size_t emit(const char* data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const uint32_t at = g_console.written;
    g_console.bytes[at % kRingSize] = data[i];
    g_console.written = at + 1;
  }
  return len;
}

size_t emitText(const char* text) {
  return text != nullptr ? emit(text, strlen(text)) : 0;
}

size_t emitSigned(int32_t value) {
  char text[12];
  const int n = snprintf(text, sizeof text, "%" PRId32, value);
  return n > 0 ? emit(text, static_cast<size_t>(n)) : 0;
}

size_t emitUnsigned(uint32_t value) {
  char text[12];
  const int n = snprintf(text, sizeof text, "%" PRIu32, value);
  return n > 0 ? emit(text, static_cast<size_t>(n)) : 0;
}

size_t lineEnd() {
  return emit("\r\n", 2);
}

}  // namespace

void SerialConsole::begin(uint32_t /*baud*/) {}

SerialConsole::operator bool() {
  return true;
}

void SerialConsole::setTimeout(uint32_t /*ms*/) {}

size_t SerialConsole::write(uint8_t byte) {
  const char c = static_cast<char>(byte);
  return emit(&c, 1);
}

size_t SerialConsole::write(const uint8_t* data, size_t len) {
  return data != nullptr ? emit(reinterpret_cast<const char*>(data), len) : 0;
}

size_t SerialConsole::print(const char* text) {
  return emitText(text);
}
size_t SerialConsole::print(char c) {
  return emit(&c, 1);
}
size_t SerialConsole::print(int value) {
  return emitSigned(static_cast<int32_t>(value));
}
size_t SerialConsole::print(unsigned int value) {
  return emitUnsigned(static_cast<uint32_t>(value));
}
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
