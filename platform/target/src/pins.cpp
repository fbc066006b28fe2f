// Pins of the bare chip as plain registers in RAM: modes and output levels are stored, inputs read
// what was last written there (a debugger may set them). Pull-up inputs read high.
#include <cstdint>

#include "device/pins.h"

namespace {

constexpr pin_t kPinCount = 24;

struct PinRegisters {
  uint8_t mode[kPinCount];
  uint8_t level[kPinCount];
  uint16_t analog[kPinCount];  // 12-bit counts read by analogRead
  uint32_t pwm[kPinCount];     // values written by analogWrite
};

volatile PinRegisters g_pins = {};

bool valid(pin_t pin) {
  return pin < kPinCount;
}

}  // namespace

void pinMode(pin_t pin, PinMode mode) {
  if (!valid(pin)) return;
  g_pins.mode[pin] = mode;
  if (mode == INPUT_PULLUP) g_pins.level[pin] = HIGH;
}

void digitalWrite(pin_t pin, uint8_t value) {
  if (valid(pin)) g_pins.level[pin] = value != 0 ? HIGH : LOW;
}

int32_t digitalRead(pin_t pin) {
  return valid(pin) && g_pins.level[pin] != 0 ? 1 : 0;
}

int32_t analogRead(pin_t pin) {
  return valid(pin) ? static_cast<int32_t>(g_pins.analog[pin] & 0x0FFFu) : 0;
}

void analogWrite(pin_t pin, uint32_t value) {
  if (valid(pin)) g_pins.pwm[pin] = value;
}
