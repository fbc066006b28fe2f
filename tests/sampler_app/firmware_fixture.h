// A freshly initialised firmware on a fresh simulated device, with a small scripted world:
// the fixture every sampler test starts from, so the order of tests never matters.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/platform.h"
#include "sampler_app.h"
#include "sampler_globals.h"
#include "sim/device.h"
#include "sim/world_port.h"

namespace sampler_test {

// Water reaches the presence sensor once the pump has moved `wet_after_steps` net forward
// steps with the driver enabled; the level and battery inputs read fixed counts.
class ScriptedWorld : public sim::WorldPort {
 public:
  int64_t wet_after_steps = 2000;
  bool intake_dry = false;  // no water ever reaches the sensor
  int level_counts = 1000;
  int battery_counts = 2000;
  std::vector<int> level_sequence;  // when set, analog reads of the level pin cycle through it

  int64_t net_steps = 0;
  int64_t forward_steps = 0;
  int64_t backward_steps = 0;
  int64_t steps_while_disabled = 0;

  int digital_input(uint16_t pin, sim::TimeUs) override {
    if (pin != WATER_PIN) return 1;
    return (!intake_dry && net_steps >= wet_after_steps) ? 0 : 1;
  }
  int analog_input(uint16_t pin, sim::TimeUs) override {
    if (pin == VOLT_PIN) return battery_counts;
    if (!level_sequence.empty()) return level_sequence[level_index_++ % level_sequence.size()];
    return level_counts;
  }
  void output_changed(uint16_t pin, uint8_t level, sim::TimeUs) override {
    if (pin == DIR_PIN1) forward_ = level != 0;
    if (pin == STEPEN_PIN1) enabled_ = level == 0;
    if (pin == STEP_PIN1 && level != 0) {
      if (!enabled_) {
        ++steps_while_disabled;
        return;
      }
      net_steps += forward_ ? 1 : -1;
      if (net_steps < 0) net_steps = 0;  // the line cannot hold less than nothing
      (forward_ ? forward_steps : backward_steps)++;
    }
  }

 private:
  bool forward_ = true;
  bool enabled_ = false;
  size_t level_index_ = 0;
};

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override { Boot(sim::DeviceProfile()); }

  // Fresh device and firmware; pins configured as setup() configures them.
  void Boot(const sim::DeviceProfile& profile) {
    sim::reset_device(profile);
    sim::device().pins().set_world(&world);
    // These tests do not start the Dash client: its connection attempts go to the unset
    // address and fail at once, so they do not disturb the timing under test.
    sim::device().net().link(IPAddress(), 0).refused_connect_us = 0;
    sampler_static_init();
    ConfigurePins();
  }

  void ConfigurePins() {
    pinMode(AUX_OUTPUT_PIN, OUTPUT);
    pinMode(STEP_PIN1, OUTPUT);
    pinMode(DIR_PIN1, OUTPUT);
    pinMode(STEPEN_PIN1, OUTPUT);
    pinMode(WATER_PIN, INPUT_PULLUP);
    stepper1.setMaxSpeed(1200);
  }

  // Fills the water filter as setup() does.
  void FillWaterFilter() {
    for (int i = 0; i < 51; ++i) {
      waterMean = static_cast<uint32_t>(meanFilter.AddValue(digitalRead(WATER_PIN)));
    }
  }

  uint32_t NowMs() { return sim::device().clock().millis(); }

  std::vector<std::string> ConsoleTexts() {
    std::vector<std::string> out;
    for (const auto& line : sim::device().console().lines()) out.push_back(line.text);
    return out;
  }

  // The state machine's own lines ("From X to Y"), without other modules' console output.
  std::vector<std::string> TransitionLines() {
    std::vector<std::string> out;
    for (const auto& text : ConsoleTexts()) {
      if (text.rfind("From ", 0) == 0) out.push_back(text);
    }
    return out;
  }

  ScriptedWorld world;
};

}  // namespace sampler_test
