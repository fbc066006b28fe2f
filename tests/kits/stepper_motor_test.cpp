// Constant-speed stepping of the pump motor, observed on the simulated pins in virtual time.
#include "StepperMotor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device/pins.h"
#include "device/time.h"
#include "sim/device.h"

namespace {

constexpr uint8_t kStepPin = 5;
constexpr uint8_t kDirPin = 3;
// The device clock counts in 64 bits while micros() returns 32, so at this clock value micros()
// reads 0 again.
constexpr uint64_t kMicrosWrap = uint64_t{1} << 32;

// Level changes of the step and direction pins, in the order they happened.
std::vector<sim::PinEvent> motorLevels() {
  std::vector<sim::PinEvent> out;
  for (const sim::PinEvent& e : sim::device().pins().trace()) {
    if (e.kind == sim::PinEvent::Level && (e.pin == kStepPin || e.pin == kDirPin)) out.push_back(e);
  }
  return out;
}

// Platform calls the kit makes cost no device time, so a test moves the clock to the exact
// microsecond a runSpeed() call sees. Only the step pulse itself (delayMicroseconds) moves it.
void resetWithFreeCalls() {
  sim::DeviceProfile profile;
  profile.cost.clock_read_us = 0;
  profile.cost.pin_access_us = 0;
  sim::reset_device(profile);
}

class StepperMotorTest : public ::testing::Test {
 protected:
  void SetUp() override { resetWithFreeCalls(); }

  // The pump motor as the sampler wires it: step/direction driver, step 5, direction 3.
  static StepperMotor pumpMotor() {
    StepperMotor m(1, kStepPin, kDirPin, 4, 5, true);
    m.setMaxSpeed(1200);
    return m;
  }

