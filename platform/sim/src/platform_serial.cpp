// The USB serial console on the simulated device: output goes to sim::Console.
#include <cstdio>
#include <cstring>

#include "device/serial.h"
#include "sim/device.h"
#include "sim/heap_probe.h"

// Turns text, characters and numbers into bytes for the simulated console and charges virtual time
// for them. Output of every kind ends in emit(), which returns the byte count that the print and
// write methods pass back. Calls that write nothing, such as begin() and setTimeout(), pay through
// spend_call() instead.
SerialConsole Serial;

namespace {

// Spends the cost of writing `len` bytes (and of the call itself unless this is the line end of
// a println), then hands them to the console, so a line carries the time its call returned.
size_t emit(const char* data, size_t len, bool new_call = true) {
  sim::SimDevice& d = sim::device();
  const uint32_t call = new_call ? d.cost().console_call_us : 0;
  d.spend_console(call + d.cost().console_char_us * static_cast<uint32_t>(len));
  d.console().write(data, len, d.clock().now());
  return len;
}

// Null text returns 0 and spends nothing, but an empty string still pays for the call.
size_t emit_text(const char* text) {
  return text != nullptr ? emit(text, std::strlen(text)) : 0;
}

size_t emit_signed(long long v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters and a terminator, so 24
  // bytes hold it and n is the full length.
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%lld", v);
  return emit(buf, static_cast<size_t>(n));
}

size_t emit_unsigned(unsigned long long v) {
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%llu", v);
  return emit(buf, static_cast<size_t>(n));
}

// Leaves out the call cost because the print in the same println pays it: println("ab") spends
// console_call_us + 4 * console_char_us and returns 4.
size_t line_end() {
  return emit("\r\n", 2, false);
}

void spend_call() {
  sim::SimDevice& d = sim::device();
  d.spend_console(d.cost().console_call_us);
}

}  // namespace

void SerialConsole::begin(uint32_t /*baud*/) {
  const sim::PlatformCall platform_call;
  spend_call();
  sim::device().console().set_begun(true);
}

// True needs both an earlier begin() and a console that reports ready; asking costs a call
// whatever the answer.
SerialConsole::operator bool() {
  const sim::PlatformCall platform_call;
  spend_call();
  const sim::Console& c = sim::device().console();
  return c.begun() && c.ready();
}

void SerialConsole::setTimeout(uint32_t ms) {
  const sim::PlatformCall platform_call;
  spend_call();
  sim::device().console().set_timeout_ms(ms);
}

size_t SerialConsole::write(uint8_t byte) {
  const sim::PlatformCall platform_call;
  const char c = static_cast<char>(byte);
  return emit(&c, 1);
}

// Null data returns 0 at no cost, whatever len says.
size_t SerialConsole::write(const uint8_t* data, size_t len) {
  const sim::PlatformCall platform_call;
  return data != nullptr ? emit(reinterpret_cast<const char*>(data), len) : 0;
}

size_t SerialConsole::print(const char* text) {
  const sim::PlatformCall platform_call;
  return emit_text(text);
}
size_t SerialConsole::print(char c) {
  const sim::PlatformCall platform_call;
  return emit(&c, 1);
}
// Widening to long long keeps the value, so int and long share one formatter.
size_t SerialConsole::print(int value) {
  const sim::PlatformCall platform_call;
  return emit_signed(value);
}
size_t SerialConsole::print(unsigned int value) {
  const sim::PlatformCall platform_call;
  return emit_unsigned(value);
}
size_t SerialConsole::print(long value) {
  const sim::PlatformCall platform_call;
  return emit_signed(value);
}
size_t SerialConsole::print(unsigned long value) {
  const sim::PlatformCall platform_call;
  return emit_unsigned(value);
}

// With no print beside it, this pays the call cost itself, which line_end() would skip.
size_t SerialConsole::println() {
  const sim::PlatformCall platform_call;
  return emit("\r\n", 2);
}
size_t SerialConsole::println(const char* text) {
  // Null text still ends the line: the result is 2, with only those two characters charged.
  const sim::PlatformCall platform_call;
  return print(text) + line_end();
}
size_t SerialConsole::println(char c) {
  const sim::PlatformCall platform_call;
  return print(c) + line_end();
}
size_t SerialConsole::println(int value) {
  const sim::PlatformCall platform_call;
  return print(value) + line_end();
}
size_t SerialConsole::println(unsigned int value) {
  const sim::PlatformCall platform_call;
  return print(value) + line_end();
}
size_t SerialConsole::println(long value) {
  const sim::PlatformCall platform_call;
  return print(value) + line_end();
}
size_t SerialConsole::println(unsigned long value) {
  const sim::PlatformCall platform_call;
  return print(value) + line_end();
}
