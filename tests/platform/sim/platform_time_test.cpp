// Time seen by the firmware: delays run the world's events, every platform call costs its
// figure of the cost model, and the wall-clock minute follows virtual time.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "device/platform.h"
#include "device_fixture.h"

namespace {

using sim::TimeUs;
using sim_test::FreshDevice;

// Checks the firmware's view of time against the simulator's virtual clock, which moves when a
// delay or a charged platform call spends microseconds. The delay tests place events on the
// scheduler and watch them run while the clock passes them; the cost tests measure the clock
// before and after a call and compare the difference with the cost model. The last tests derive
// millis, micros and the wall-clock minute from the same clock, with free clock reads where a
// boundary must be hit exactly.
class DelayTest : public FreshDevice {};

TEST_F(DelayTest, RunsDueEventsInOrderEachAtItsOwnTime) {
  reset_with(sim::DeviceProfile{});
  const TimeUs t0 = now();
  std::vector<std::pair<int, TimeUs>> seen;
  auto at = [&](TimeUs offset, int tag) {
    // The tag is captured by value because it is a parameter of the helper, which has returned by
    // the time the event runs.
    dev().scheduler().at(t0 + offset,
                         [&seen, tag] { seen.emplace_back(tag, sim::device().clock().now()); });
  };
  // Registered out of time order on purpose: the scheduler has to sort them, and the two events at
  // 2500 must keep their order of registration, 2 before 3.
  at(9999, 4);
  at(100, 1);
  at(2500, 2);
  at(2500, 3);
  at(10001, 5);  // after the delay
  delay(10);
  EXPECT_EQ(seen, (std::vector<std::pair<int, TimeUs>>{
                      {1, t0 + 100}, {2, t0 + 2500}, {3, t0 + 2500}, {4, t0 + 9999}}));
  EXPECT_EQ(now(), t0 + 10000);
  // Ends exactly at t0+10001, which shows that an event due at the last microsecond of a delay
  // still runs within it.
  delayMicroseconds(1);
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.back(), (std::pair<int, TimeUs>{5, t0 + 10001}));
}

TEST_F(DelayTest, ZeroDelayStillMovesTime) {
  const TimeUs t0 = now();
  // The size of the step is left open; what matters is that a loop polling with delay(0) cannot
  // freeze virtual time.
  delay(0);
  EXPECT_GT(now(), t0);
}

// Each platform call spends exactly its figure; the figures are all different here, so a call
// charged with the wrong one fails.
struct CostCase {
  const char* call;
  std::function<void()> run;
  // Computes the figure from the device's own cost model, so rows need no copies of its numbers.
  std::function<uint32_t(const sim::CostModel&)> expected;
};

class CostTest : public FreshDevice {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which resets the device with this profile.
    profile_.cost = sim_test::distinct_costs();
    FreshDevice::SetUp();
  }
};

TEST_F(CostTest, EachPlatformCallSpendsItsCost) {
  // The rows run in sequence on one device without a reset. Delays cost just the time asked for,
  // with no call charge. Printing costs one call plus each character, and println adds a carriage
  // return and a line feed: "abc" gives 3 + 2 = 5 characters, and -12 also gives 5, counting the
  // minus sign.
  const std::vector<CostCase> cases = {
      {"millis", [] { (void)millis(); }, [](const sim::CostModel& c) { return c.clock_read_us; }},
      {"micros", [] { (void)micros(); }, [](const sim::CostModel& c) { return c.clock_read_us; }},
      {"Time.minute", [] { (void)Time.minute(); },
       [](const sim::CostModel& c) { return c.clock_read_us; }},
      {"delayMicroseconds(37)", [] { delayMicroseconds(37); },
       [](const sim::CostModel&) { return 37u; }},
      {"delay(2)", [] { delay(2); }, [](const sim::CostModel&) { return 2000u; }},
      {"pinMode", [] { pinMode(5, OUTPUT); },
       [](const sim::CostModel& c) { return c.pin_access_us; }},
      {"digitalWrite", [] { digitalWrite(5, HIGH); },
       [](const sim::CostModel& c) { return c.pin_access_us; }},
      {"digitalRead", [] { (void)digitalRead(4); },
       [](const sim::CostModel& c) { return c.pin_access_us; }},
      {"analogRead", [] { (void)analogRead(19); },
       [](const sim::CostModel& c) { return c.analog_read_us; }},
      {"analogWrite", [] { analogWrite(7, 128); },
       [](const sim::CostModel& c) { return c.pin_access_us; }},
      {"Cloud.process", [] { Cloud.process(); },
       [](const sim::CostModel& c) { return c.process_us; }},
      {"system_process", [] { system_process(); },
       [](const sim::CostModel& c) { return c.process_us; }},
      {"Cloud.connected", [] { (void)Cloud.connected(); },
       [](const sim::CostModel& c) { return c.net_call_us; }},
      {"Cellular.RSSI", [] { (void)Cellular.RSSI(); },
       [](const sim::CostModel& c) { return c.signal_query_us; }},
      {"Serial.begin", [] { Serial.begin(115200); },
       [](const sim::CostModel& c) { return c.console_call_us; }},
      {"Serial ready", [] { (void)static_cast<bool>(Serial); },
       [](const sim::CostModel& c) { return c.console_call_us; }},
      {"Serial.print(\"abc\")", [] { Serial.print("abc"); },
       [](const sim::CostModel& c) { return c.console_call_us + 3 * c.console_char_us; }},
      {"Serial.println(\"abc\")", [] { Serial.println("abc"); },
       [](const sim::CostModel& c) { return c.console_call_us + 5 * c.console_char_us; }},
      {"Serial.println(-12)", [] { Serial.println(-12); },
       [](const sim::CostModel& c) { return c.console_call_us + 5 * c.console_char_us; }},
  };
  for (const CostCase& c : cases) {
    const TimeUs before = now();
    c.run();
    EXPECT_EQ(now() - before, c.expected(dev().cost())) << c.call;
  }
}

