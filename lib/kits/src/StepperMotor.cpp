// Constant-speed stepping of a stepper motor on a step/direction driver.
#include "StepperMotor.h"

#include <cmath>

#include "device/pins.h"
#include "device/time.h"

namespace {
// The driver latches a step on the rising edge; it needs the pulse HIGH for at least 1 us.
constexpr uint32_t kStepPulseUs = 1;
}  // namespace

StepperMotor::StepperMotor(uint8_t interface, uint8_t pin1, uint8_t pin2, uint8_t /*pin3*/,
                           uint8_t /*pin4*/, bool enable)
    : interface_(interface), step_pin_(pin1), dir_pin_(pin2) {
  if (enable) enableOutputs();
}

void StepperMotor::enableOutputs() {
  if (interface_ != kStepDirDriver) return;
  pinMode(step_pin_, OUTPUT);
  pinMode(dir_pin_, OUTPUT);
}

void StepperMotor::setMaxSpeed(float speed) {
  max_speed_ = std::fabs(speed);
}

void StepperMotor::setSpeed(float speed) {
  if (std::isnan(speed)) speed = 0.0f;
  if (speed > max_speed_) speed = max_speed_;
  if (speed < -max_speed_) speed = -max_speed_;
  // The phase loops call this on every iteration with the same value: keep that path cheap.
  if (speed == speed_) return;
  speed_ = speed;
  if (speed == 0.0f) {
    step_interval_us_ = 0;
    return;
  }
  const double interval = 1000000.0 / std::fabs(static_cast<double>(speed));
  // Below about 0.00023 steps/s the interval no longer fits the 32-bit micros clock.
  step_interval_us_ = interval >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(interval);
}

bool StepperMotor::runSpeed() {
  if (step_interval_us_ == 0 || interface_ != kStepDirDriver) return false;
  const uint32_t now = micros();
  if (now - last_step_us_ < step_interval_us_) return false;
  step(speed_ > 0.0f);
  last_step_us_ = now;  // not last + interval: lost time is not made up
  return true;
}

void StepperMotor::step(bool forward) {
  // Unsigned arithmetic: the count wraps at the 32-bit ends instead of overflowing.
  const uint32_t pos = static_cast<uint32_t>(position_);
  position_ = static_cast<int32_t>(forward ? pos + 1u : pos - 1u);
  // The driver samples the direction on the step's rising edge, so it is set first.
  digitalWrite(dir_pin_, forward ? HIGH : LOW);
  digitalWrite(step_pin_, HIGH);
  delayMicroseconds(kStepPulseUs);
  digitalWrite(step_pin_, LOW);
}

void StepperMotor::setCurrentPosition(int32_t position) {
  position_ = position;
  speed_ = 0.0f;
  step_interval_us_ = 0;
}

void StepperMotor::stop() {
  speed_ = 0.0f;
  step_interval_us_ = 0;
}