  // Times must not go backwards between calls: advance_to ignores an earlier target. A step also
  // moves the clock one microsecond on through its pulse, so a second call with the same us runs
  // at us + 1.
  static bool runAt(StepperMotor& m, uint64_t us) {
    sim::device().clock().advance_to(us);
    return m.runSpeed();
  }
};

TEST_F(StepperMotorTest, ConstructionMakesStepAndDirectionPinsOutputs) {
  StepperMotor m(1, kStepPin, kDirPin, 4, 5, true);
  EXPECT_EQ(sim::device().pins().mode_of(kStepPin), OUTPUT);
  EXPECT_EQ(sim::device().pins().mode_of(kDirPin), OUTPUT);
  EXPECT_NE(sim::device().pins().mode_of(4), OUTPUT) << "pin3 is not used by this driver";
  EXPECT_TRUE(motorLevels().empty()) << "construction drives no level";
  EXPECT_EQ(m.currentPosition(), 0);
  EXPECT_EQ(m.speed(), 0.0f);
}

TEST_F(StepperMotorTest, ConstructionWithOutputsDisabledLeavesPinModes) {
  StepperMotor m(1, kStepPin, kDirPin, 4, 5, false);
  EXPECT_TRUE(sim::device().pins().trace().empty());
  m.enableOutputs();
  EXPECT_EQ(sim::device().pins().mode_of(kStepPin), OUTPUT);
  EXPECT_EQ(sim::device().pins().mode_of(kDirPin), OUTPUT);
}

TEST_F(StepperMotorTest, UnsupportedInterfaceTouchesNoPinAndNeverSteps) {
  StepperMotor m(4, kStepPin, kDirPin, 4, 6, true);
  m.setMaxSpeed(1200);
  m.setSpeed(1000);
  // The 20 calls span 9.5 ms, enough for several steps at a 1000 us interval, so a position of 0
  // shows that this interface makes no step.
  for (uint64_t t = 0; t < 10000; t += 500) runAt(m, t);
  EXPECT_EQ(m.currentPosition(), 0);
  EXPECT_TRUE(sim::device().pins().trace().empty());
}

struct SpeedCase {
  float maxSpeed;
  float requested;
  float speed;        // after clamping
  uint32_t interval;  // microseconds between steps
};

// The interval is 1000000 / |speed| cut to whole microseconds: speed 7 gives 142857.14, stored as
// 142857. A negative maximum counts by its magnitude, so 1500 under -1200 becomes 1200. Speed 0
// has interval 0, meaning no steps, and 1e-9 would need 1e15 us, which is held at UINT32_MAX
// instead of wrapping.
TEST_F(StepperMotorTest, SpeedIsClampedAndIntervalTruncated) {
  const SpeedCase cases[] = {
      {1200, 1000, 1000, 1000},  {1200, 3, 3, 333333},        {1200, -3, -3, 333333},
      {1200, 7, 7, 142857},      {1200, 6, 6, 166666},        {2000, 1500, 1500, 666},
      {1200, 1200, 1200, 833},   {1200, 5000, 1200, 833},     {1200, -1000, -1000, 1000},
      {1200, -5000, -1200, 833}, {1200, 0.5f, 0.5f, 2000000}, {1200, 0, 0, 0},
      {-1200, 1500, 1200, 833},  {300, 1000, 300, 3333},      {1200, 1e-9f, 1e-9f, UINT32_MAX},
  };
  for (const SpeedCase& c : cases) {
    StepperMotor m = pumpMotor();
    m.setMaxSpeed(c.maxSpeed);
    m.setSpeed(c.requested);
    EXPECT_EQ(m.speed(), c.speed) << "max " << c.maxSpeed << ", requested " << c.requested;
    EXPECT_EQ(m.stepInterval(), c.interval)
        << "max " << c.maxSpeed << ", requested " << c.requested;
  }
}

TEST_F(StepperMotorTest, MaxSpeedClampsOnlyLaterSetSpeedCalls) {
  StepperMotor m = pumpMotor();
  m.setSpeed(1200);
  m.setMaxSpeed(600);
  EXPECT_EQ(m.speed(), 1200.0f);
  // The request equals the current speed, yet it must be clamped again: setSpeed may not return
  // early on an unchanged value without looking at the new maximum. 1000000 / 600 is 1666.67, cut
  // to 1666.
  m.setSpeed(1200);
  EXPECT_EQ(m.speed(), 600.0f);
  EXPECT_EQ(m.stepInterval(), 1666u);
}

TEST_F(StepperMotorTest, StepsExactlyOnceTheTruncatedIntervalHasPassed) {
  const float speeds[] = {1000, -1000, 3, 1200, 7, -333, 600};
  for (float speed : speeds) {
    // Each speed uses the same t0, and the clock cannot go back to it, so the device starts
    // afresh.
    resetWithFreeCalls();
    StepperMotor m = pumpMotor();
    m.setSpeed(speed);
    const uint32_t interval = m.stepInterval();
    // t0 is later than the longest interval here, 333333 us at speed 3, so the first call finds a
    // step due.
    const uint64_t t0 = 5000000;
    ASSERT_TRUE(runAt(m, t0)) << speed;
    EXPECT_FALSE(runAt(m, t0 + interval - 1)) << speed << ": one microsecond early";
    // The interval runs from the start of the previous step, not from the end of its
    // one-microsecond pulse.
    EXPECT_TRUE(runAt(m, t0 + interval)) << speed << ": interval " << interval;
    EXPECT_EQ(m.currentPosition(), speed > 0 ? 2 : -2);
  }
}

TEST_F(StepperMotorTest, DirectionIsSetBeforeEachPulseAndPulseLastsOneMicrosecond) {
  StepperMotor m = pumpMotor();
  const float plan[] = {1000, 1000, 1000, -1000, -1000, 1000};
  const int32_t positions[] = {1, 2, 3, 2, 1, 2};
  uint64_t t = 10000;
  for (size_t i = 0; i < 6; ++i, t += 1000) {
    m.setSpeed(plan[i]);
    ASSERT_TRUE(runAt(m, t)) << "step " << i;
    EXPECT_EQ(m.currentPosition(), positions[i]) << "step " << i;
  }

  struct Expected {
    uint8_t pin;
    uint8_t level;
    uint64_t at;
  };
  // Repeated writes of an unchanged direction level do not appear in the trace.
  const Expected expected[] = {
      {kDirPin, HIGH, 10000},  {kStepPin, HIGH, 10000}, {kStepPin, LOW, 10001},
      {kStepPin, HIGH, 11000}, {kStepPin, LOW, 11001},  {kStepPin, HIGH, 12000},
      {kStepPin, LOW, 12001},  {kDirPin, LOW, 13000},   {kStepPin, HIGH, 13000},
      {kStepPin, LOW, 13001},  {kStepPin, HIGH, 14000}, {kStepPin, LOW, 14001},
      {kDirPin, HIGH, 15000},  {kStepPin, HIGH, 15000}, {kStepPin, LOW, 15001},
  };
  const std::vector<sim::PinEvent> seen = motorLevels();
  // ASSERT stops the test on a length mismatch, because the loop below indexes expected by the
  // size of seen. The 15 events are two edges for each of 6 steps and 3 direction changes; at
  // equal times their order shows the direction set first.
  ASSERT_EQ(seen.size(), std::size(expected));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].pin, expected[i].pin) << "event " << i;
    EXPECT_EQ(seen[i].level, expected[i].level) << "event " << i;
    EXPECT_EQ(seen[i].at, expected[i].at) << "event " << i;
  }
  EXPECT_EQ(sim::device().pins().rising_edges(kStepPin), 6u);
  EXPECT_EQ(sim::device().pins().level_of(kStepPin), LOW);
}