TEST_F(CostTest, SystemCallsDoNotCostTime) {
  const TimeUs before = now();
  (void)System.deviceID();
  EXPECT_EQ(now(), before);
}

TEST_F(CostTest, CloudProcessCallsAreCounted) {
  // The two calls cost the same process_us but have separate counters, so 7 and 1 must not add up
  // to 8 in either.
  for (int i = 0; i < 7; ++i) Cloud.process();
  system_process();
  EXPECT_EQ(dev().cloud().process_calls, 7u);
  EXPECT_EQ(dev().cloud().system_process_calls, 1u);
}

// With the default figures a pump-loop iteration (clock read, sensor read, stepper clock read
// and step pulse, one cloud pass) stays far below the 1000 us step interval, so the motor can
// keep its speed, as on the chip.
TEST(DefaultCosts, PumpLoopIterationTakesTensOfMicroseconds) {
  // There is no fixture here, so the test resets the device itself, first to get the default costs
  // and at the end to leave a fresh one behind.
  sim::reset_device();
  sim::SimDevice& d = sim::device();
  pinMode(5, OUTPUT);
  pinMode(3, OUTPUT);
  pinMode(4, INPUT_PULLUP);
  // The pin modes are set before this reading because they belong to setup and not to an
  // iteration.
  const TimeUs before = d.clock().now();
  (void)millis();
  (void)digitalRead(4);
  (void)micros();
  digitalWrite(3, HIGH);
  digitalWrite(5, HIGH);
  delayMicroseconds(1);
  digitalWrite(5, LOW);
  Cloud.process();
  const TimeUs iteration = d.clock().now() - before;
  // The lower bound catches costs that have dropped to almost nothing; the upper one is a tenth of
  // the step interval.
  EXPECT_GE(iteration, 20u);
  EXPECT_LE(iteration, 100u);
  sim::reset_device();
}

TEST_F(FreshDevice, UptimeStartsAgainAtAResetWhileVirtualTimeGoesOn) {
  sim::DeviceProfile p;
  // Free clock reads keep the readings from moving the clock, so exact values can be compared.
  p.cost.clock_read_us = 0;
  p.clock_start_us = 4294967000000;  // millis() 296 ms before its 32-bit wrap
  reset_with(p);
  EXPECT_EQ(millis(), 4294967000u);
  delay(500);
  // 296 ms of the 500 reach the wrap at 4294967296, and the remaining 204 are counted from 0.
  EXPECT_EQ(millis(), 204u);  // wrapped
  dev().restart_uptime();
  EXPECT_EQ(millis(), 0u);
  EXPECT_EQ(micros(), 0u);
  delay(1234);
  EXPECT_EQ(millis(), 1234u);
  EXPECT_EQ(micros(), 1234000u);
  // The restart moved only the origin of millis and micros; the clock itself shows both delays,
  // 500000 + 1234000 us.
  EXPECT_EQ(dev().clock().now(), 4294967000000u + 1734000u);
}

class WallClockTest : public FreshDevice {};

TEST_F(WallClockTest, MinuteFollowsVirtualTimeAcrossTheHour) {
  sim::DeviceProfile p;
  p.cost.clock_read_us = 0;
  p.wall_clock_start_s = 1781261970;  // 2026-06-12 10:59:30 UTC
  p.clock_start_us = 123456789;       // the wall clock does not depend on where millis starts
  reset_with(p);
  struct Step {
    uint32_t delay_ms;
    int minute;
  };
  // Delays add up from 10:59:30: 29999 ms gives 10:59:59.999 and 1 ms more gives 11:00:00. After
  // the next minute has passed in the same way, 3540000 ms (59 minutes) leads from 11:01 to 12:00,
  // minute 0 again.
  const Step steps[] = {{0, 59}, {29999, 59}, {1, 0}, {59999, 0}, {1, 1}, {3540000, 0}};
  for (const Step& s : steps) {
    delay(s.delay_ms);
    EXPECT_EQ(Time.minute(), s.minute) << "after another " << s.delay_ms << " ms";
  }
}

TEST_F(WallClockTest, SetWallClockTakesEffectAtTheCurrentVirtualTime) {
  delay(12345);
  EXPECT_EQ(dev().wall_minute(), 0);                // 10:00:12, read before the clock is set
  // The new second begins at this very moment. The 345 ms left over from the first delay are not
  // carried along, or the 999 ms below would already reach minute 46.
  dev().set_wall_clock(1781258400 + 45 * 60 + 59);  // 10:45:59
  EXPECT_EQ(dev().wall_minute(), 45);
  delay(999);
  EXPECT_EQ(dev().wall_minute(), 45);
  delay(1);
  EXPECT_EQ(dev().wall_minute(), 46);
  EXPECT_EQ(dev().wall_seconds(), 1781258400 + 46 * 60);
}

}  // namespace
