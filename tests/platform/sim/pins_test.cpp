// Simulated pins: the trace of modes, levels and analog writes with their times, the rising-edge
// counters, the sources of input levels and what the world is told.
#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <vector>

#include "device/platform.h"
#include "device_fixture.h"
#include "sim/world_port.h"

namespace {

using sim::PinEvent;
using sim::TimeUs;
using sim_test::FreshDevice;

constexpr pin_t kStep = 5, kDir = 3, kEnable = 2, kWater = 4, kLevel = 19;

PinEvent mode_ev(TimeUs at, uint16_t pin, uint8_t mode) {
  return PinEvent{at, pin, mode, PinEvent::Mode, 0};
}
PinEvent level_ev(TimeUs at, uint16_t pin, uint8_t level) {
  return PinEvent{at, pin, level, PinEvent::Level, 0};
}

class PinTraceTest : public FreshDevice {
 protected:
  void SetUp() override {
    profile_.cost.pin_access_us = 2;
    FreshDevice::SetUp();
  }
  // One motor step as the stepper kit makes it: direction first, then a pulse of 1 us.
  static void step(uint8_t dir) {
    digitalWrite(kDir, dir);
    digitalWrite(kStep, HIGH);
    delayMicroseconds(1);
    digitalWrite(kStep, LOW);
  }
};

TEST_F(PinTraceTest, RecordsModesStepPulsesAndDirectionAndEnableChangesWithTimes) {
  const TimeUs t0 = now();
  pinMode(kStep, OUTPUT);       // t0+2
  pinMode(kDir, OUTPUT);        // t0+4
  pinMode(kEnable, OUTPUT);     // t0+6
  digitalWrite(kEnable, LOW);   // t0+8: the first write is recorded even at the reset level
  step(HIGH);                   // dir t0+10, step HIGH t0+12, LOW t0+15
  delay(1);                     // t0+1015
  step(HIGH);                   // dir unchanged (t0+1017), HIGH t0+1019, LOW t0+1022
  delay(1);                     // t0+2022
  step(LOW);                    // dir LOW t0+2024, HIGH t0+2026, LOW t0+2029
  digitalWrite(kEnable, HIGH);  // t0+2031
  digitalWrite(kEnable, HIGH);  // repeated: not recorded
  const std::vector<PinEvent> expected = {
      mode_ev(t0 + 2, kStep, OUTPUT),     mode_ev(t0 + 4, kDir, OUTPUT),
      mode_ev(t0 + 6, kEnable, OUTPUT),   level_ev(t0 + 8, kEnable, LOW),
      level_ev(t0 + 10, kDir, HIGH),      level_ev(t0 + 12, kStep, HIGH),
      level_ev(t0 + 15, kStep, LOW),      level_ev(t0 + 1019, kStep, HIGH),
      level_ev(t0 + 1022, kStep, LOW),    level_ev(t0 + 2024, kDir, LOW),
      level_ev(t0 + 2026, kStep, HIGH),   level_ev(t0 + 2029, kStep, LOW),
      level_ev(t0 + 2031, kEnable, HIGH),
  };
  EXPECT_EQ(dev().pins().trace(), expected);
  EXPECT_EQ(dev().pins().rising_edges(kStep), 3u);
  EXPECT_EQ(dev().pins().rising_edges(kDir), 1u);
  EXPECT_EQ(dev().pins().rising_edges(kEnable), 1u);
  EXPECT_EQ(dev().pins().level_of(kEnable), HIGH);
  EXPECT_EQ(dev().pins().mode_of(kStep), OUTPUT);
}

TEST_F(PinTraceTest, AnalogWritesAreRecordedEveryTime) {
  const TimeUs t0 = now();
  analogWrite(7, 128);
  analogWrite(7, 128);
  const std::vector<PinEvent> expected = {PinEvent{t0 + 2, 7, 0, PinEvent::Analog, 128},
                                          PinEvent{t0 + 4, 7, 0, PinEvent::Analog, 128}};
  EXPECT_EQ(dev().pins().trace(), expected);
}

TEST_F(PinTraceTest, RisingEdgesAreCountedWhileTheTraceIsOff) {
  pinMode(kStep, OUTPUT);
  dev().pins().set_trace_enabled(false);
  for (int i = 0; i < 1000; ++i) step(HIGH);
  EXPECT_EQ(dev().pins().rising_edges(kStep), 1000u);
  EXPECT_EQ(dev().pins().trace().size(), 1u);  // only the mode, recorded before
}

TEST_F(PinTraceTest, PinsOutOfRangeDoNothing) {
  pinMode(300, OUTPUT);
  digitalWrite(300, HIGH);
  EXPECT_EQ(digitalRead(300), LOW);
  EXPECT_EQ(analogRead(300), 0);
  EXPECT_TRUE(dev().pins().trace().empty());
  EXPECT_EQ(dev().pins().rising_edges(300), 0u);
}

// A world that drives some pins and records what the device drives.
class FakeWorld : public sim::WorldPort {
 public:
  std::map<uint16_t, int> digital;  // pins it drives
  std::map<uint16_t, int> analog;
  std::vector<std::tuple<uint16_t, uint8_t, TimeUs>> outputs;

