// Constant-speed stepping of a stepper motor on a step/direction driver.
#pragma once

#include <cstdint>

// Drives one motor through a step/direction driver at a constant speed, one step per due
// runSpeed() call. Only interface type 1 (step/direction driver: pin1 = step, pin2 = direction)
// is implemented; with any other interface type the kit touches no pin and never steps.
//
// Contract:
//  - setMaxSpeed(m) clamps every later setSpeed() value to -|m| .. +|m| steps/s (default 1).
//  - setSpeed(s) sets the step interval to 1000000 / |s| us, truncated (0 when s is 0 or NaN).
//    A call with the speed already set changes nothing.
//  - runSpeed() issues at most one step, and only when the interval is non-zero and at least one
//    interval has passed on the micros clock since the last step (unsigned difference, so the
//    micros wrap is harmless). A step sets the direction pin (HIGH forward, LOW backward), drives
//    the step pin HIGH for at least 1 us and LOW again, moves the position by +1/-1 and records
//    its time. Time lost between calls is not made up: the real rate never exceeds the speed.
//  - The position is a signed 32-bit count that wraps (two's complement) past its ends.
//  - The kit manages no enable pin.
class StepperMotor {
 public:
  static constexpr uint8_t kStepDirDriver = 1;

  explicit StepperMotor(uint8_t interface = kStepDirDriver, uint8_t pin1 = 2, uint8_t pin2 = 3,
                        uint8_t pin3 = 4, uint8_t pin4 = 5, bool enable = true);

  // Makes the step and direction pins outputs (done by the constructor when `enable` is true).
  void enableOutputs();

  void setMaxSpeed(float speed);
  float maxSpeed() const { return max_speed_; }
  void setSpeed(float speed);
  float speed() const { return speed_; }
  // Current step interval in microseconds; 0 means standing.
  uint32_t stepInterval() const { return step_interval_us_; }

  // Steps once if a step is due; returns true when it stepped.
  bool runSpeed();

  int32_t currentPosition() const { return position_; }
  // Sets the position and zeroes speed and interval, so the next setSpeed always takes effect.
  void setCurrentPosition(int32_t position);
  // Ends the motion: issues no step, sets speed and interval to 0. The position is kept.
  void stop();

 private:
  void step(bool forward);

  uint8_t interface_;
  uint8_t step_pin_;
  uint8_t dir_pin_;
  float max_speed_ = 1.0f;
  float speed_ = 0.0f;
  uint32_t step_interval_us_ = 0;
  uint32_t last_step_us_ = 0;
  int32_t position_ = 0;
};
