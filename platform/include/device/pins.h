// Device platform: digital and analog pins.
#pragma once

#include <cstdint>

typedef uint16_t pin_t;

enum PinMode : uint8_t { INPUT = 0, OUTPUT = 1, INPUT_PULLUP = 2 };

constexpr uint8_t LOW = 0;
constexpr uint8_t HIGH = 1;

void pinMode(pin_t pin, PinMode mode);
void digitalWrite(pin_t pin, uint8_t value);
// 0 or 1.
int32_t digitalRead(pin_t pin);
// 12-bit count, 0 to 4095.
int32_t analogRead(pin_t pin);
// PWM output value.
void analogWrite(pin_t pin, uint32_t value);
