// The pump motor stops stepping when its speed is set to zero, or to a value that is not a
// number, after it has been running.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "StepperMotor.h"
#include "sim/device.h"

namespace {

class StepperMotorStop : public ::testing::TestWithParam<float> {
 protected:
  void SetUp() override {
    sim::DeviceProfile profile;
    profile.cost.clock_read_us = 0;
    profile.cost.pin_access_us = 0;
    sim::reset_device(profile);
  }
};

TEST_P(StepperMotorStop, NoStepFollows) {
  StepperMotor m(1, 5, 3, 4, 5, true);
  m.setMaxSpeed(1200);
  m.setSpeed(1000);
  for (uint64_t t = 0; t <= 10000; t += 100) {
    sim::device().clock().advance_to(t);
    m.runSpeed();
  }
  const int32_t position = m.currentPosition();
  ASSERT_GT(position, 0) << "the motor ran before it was stopped";

  m.setSpeed(GetParam());
  EXPECT_EQ(m.speed(), 0.0f);
  for (uint64_t t = 10100; t <= 30000; t += 100) {
    sim::device().clock().advance_to(t);
    EXPECT_FALSE(m.runSpeed());
  }
  EXPECT_EQ(m.currentPosition(), position);
}

INSTANTIATE_TEST_SUITE_P(ZeroOrNotANumber, StepperMotorStop,
                         ::testing::Values(0.0f, -0.0f, std::nanf("")));

}  // namespace