  int digital_input(uint16_t pin, TimeUs) override {
    auto it = digital.find(pin);
    return it == digital.end() ? kNotDriven : it->second;
  }
  int analog_input(uint16_t pin, TimeUs) override {
    auto it = analog.find(pin);
    return it == analog.end() ? kNotDriven : it->second;
  }
  void output_changed(uint16_t pin, uint8_t level, TimeUs at) override {
    outputs.emplace_back(pin, level, at);
  }
};

class PinInputTest : public FreshDevice {
 protected:
  FakeWorld world;
};

TEST_F(PinInputTest, DigitalInputSourcesInOrderOfPrecedence) {
  struct Case {
    const char* what;
    PinMode mode;
    int world;       // -1: the world does not drive it
    int test_input;  // -1: none set
    uint8_t output;  // level written before reading
    int expected;
  };
  const Case cases[] = {
      {"pull-up, nothing drives it", INPUT_PULLUP, -1, -1, LOW, HIGH},
      {"plain input, nothing drives it", INPUT, -1, -1, LOW, LOW},
      {"output reads its own level", OUTPUT, -1, -1, HIGH, HIGH},
      {"test input beats the pull-up", INPUT_PULLUP, -1, 0, LOW, LOW},
      {"test input on a plain input", INPUT, -1, 1, LOW, HIGH},
      {"world beats the test input", INPUT_PULLUP, 0, 1, LOW, LOW},
      {"world drives a plain input high", INPUT, 1, -1, LOW, HIGH},
      {"world values other than 0 read HIGH", INPUT, 7, -1, LOW, HIGH},
  };
  for (const Case& c : cases) {
    reset_with(profile_);
    dev().pins().set_world(&world);
    world.digital.clear();
    if (c.world >= 0) world.digital[kWater] = c.world;
    if (c.test_input >= 0)
      dev().pins().set_digital_input(kWater, static_cast<uint8_t>(c.test_input));
    pinMode(kWater, c.mode);
    digitalWrite(kWater, c.output);
    EXPECT_EQ(digitalRead(kWater), c.expected) << c.what;
  }
}

TEST_F(PinInputTest, PullUpReadsHighWithoutAnyWorld) {
  pinMode(kWater, INPUT_PULLUP);
  EXPECT_EQ(digitalRead(kWater), HIGH);
}

TEST_F(PinInputTest, AnalogInputsAreClampedToTwelveBits) {
  dev().pins().set_world(&world);
  world.analog[kLevel] = 5000;
  world.analog[17] = -7;
  world.analog[18] = 2077;
  dev().pins().set_analog_input(20, 1234);
  EXPECT_EQ(analogRead(kLevel), 4095);
  EXPECT_EQ(analogRead(17), 0);
  EXPECT_EQ(analogRead(18), 2077);
  EXPECT_EQ(analogRead(20), 1234);  // not driven by the world: the test's value
  EXPECT_EQ(analogRead(21), 0);     // nothing: 0
}

TEST_F(PinInputTest, WorldReadsTheTimeOfEachRead) {
  struct Clocked : FakeWorld {
    TimeUs last = 0;
    int digital_input(uint16_t, TimeUs at) override {
      last = at;
      return (at / 1000) % 2 == 0 ? HIGH : LOW;
    }
  } clocked;
  dev().pins().set_world(&clocked);
  const TimeUs t0 = now();
  const int first = digitalRead(kWater);
  EXPECT_EQ(clocked.last, now());
  delay(1);
  EXPECT_NE(digitalRead(kWater), first);
  EXPECT_EQ(clocked.last, t0 + 1000 + 2 * profile_.cost.pin_access_us);
}

TEST_F(PinInputTest, WorldIsToldWhenAnOutputStartsDrivingAndWhenItsLevelChanges) {
  dev().pins().set_world(&world);
  const TimeUs t0 = now();
  const uint32_t c = profile_.cost.pin_access_us;
  digitalWrite(kEnable, HIGH);  // not an output yet: the world is not told
  pinMode(kEnable, OUTPUT);     // now it drives HIGH
  digitalWrite(kEnable, HIGH);  // no change
  digitalWrite(kEnable, LOW);
  pinMode(kEnable, OUTPUT);  // already driving
  pinMode(kWater, INPUT_PULLUP);
  digitalWrite(kWater, HIGH);  // an input: not an output change
  const std::vector<std::tuple<uint16_t, uint8_t, TimeUs>> expected = {{kEnable, HIGH, t0 + 2 * c},
                                                                       {kEnable, LOW, t0 + 4 * c}};
  EXPECT_EQ(world.outputs, expected);
}

TEST_F(PinInputTest, ResetDetachesTheWorld) {
  dev().pins().set_world(&world);
  world.digital[kWater] = 0;
  sim::reset_device(profile_);
  EXPECT_EQ(dev().pins().world(), nullptr);
  pinMode(kWater, INPUT_PULLUP);
  EXPECT_EQ(digitalRead(kWater), HIGH);
}

}  // namespace