TEST_F(StepperMotorTest, AtMostOneStepPerCallAndLostTimeIsNotMadeUp) {
  StepperMotor m = pumpMotor();
  m.setSpeed(1000);
  ASSERT_TRUE(runAt(m, 1000));
  // Ten intervals pass without a call: the next calls make one step, not ten.
  const uint64_t late = 1000 + 10 * 1000 + 250;
  EXPECT_TRUE(runAt(m, late));
  // The pulse has moved the clock to late + 1, so these calls run there and find the next step 999
  // us away.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(runAt(m, late));
  EXPECT_EQ(m.currentPosition(), 2);
  // The next step is due one interval after the late step, not on the old schedule.
  EXPECT_FALSE(runAt(m, late + 999));
  EXPECT_TRUE(runAt(m, late + 1000));
  EXPECT_EQ(sim::device().pins().rising_edges(kStepPin), 3u);
}

TEST_F(StepperMotorTest, KeepsSteppingAcrossTheMicrosWrap) {
  StepperMotor m = pumpMotor();
  m.setSpeed(-1000);
  // The next step is due 1000 us after this one, when micros() has wrapped and reads 700.
  const uint64_t last = kMicrosWrap - 300;
  ASSERT_TRUE(runAt(m, last));
  // A check of the form now >= last + interval would step here, as the 32-bit sum wraps to 700
  // while micros() is still near 2^32. Measuring now - last in unsigned arithmetic gives 4, well
  // short of 1000.
  EXPECT_FALSE(runAt(m, last + 4)) << "the end of the interval lies past the wrap";
  EXPECT_FALSE(runAt(m, kMicrosWrap - 1));
  EXPECT_FALSE(runAt(m, kMicrosWrap));
  EXPECT_FALSE(runAt(m, kMicrosWrap + 699));
  EXPECT_TRUE(runAt(m, kMicrosWrap + 700));
  EXPECT_TRUE(runAt(m, kMicrosWrap + 1700));
  EXPECT_EQ(m.currentPosition(), -3);
}

TEST_F(StepperMotorTest, SetCurrentPositionStandsTheMotorSoTheNextSpeedTakesEffect) {
  StepperMotor m = pumpMotor();
  m.setSpeed(1000);
  ASSERT_TRUE(runAt(m, 2000));
  m.setCurrentPosition(0);
  EXPECT_EQ(m.currentPosition(), 0);
  EXPECT_EQ(m.speed(), 0.0f);
  EXPECT_EQ(m.stepInterval(), 0u);
  EXPECT_FALSE(runAt(m, 50000)) << "no speed set since the position was reset";

  // setCurrentPosition has cleared the speed, so setSpeed must compute the interval again; if it
  // still took 1000 for the current speed, the motor would stay standing.
  m.setSpeed(1000);  // the same value as before the reset
  EXPECT_EQ(m.stepInterval(), 1000u);
  EXPECT_TRUE(runAt(m, 51000));
  EXPECT_EQ(m.currentPosition(), 1);

  m.setCurrentPosition(-7);
  m.setSpeed(1000);
  EXPECT_TRUE(runAt(m, 52000));
  EXPECT_EQ(m.currentPosition(), -6);
}

