// Pins of the linked chip: each call goes to the simulated pins on the host, where the world
// drives the pump and the sensors.
#include "device/pins.h"
#include "link.h"

using chiplink::Op;

void pinMode(pin_t pin, PinMode mode) {
  chiplink::post(Op::kPinMode, pin, mode);
}

void digitalWrite(pin_t pin, uint8_t value) {
  chiplink::post(Op::kDigitalWrite, pin, value);
}

int32_t digitalRead(pin_t pin) {
  return chiplink::value(Op::kDigitalRead, pin);
}

int32_t analogRead(pin_t pin) {
  return chiplink::value(Op::kAnalogRead, pin);
}

void analogWrite(pin_t pin, uint32_t value) {
  chiplink::post(Op::kAnalogWrite, pin, value);
}
