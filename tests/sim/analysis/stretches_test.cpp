// Stretches at or above the firmware's threshold and the windows in them where no cycle
// started, with the firmware's reason; waits for the operator's interval listed apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "driver.h"

namespace sim::analysis::test {
namespace {

TEST(Stretches, CrestDelayAndSamples) {
  Driver d;
  d.water(3.0).measured(3.0).startup().write(60, 1, 250).write(60, 3, 15);
  // Up at 1000 s, measured from 1100 s, a crest of 30 cm at 2500 s, down at 3500 s.
  d.until(999).water(8.0).until(1099).measured(8.0);
  d.cycle(1100.4, 4.0, 30.0, 250.0).cycle(2004.5, 4.0, 30.0, 250.0);
  d.until(2499).water(30.0).until(2500).water(12.0).measured(12.0);
  d.cycle(2908.6, 4.0, 30.0, 250.0);
  d.until(3499).water(3.0).measured(3.0);
  // A second stretch of 9 min: too short to be listed.
  d.until(6000).water(9.0).until(6539).water(3.0);
  const Analysis& a = d.finish(8000);
  ASSERT_EQ(a.stretches.size(), 1u);
  const Stretch& s = a.stretches[0];
  EXPECT_EQ(s.start_us, us(1000));
  EXPECT_EQ(s.end_us, us(3500));
  EXPECT_FALSE(s.open_at_end);
  EXPECT_DOUBLE_EQ(s.crest_cm, 30.0);
  EXPECT_EQ(s.crest_us, us(2500));
  EXPECT_EQ(s.samples, 3u);
  EXPECT_EQ(s.cycles_begun, 3u);
  EXPECT_EQ(s.first_sample_us, us(1104.4));  // the sample phase's start, after the prime
  const Json j = d.a.to_json();
  EXPECT_DOUBLE_EQ(j["threshold_stretches"][0]["first_sample_delay_s"].get<double>(), 104.4);
  const std::string text = d.a.to_text();
  EXPECT_NE(text.find("2026-06-12T10:16:40Z for 41 min, crest 30.0 cm at "
                      "2026-06-12T10:41:40Z: 3 samples, the first 1 min after the crossing"),
            std::string::npos)
      << text;
}

TEST(Stretches, UnsampledStretchAndOneStillHighAtTheEnd) {
  Driver d;
  d.water(3.0).measured(3.0).startup();  // no volume: nothing is sampled
  d.until(1000).water(10.0).until(2000).water(3.0).until(3000).water(15.0);
  const Analysis& a = d.finish(4000);
  ASSERT_EQ(a.stretches.size(), 2u);
  EXPECT_FALSE(a.stretches[0].sampled());
  EXPECT_FALSE(a.stretches[0].open_at_end);
  EXPECT_TRUE(a.stretches[1].open_at_end);
  EXPECT_EQ(a.stretches[1].start_us, us(3001));
  EXPECT_EQ(a.stretches[1].end_us, us(4000));
  EXPECT_NE(d.a.to_text().find("(to the end), crest 15.0 cm"), std::string::npos);
}

TEST(Stretches, AFailedCycleIsNoSample) {
  Driver d;
  d.water(20.0).measured(20.0).startup().write(60, 1, 250);
  d.state(1800.2, "Idle", "Priming").state(1804.0, "Priming", "Sampling");
  d.state(1924.1, "Sampling", "Error");
  const Analysis& a = d.finish(3000);
  ASSERT_EQ(a.stretches.size(), 1u);
  EXPECT_EQ(a.stretches[0].samples, 0u);
  EXPECT_EQ(a.stretches[0].cycles_begun, 1u);
}

struct WindowCase {
  const char* name;
  std::function<void(Driver&)> script;
  double end_s;
  std::vector<std::pair<Reason, std::pair<double, double>>> windows;  // reason, start, end
};

TEST(MissedWindows, ReasonOfEachKind) {
  const WindowCase cases[] = {
      {"no volume set",
       [](Driver& d) { d.until(599).water(10.0).measured(10.0); },
       1200,
       {{Reason::NoVolume, {600, 1200}}}},
      {"interval not yet due after a sample, up to the next",
       [](Driver& d) {
         d.write(60, 1, 250).until(1199).water(10.0).measured(10.0);
         d.until(1799).cycle(1800.2, 4.0, 30.0, 250.0).cycle(3604.3, 4.0, 30.0, 250.0);
       },
       3700,
       // At 1800 s every condition holds: the cycle starts within the second.
       {{Reason::IntervalNotDue, {1200, 1800}}, {Reason::IntervalNotDue, {1841, 3605}}}},
      {"the interval the operator set (V3)",
       [](Driver& d) {
         d.write(60, 1, 250).write(60, 3, 10).water(10.0).measured(10.0);
         d.cycle(600.2, 4.0, 30.0, 250.0).cycle(1204.3, 4.0, 30.0, 250.0);
       },
       1300,
       {{Reason::IntervalNotDue, {61, 600}}, {Reason::IntervalNotDue, {641, 1205}}}},
      {"depth not yet measured, then a cycle",
       [](Driver& d) {
         d.write(60, 1, 250).until(1999).water(10.0).until(2099).measured(10.0);
         d.cycle(2100.1, 4.0, 30.0, 250.0);
       },
       2200,
       {{Reason::DepthNotMeasured, {2000, 2100}}}},
      {"bottle count reached",
       [](Driver& d) {
         d.write(60, 1, 250).write(60, 5, 300).water(10.0).measured(10.0);
         d.cycle(1800.2, 4.0, 30.0, 250.0);
       },
       4000,
       {{Reason::IntervalNotDue, {61, 1800}}, {Reason::BottleCountReached, {1841, 4000}}}},
      {"halted in error",
       [](Driver& d) {
         d.write(60, 1, 250).water(10.0).measured(10.0).until(1799);
         d.state(1800.2, "Idle", "Priming").state(1830.3, "Priming", "Error");
       },
       2500,
       {{Reason::IntervalNotDue, {61, 1800}}, {Reason::HaltedInError, {1831, 2500}}}},
      {"a pump phase begun before the water rose",
       [](Driver& d) {
         d.write(60, 1, 1000).write(99, 9, 1).state(100.0, "Idle", "Priming");
         d.state(104.0, "Priming", "Sampling").until(110).water(10.0).measured(10.0);
         d.state(225.0, "Sampling", "Purging").state(240.0, "Purging", "Reporting");
         d.state(240.5, "Reporting", "Idle");
       },
       400,
       {{Reason::PumpRunning, {111, 241}}, {Reason::IntervalNotDue, {241, 400}}}},
      {"a reason that changes splits the window",
       [](Driver& d) { d.water(10.0).until(899).measured(10.0).write(1000, 1, 250); },
       1500,
       {{Reason::NoVolume, {10, 1001}}, {Reason::IntervalNotDue, {1001, 1500}}}},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    d.water(3.0).measured(3.0).startup();
    c.script(d);
    const Analysis& a = d.finish(c.end_s);
    // The waits for the interval are listed apart from the misses; each list holds its own kind.
    for (const MissedWindow& w : a.windows) EXPECT_NE(w.reason, Reason::IntervalNotDue);
    for (const MissedWindow& w : a.waits) EXPECT_EQ(w.reason, Reason::IntervalNotDue);
    std::vector<MissedWindow> all = a.windows;
    all.insert(all.end(), a.waits.begin(), a.waits.end());
    std::sort(all.begin(), all.end(),
              [](const MissedWindow& x, const MissedWindow& y) { return x.start_us < y.start_us; });
    ASSERT_EQ(all.size(), c.windows.size());
    for (size_t i = 0; i < c.windows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(reason_name(all[i].reason), reason_name(c.windows[i].first));
      EXPECT_EQ(all[i].start_us, us(c.windows[i].second.first));
      EXPECT_EQ(all[i].end_us, us(c.windows[i].second.second));
    }
  }
}

TEST(MissedWindows, ARestartStartsTheIntervalAgainAndForgetsTheSettings) {
  Driver d;
  d.water(10.0).measured(10.0).startup().write(60, 1, 250).write(60, 3, 10);
  d.cycle(600.2, 4.0, 30.0, 250.0).cycle(1204.3, 4.0, 30.0, 250.0);
  // The restart: V1 comes back from the server, the interval is 30 min again and millis()
  // starts from 0, so the next scheduled sample is due 30 min after the restart.
  d.restart(1500.0).state(1503.0, "Initialize", "Purging").write(1502.0, 1, 250);
  d.state(1509.0, "Purging", "Reporting").state(1509.5, "Reporting", "Idle");
  d.cycle(3300.2, 4.0, 30.0, 250.0);
  const Analysis& a = d.finish(3400);
  ASSERT_FALSE(a.waits.empty());
  const MissedWindow& w = a.waits.back();
  EXPECT_EQ(w.reason, Reason::IntervalNotDue);
  EXPECT_EQ(w.start_us, us(1510));
  EXPECT_EQ(w.end_us, us(3300));
  EXPECT_EQ(w.interval_min, 30);
  EXPECT_EQ(w.samples_since_start, 0u);
  EXPECT_EQ(a.restarts, std::vector<uint64_t>{us(1500)});
  EXPECT_EQ(a.cycles.at(3).trigger, Trigger::StartupPurge);
  EXPECT_EQ(a.cycles.at(4).trigger, Trigger::Schedule);
}

TEST(MissedWindows, TheFirmwaresClockWrapsAsItsOwn) {
  // millis() starts 16 min before the 32-bit wrap and no sample has been taken: the firmware's
  // unsigned difference finds the interval due until the wrap, and not due after it.
  AnalysisSettings s = base_settings();
  s.clock_start_ms = 4294000000u;
  Driver d(s);
  d.water(10.0).measured(3.0).startup().write(60, 1, 250);
  const Analysis& a = d.finish(1200);
  ASSERT_EQ(a.windows.size(), 1u);
  EXPECT_EQ(a.windows[0].reason, Reason::DepthNotMeasured);
  EXPECT_EQ(a.windows[0].start_us, us(61));
  ASSERT_EQ(a.waits.size(), 1u);
  EXPECT_EQ(a.waits[0].reason, Reason::IntervalNotDue);
  EXPECT_EQ(a.waits[0].start_us, us(968));  // 4294000000 + 967296 wraps to 0
}

TEST(MissedWindows, ShortStretchesAreNotListed) {
  Driver d;
  d.water(3.0).measured(3.0).startup();
  d.until(100).water(10.0).until(159).water(3.0);  // 59 s above: below the 60 s minimum
  const Analysis& a = d.finish(300);
  EXPECT_TRUE(a.windows.empty());
}

// The links over the run: seconds logged in to Dash of those sampled with a Dash server, the
// firmware's telemetry sends against the requests the server answered OK and their points.
TEST(Links, DashOnlineTimeAndTelemetryDelivered) {
  Driver d;
  d.dash_online(-1).until(9).dash_online(1).until(39).dash_online(0).until(49).dash_online(-1);
  const Json attempt{{"type", "console"}, {"text", "Attempting to reconnect"}};
  d.event(60, attempt).telemetry(60.5);
  d.event(180, attempt).telemetry(180.5, "tcp POST dev 2 dots -> ERROR|bad token");
  d.event(300, attempt).telemetry(300.5, "http POST dev 12 dots -> OK");
  d.event(420, attempt);
  d.until(450);
  d.a.finish(us(450));
  const Links& l = d.a.result().links;
  EXPECT_EQ(l.dash_sampled_s, 40u);  // seconds 10..49
  EXPECT_EQ(l.dash_online_s, 30u);   // seconds 10..39
  EXPECT_EQ(l.telemetry_sends, 4u);
  EXPECT_EQ(l.telemetry_sends_ok, 2u);
  EXPECT_EQ(l.telemetry_points, 15u);
}

// Each time the real bottle reaches its capacity is kept, again after a technician's swap.
TEST(Bottle, FullTimesAndSwaps) {
  AnalysisSettings s = base_settings();
  s.bottle_capacity_ml = 1000.0;
  Driver d(s);
  d.bottle(400).until(99).bottle(1000).until(199);
  d.event(200, Json{{"type", "bottle_swap"}, {"taken_ml", 1000.0}});
  d.bottle(0).until(299).bottle(999.9).until(399).bottle(1000).until(499);
  d.a.finish(us(500));
  const Analysis& a = d.a.result();
  EXPECT_EQ(a.bottle_swaps, std::vector<uint64_t>{us(200)});
  EXPECT_EQ(a.bottle_full, (std::vector<uint64_t>{us(100), us(400)}));
  const Json j = d.a.to_json();
  EXPECT_EQ(j["bottle_full"], Json::array({us(100), us(400)}));
  EXPECT_EQ(j["links"]["telemetry_sends"], 0);
}

}  // namespace
}  // namespace sim::analysis::test
