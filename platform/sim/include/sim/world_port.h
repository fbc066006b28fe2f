// The seam between the simulated device and the physical world around it. The world model
// implements it; the platform asks it for input levels and tells it about output changes.
#pragma once

#include <cstdint>

#include "sim/clock.h"

namespace sim {

class WorldPort {
 public:
  // Returned by digital_input/analog_input for a pin the world does not drive.
  static constexpr int kNotDriven = -1;

  virtual ~WorldPort() = default;
  // Level of a digital input at time `now`: 0, 1, or kNotDriven. A pin the world does not drive
  // reads as the platform supplies it: a level set by a test, else HIGH with the pull-up, else
  // the pin's own output level, else LOW.
  virtual int digital_input(uint16_t pin, TimeUs now) = 0;
  // ADC count 0..4095 of an analog input at time `now` (clamped by the platform), or kNotDriven.
  virtual int analog_input(uint16_t pin, TimeUs now) = 0;
  // An output pin starts driving (pinMode OUTPUT) or changes its driven level (digitalWrite),
  // at time `now`. Repeated writes of the same level are not reported.
  virtual void output_changed(uint16_t pin, uint8_t level, TimeUs now) = 0;
};

}  // namespace sim
