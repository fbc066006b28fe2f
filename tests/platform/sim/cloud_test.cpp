// Cloud events, the cellular signal report and the device identifier.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device/cloud.h"
#include "device/net.h"
#include "device/time.h"
#include "device_fixture.h"

namespace {

using sim::TimeUs;
using sim_test::FreshDevice;

// Publishes events through the firmware's calls and checks the returned result against the
// simulated cloud behind them. Device time advances as those calls spend it, so a pending publish
// completes while the processing steps of wait() run, and its success depends on the state of the
// cloud at that later moment. Settings made through dev() belong to the current device, while
// those in the profile are applied again at a reset. The signal and identifier tests use resets to
// check what the profile supplies and what outlives it.
class PublishTest : public FreshDevice {
 protected:
  void SetUp() override {
    profile_.cost.process_us = 40;
    FreshDevice::SetUp();
    // Set after the reset in FreshDevice::SetUp, which makes the cloud new. With 40 us per step, a
    // latency of 400000 us takes about 10000 steps.
    dev().cloud().publish_latency_us = 400000;
  }
  // Waits as the firmware does: runs the processing step until the result completes.
  static int wait(const PublishResult& r) {
    int steps = 0;
    // The cap ends the loop if a result never completes; it is about a hundred times the steps a
    // normal publish needs.
    while (!r.isDone() && steps < 1000000) {
      system_process();
      ++steps;
    }
    return steps;
  }
};

TEST_F(PublishTest, FailsAtOnceWhenTheCloudIsNotConnected) {
  dev().cloud().connected = false;
  const TimeUs t0 = now();
  PublishResult r = Cloud.publish("Level_cm", "12.5", 60, PRIVATE);
  EXPECT_TRUE(r.isDone());
  EXPECT_FALSE(r.isSucceeded());
  EXPECT_FALSE(r.result());
  EXPECT_EQ(wait(r), 0);
  ASSERT_EQ(dev().cloud().events.size(), 1u);
  const sim::PublishedEvent& ev = dev().cloud().events[0];
  EXPECT_EQ(ev.name, "Level_cm");
  EXPECT_EQ(ev.data, "12.5");
  // The call cost is spent before the event is recorded, even for a publish that fails at once.
  EXPECT_EQ(ev.at, t0 + profile_.cost.net_call_us);
  EXPECT_TRUE(ev.done);
  EXPECT_FALSE(ev.delivered);
  // No completion may stay scheduled, or it would later run for a result that is already final.
  EXPECT_EQ(dev().scheduler().pending(), 0u);
}

TEST_F(PublishTest, CompletesAfterTheLatencyWhileTheProcessingStepRuns) {
  struct Case {
    const char* what;
    bool publish_succeeds;
    bool disconnect_meanwhile;
    bool expect_success;
  };
  const Case cases[] = {
      {"delivered", true, false, true},
      {"rejected by the cloud", false, false, false},
      {"cloud lost while waiting", true, true, false},
  };
  for (const Case& c : cases) {
    reset_with(profile_);
    dev().cloud().publish_succeeds = c.publish_succeeds;
    PublishResult r = Cloud.publish("Rssi", "55", 60, PRIVATE);
    const TimeUs sent = now();
    EXPECT_FALSE(r.isDone()) << c.what;
    if (c.disconnect_meanwhile) {
      // The loss comes 1000 us into the wait, long before the completion is due, so the publish is
      // accepted and then fails. It runs from within the steps of wait().
      dev().scheduler().at(sent + 1000, [] { sim::device().cloud().connected = false; });
    }
    const int steps = wait(r);
    EXPECT_TRUE(r.isDone()) << c.what;
    EXPECT_EQ(r.isSucceeded(), c.expect_success) << c.what;
    EXPECT_EQ(r.result(), c.expect_success) << c.what;
    // Completion lands inside the step that crossed the latency.
    EXPECT_GE(now() - sent, dev().cloud().publish_latency_us) << c.what;
    // The bounds read the latency from the cloud because reset_with() does not go through SetUp(),
    // where 400000 was set.
    EXPECT_LT(now() - sent, dev().cloud().publish_latency_us + profile_.cost.process_us) << c.what;
    EXPECT_EQ(static_cast<uint64_t>(steps), dev().cloud().system_process_calls) << c.what;
    EXPECT_EQ(dev().cloud().events.at(0).delivered, c.expect_success) << c.what;
  }
}

TEST_F(PublishTest, ResultOfAnEarlierRunReadsAsFailed) {
  PublishResult r = Cloud.publish("SigS", "80", 60, PRIVATE);
  reset_with(profile_);
  EXPECT_TRUE(r.isDone());
  EXPECT_FALSE(r.isSucceeded());
  // One second is well past the 400 ms latency the publish was made with, so a completion that
  // survived would have run by now.
  delay(1000);  // the completion was dropped with the reset
  EXPECT_TRUE(dev().cloud().events.empty());
}

TEST_F(PublishTest, ConnectedFollowsTheCloudState) {
  EXPECT_TRUE(Cloud.connected());
  dev().cloud().connected = false;
  EXPECT_FALSE(Cloud.connected());
  sim::DeviceProfile p = profile_;
  p.cloud_connected = false;
  reset_with(p);
  EXPECT_FALSE(Cloud.connected());
}

class SignalTest : public FreshDevice {};

TEST_F(SignalTest, ReportsPercentOfTheRawValuesOrMinusOneWithoutValue) {
  struct Case {
    int32_t strength_raw, quality_raw;
    float strength, quality;
  };
  // Each raw value is scaled as raw * 100 / 65535, so 42000 gives about 64.09 and 36000 about
  // 54.93. The mixed rows show that a missing value on one side leaves the other side intact.
  const Case cases[] = {
      {65535, 0, 100.0f, 0.0f},
      {42000, 36000, 42000 * 100.0f / 65535.0f, 36000 * 100.0f / 65535.0f},
      {-1, 36000, -1.0f, 36000 * 100.0f / 65535.0f},
      {42000, -1, 42000 * 100.0f / 65535.0f, -1.0f},
      {-1, -1, -1.0f, -1.0f},
  };
  for (const Case& c : cases) {
    dev().set_signal(c.strength_raw, c.quality_raw);
    const CellularSignal s = Cellular.RSSI();
    EXPECT_FLOAT_EQ(s.getStrength(), c.strength) << c.strength_raw;
    EXPECT_FLOAT_EQ(s.getQuality(), c.quality) << c.quality_raw;
  }
}

TEST_F(SignalTest, ProfileSetsTheSignalAtReset) {
  sim::DeviceProfile p;
  // A negative value other than -1 must also be reported as exactly -1.
  p.signal_strength_raw = -5;
  p.signal_quality_raw = 65535;
  reset_with(p);
  const CellularSignal s = Cellular.RSSI();
  EXPECT_EQ(s.getStrength(), -1.0f);
  EXPECT_EQ(s.getQuality(), 100.0f);
}

class DeviceIdTest : public FreshDevice {};

TEST_F(DeviceIdTest, ComesFromTheProfileAndStaysValidAcrossResets) {
  sim::DeviceProfile p;
  p.device_id = "0123456789abcdef01234567";
  reset_with(p);
  const char* first = System.deviceID();
  EXPECT_STREQ(first, "0123456789abcdef01234567");
  p.device_id = "ffffffffffffffffffffffff";
  // The second reset must neither overwrite nor release the text that `first` points to, since it
  // is compared again below.
  reset_with(p);
  EXPECT_STREQ(System.deviceID(), "ffffffffffffffffffffffff");
  EXPECT_STREQ(first, "0123456789abcdef01234567");  // a firmware object may still hold it
}

}  // namespace
