// The device as a whole: usable from static initialisation, and made new by a reset.
#include <gtest/gtest.h>

#include <string>

#include "device/platform.h"
#include "device_fixture.h"

namespace {

// A global object of another translation unit that uses the platform while it is constructed,
// as the firmware's globals do, before main() and before any test resets the device.
struct EarlyGlobal {
  std::string id;
  uint32_t started_ms;
  bool pullup_high;
  EarlyGlobal()
      : id(System.deviceID()),
        started_ms(millis()),
        pullup_high((pinMode(4, INPUT_PULLUP), digitalRead(4) == HIGH)) {}
};
EarlyGlobal early;

TEST(DeviceStart, StaticInitialisationCanUseThePlatform) {
  EXPECT_EQ(early.id, sim::DeviceProfile().device_id);
  EXPECT_EQ(early.started_ms, 0u);
  EXPECT_TRUE(early.pullup_high);
}

class ResetTest : public sim_test::FreshDevice {};

// A world that drives every input low, to show it is detached by the reset.
struct LowWorld : sim::WorldPort {
  int digital_input(uint16_t, sim::TimeUs) override { return 0; }
  int analog_input(uint16_t, sim::TimeUs) override { return 0; }
  void output_changed(uint16_t, uint8_t, sim::TimeUs) override {}
};

TEST_F(ResetTest, MakesEveryPartNewAndTakesTheProfile) {
  LowWorld world;
  bool stale_event_ran = false;
  int listened = 0;
  sim::SimDevice& d = dev();
  d.pins().set_world(&world);
  d.console().set_line_listener([&listened](const sim::ConsoleLine&) { ++listened; });
  d.scheduler().at(now() + 5000, [&stale_event_ran] { stale_event_ran = true; });
  pinMode(5, OUTPUT);
  digitalWrite(5, HIGH);
  Serial.begin(115200);
  Serial.println("old");
  (void)Cloud.publish("old", "1", 60, PRIVATE);
  Cloud.process();
  d.set_signal(1, 1);
  d.set_wall_clock(0);
  d.net().add_host("old.example", IPAddress(10, 0, 0, 1));
  delay(1);

  sim::DeviceProfile p;
  p.clock_start_us = 777000;
  p.wall_clock_start_s = 1781258400 + 17 * 60;
  p.device_id = "abcdefabcdefabcdefabcdef";
  p.signal_strength_raw = 65535;
  p.signal_quality_raw = -1;
  p.console_ready = false;
  p.cloud_connected = false;
  p.cost.clock_read_us = 0;
  reset_with(p);

  EXPECT_EQ(now(), 777000u);
  EXPECT_EQ(d.scheduler().pending(), 0u);
  EXPECT_EQ(d.pins().world(), nullptr);
  EXPECT_TRUE(d.pins().trace().empty());
  EXPECT_EQ(d.pins().mode_of(5), INPUT);
  EXPECT_EQ(d.pins().level_of(5), LOW);
  EXPECT_EQ(d.pins().rising_edges(5), 0u);
  EXPECT_TRUE(d.console().lines().empty());
  EXPECT_TRUE(d.console().raw().empty());
  EXPECT_FALSE(d.console().begun());
  EXPECT_FALSE(d.console().ready());
  EXPECT_TRUE(d.cloud().events.empty());
  EXPECT_EQ(d.cloud().process_calls, 0u);
  EXPECT_FALSE(d.cloud().connected);
  EXPECT_EQ(Time.minute(), 17);
  EXPECT_STREQ(System.deviceID(), "abcdefabcdefabcdefabcdef");
  EXPECT_EQ(Cellular.RSSI().getStrength(), 100.0f);
  EXPECT_EQ(Cellular.RSSI().getQuality(), -1.0f);
  EXPECT_FALSE(Cellular.resolve("old.example"));
  EXPECT_EQ(d.cost().clock_read_us, 0u);

  pinMode(4, INPUT_PULLUP);
  EXPECT_EQ(digitalRead(4), HIGH);  // the old world is no longer asked
  Serial.println("new");
  EXPECT_EQ(listened, 1);  // only the line before the reset
  delay(10);
  EXPECT_FALSE(stale_event_ran);
}

}  // namespace
