// The seam between the simulated device and the physical world around it. The world model
// implements it; the platform asks it for input levels and tells it about output changes.
#pragma once

#include <cstdint>

#include "sim/clock.h"

namespace sim {

class WorldPort {
 public:
  virtual ~WorldPort() = default;
  // Level of a digital input at time `now` (0 or 1). Pins the world does not drive read as
  // their pull-up/pull-down default, which the platform supplies.
  virtual int digital_input(uint16_t pin, TimeUs now) = 0;
  // ADC count 0..4095 of an analog input at time `now`.
  virtual int analog_input(uint16_t pin, TimeUs now) = 0;
  // An output pin changed level (digitalWrite on an output) at time `now`.
  virtual void output_changed(uint16_t pin, uint8_t level, TimeUs now) = 0;
};

}  // namespace sim