TEST_F(StepperMotorTest, StopIssuesNoStep) {
  StepperMotor m = pumpMotor();
  m.setSpeed(1000);
  ASSERT_TRUE(runAt(m, 3000));
  const size_t eventsBefore = sim::device().pins().trace().size();
  m.stop();
  EXPECT_EQ(sim::device().pins().trace().size(), eventsBefore);
  EXPECT_FALSE(runAt(m, 90000));
  EXPECT_EQ(m.currentPosition(), 1);
  EXPECT_EQ(sim::device().pins().trace().size(), eventsBefore);
  // The next phase sets its speed again and the motor runs.
  m.setSpeed(1000);
  EXPECT_TRUE(runAt(m, 91000));
  EXPECT_EQ(m.currentPosition(), 2);
}

TEST_F(StepperMotorTest, PositionWrapsAtTheThirtyTwoBitEnds) {
  StepperMotor m = pumpMotor();
  // One step up from INT32_MAX lands on INT32_MIN, and the step back returns. Signed overflow is
  // undefined in C++, so the counter cannot rely on plain int32_t addition for this.
  m.setCurrentPosition(INT32_MAX);
  m.setSpeed(1000);
  ASSERT_TRUE(runAt(m, 1000));
  EXPECT_EQ(m.currentPosition(), INT32_MIN);
  m.setSpeed(-1000);
  ASSERT_TRUE(runAt(m, 2000));
  EXPECT_EQ(m.currentPosition(), INT32_MAX);
}

// The phase loops with the default cost of every platform call: setSpeed and runSpeed on each
// iteration, until one second of device time has passed.
TEST(StepperMotorPhaseLoop, RunsAtMostAtTheSetSpeedAndCloseToIt) {
  const float speeds[] = {1000, -1000};
  for (float speed : speeds) {
    sim::reset_device();
    StepperMotor m(1, kStepPin, kDirPin, 4, 5, true);
    m.setMaxSpeed(1200);
    const uint32_t start = millis();
    // Calling setSpeed with the same value on each pass must not restart the interval, or no step
    // would come due. The unsigned difference stays right even if millis() wraps.
    while (millis() - start < 1000) {
      m.setSpeed(speed);
      m.runSpeed();
    }
    const int32_t steps = speed > 0 ? m.currentPosition() : -m.currentPosition();
    EXPECT_LE(steps, 1000) << speed;
    // Each step may come up to one loop pass late and the next interval starts from that late
    // step, so the delays add up. 990 steps in 1000000 us allow an average spacing of about 1010
    // us.
    EXPECT_GE(steps, 990) << speed;
    EXPECT_EQ(sim::device().pins().rising_edges(kStepPin), static_cast<uint64_t>(steps));
    EXPECT_EQ(sim::device().pins().level_of(kDirPin), speed > 0 ? HIGH : LOW);

    sim::TimeUs previous = 0;
    bool first = true;
    for (const sim::PinEvent& e : sim::device().pins().trace()) {
      if (e.kind != sim::PinEvent::Level || e.pin != kStepPin || e.level != HIGH) continue;
      if (!first) {
        EXPECT_GE(e.at - previous, 1000u) << "steps closer than the interval";
      }
      previous = e.at;
      first = false;
    }
  }
}

TEST(StepperMotorPhaseLoop, CallsWithNoStepDueReadTheClockOnceAndDriveNoPin) {
  sim::reset_device();
  StepperMotor m(1, kStepPin, kDirPin, 4, 5, true);
  m.setMaxSpeed(1200);
  const size_t events = sim::device().pins().trace().size();
  sim::TimeUs before = sim::device().clock().now();
  m.runSpeed();  // standing: no speed set
  // A clock read would cost device time, so an unchanged clock shows that a standing motor returns
  // before reading it.
  EXPECT_EQ(sim::device().clock().now(), before);

  m.setSpeed(1000);  // first step due at micros 1000; the clock is near 0
  before = sim::device().clock().now();
  EXPECT_FALSE(m.runSpeed());
  // The difference is exactly one read: a second read or a pin access would add its own cost.
  EXPECT_EQ(sim::device().clock().now() - before, sim::device().cost().clock_read_us);
  EXPECT_EQ(sim::device().pins().trace().size(), events);
}

}  // namespace
