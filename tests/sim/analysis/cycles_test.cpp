// The cycles table: what started each cycle, what reached the bottle, how long each phase ran
// and how it ended.
#include <gtest/gtest.h>

#include <functional>

#include "driver.h"

namespace sim::analysis::test {
namespace {

// Feeds scripted runs to the analysis through a Driver and checks the rows it builds: trigger,
// outcome, volume and phase times, then their text and JSON forms, the pump steps credited to
// phases, and the time formatters. The first test replays one script per CycleCase on a fresh
// Driver. startup() comes before the script, so row 0 is the start-up purge and scripted cycles
// begin at row 1. Times must not go backwards: an event first feeds the one-second samples up to
// its own second, and these carry the world settings made just before it.
struct CycleCase {
  const char* name;
  std::function<void(Driver&)> script;  // ends before 2000 s
  size_t index;                         // the cycle looked at
  Trigger trigger;
  Outcome outcome;
  Phase failed;
  double to_bottle_ml;                // NaN: not checked
  double prime_s, sample_s, purge_s;  // NaN: the phase did not run
  double end_s = 2000.0;              // the run's end
};

TEST(Cycles, TriggerOutcomeBottleAndPhaseTimes) {
  const CycleCase cases[] = {
      {"start-up purge", [](Driver&) {}, 0, Trigger::StartupPurge, Outcome::Ok, Phase::None, 0.0,
       kNone, kNone, 6.0},
      {"scheduled sample", [](Driver& d) { d.write(60, 1, 250).cycle(1800.2, 4.0, 30.0, 251.4); },
       1, Trigger::Schedule, Outcome::Ok, Phase::None, 251.4, 4.0, 30.0, 6.0},
      {"operator request",
       [](Driver& d) { d.write(60, 1, 250).write(100, 9, 1).cycle(100.3, 3.5, 30.0, 250.0); }, 1,
       Trigger::Operator, Outcome::Ok, Phase::None, 250.0, 3.5, 30.0, 6.0},
      {"request withdrawn before it started",
       [](Driver& d) {
         // The write of 0 at 101 s withdraws the request, so the cycle at 1800.2 s must count as
         // scheduled although an operator write came earlier.
         d.write(60, 1, 250).write(100, 9, 1).write(101, 9, 0).cycle(1800.2, 4.0, 30.0, 250.0);
       },
       1, Trigger::Schedule, Outcome::Ok, Phase::None, 250.0, 4.0, 30.0, 6.0},
      {"a request made before the volume waits for it",
       [](Driver& d) { d.write(100, 9, 1).write(200, 1, 250).cycle(200.3, 4.0, 30.0, 250.0); }, 1,
       Trigger::Operator, Outcome::Ok, Phase::None, 250.0, 4.0, 30.0, 6.0},
      {"the report clears the request",
       [](Driver& d) {
         // Row 1 is idle again at 140.3 s (100.3 + 3.5 + 30 + 6 + 0.5). Row 2 starts with no new
         // write to pin 9, so a request that outlived the report would show as Operator there.
         d.write(60, 1, 250)
             .write(100, 9, 1)
             .cycle(100.3, 3.5, 30.0, 250.0)
             .cycle(1900.0, 3.5, 30.0, 250.0);
       },
       2, Trigger::Schedule, Outcome::Ok, Phase::None, 250.0, 3.5, 30.0, 6.0},
      {"prime gives up",
       [](Driver& d) {
         d.write(60, 1, 250)
             .write(100, 9, 1)
             .state(100.3, "Idle", "Priming")
             .state(130.4, "Priming", "Error");
       },
       1, Trigger::Operator, Outcome::Error, Phase::Prime, 0.0, 30.1, kNone, kNone},
      {"sample over its limit",
       [](Driver& d) {
         // until(200) has to come before bottle(990.0): seconds up to 200 keep the old level, and
         // the state event then feeds 201 to 224 with 990 mL.
         d.write(60, 1, 1200)
             .write(100, 9, 1)
             .state(100.0, "Idle", "Priming")
             .state(104.0, "Priming", "Sampling")
             .until(200)
             .bottle(990.0)
             .state(224.1, "Sampling", "Error");
       },
       1, Trigger::Operator, Outcome::Error, Phase::Sample, 990.0, 4.0, 120.1, kNone},
      {"cut by a restart",
       [](Driver& d) {
         // No state line ends the sample phase, so the restart must close it: 112.0 - 104.0 = 8.0
         // s. The samples of 111 and 112 s carry the 80 mL before the restart is seen.
         d.write(60, 1, 250)
             .write(100, 9, 1)
             .state(100.0, "Idle", "Priming")
             .state(104.0, "Priming", "Sampling")
             .until(110)
             .bottle(80.0)
             .restart(112.0);
       },
       1, Trigger::Operator, Outcome::CutByRestart, Phase::None, 80.0, 4.0, 8.0, kNone},
      {"cut by the run's end",
       [](Driver& d) {
         // The cycle is left open and this row's own end of 120 s closes it, giving 120 - 104 = 16
         // s of sampling.
         d.write(60, 1, 250)
             .write(100, 9, 1)
             .state(100.0, "Idle", "Priming")
             .state(104.0, "Priming", "Sampling")
             .until(110)
             .bottle(90.0);
       },
       1, Trigger::Operator, Outcome::RunEnded, Phase::None, 90.0, 4.0, 16.0, kNone, 120.0},
  };
  for (const CycleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    d.water(20.0).measured(20.0).startup();
    c.script(d);
    const Analysis& a = d.finish(c.end_s);
    ASSERT_GT(a.cycles.size(), c.index);
    const Cycle& got = a.cycles[c.index];
    EXPECT_EQ(got.trigger, c.trigger);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.failed_phase, c.failed);
    if (!std::isnan(c.to_bottle_ml)) {
      EXPECT_NEAR(got.to_bottle_ml(), c.to_bottle_ml, 1e-9);
    }
    // NaN equals nothing, not even itself, so a phase that did not run needs its own branch;
    // EXPECT_NEAR would fail with NaN on both sides.
    auto same = [](double want, double have) {
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(have)) << have;
      } else {
        EXPECT_NEAR(have, want, 1e-6);
      }
    };
    same(c.prime_s, got.prime_s());
    same(c.sample_s, got.sample_s());
    same(c.purge_s, got.purge_s());
  }
}

TEST(Cycles, DepthAndVolumeAtTheStartAndTheTableInWords) {
  Driver d;
  d.water(12.5).measured(12.0).startup().write(60, 1, 250);
  // Samples up to 1799 s carry 12.5 cm and the one at 1800 s carries 14 cm, so the row must hold
  // the depth at the cycle's start, while the firmware still measures 12 cm.
  d.until(1799).water(14.0).cycle(1800.2, 4.0, 30.0, 250.0);
  d.a.finish(us(1900));
  const Cycle& c = d.a.result().cycles.at(1);
  EXPECT_DOUBLE_EQ(c.water_depth_cm, 14.0);
  EXPECT_DOUBLE_EQ(c.firmware_depth_cm, 12.0);
  EXPECT_EQ(c.volume_setting_ml, 250);
  const std::string text = d.a.to_text();
  // The start on the device's clock and since power-on, then the figures of the row.
  EXPECT_NE(text.find("2026-06-12T10:30:00Z  00:30:00     schedule"), std::string::npos) << text;
  EXPECT_NE(text.find("14.0 cm   250.0 mL    4.0    30.0    6.0  ok"), std::string::npos) << text;
  const Json j = d.a.to_json();
  EXPECT_EQ(j["cycles"][1]["trigger"], "schedule");
  EXPECT_EQ(j["cycles"][1]["start_utc"], "2026-06-12T10:30:00Z");
  EXPECT_EQ(j["cycles"][0]["prime_s"], nullptr);  // the start-up purge primes nothing
}

TEST(Cycles, PumpRunsOfThePrimeAndTheSampleGoToTheirPhases) {
  Driver d;
  d.water(20.0).measured(20.0).startup().write(60, 1, 250).write(99, 9, 1);
  d.state(100.0, "Idle", "Priming").pump(100.1, true, 3700, 30.6, 103.8);
  d.state(104.0, "Priming", "Sampling").pump(104.1, true, 30267, 250.0, 134.4);
  // The purge moves the same 30267 steps backward; if they were added to the sample phase,
  // sample_steps would read 60534.
  d.state(134.5, "Sampling", "Purging").pump(134.6, false, 30267, 250.0, 140.0);
  const Analysis& a = d.finish(150);
  const Cycle& c = a.cycles.at(1);
  EXPECT_EQ(c.prime_steps, 3700u);
  EXPECT_DOUBLE_EQ(c.prime_displaced_ml, 30.6);
  EXPECT_EQ(c.sample_steps, 30267u);
  EXPECT_EQ(a.cycles.at(0).prime_steps, 0u);  // the start-up purge's backward run is no prime
}

TEST(Cycles, TimesReadOnBothClocks) {
  EXPECT_EQ(utc_text(1781258400), "2026-06-12T10:00:00Z");
  EXPECT_EQ(utc_text(951782400), "2000-02-29T00:00:00Z");  // a leap day of a century year
  EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00Z");
  // The fraction is cut, not rounded: 10862.9 s is 3 h 1 min 2.9 s.
  EXPECT_EQ(elapsed_text(us(3 * 3600 + 62.9)), "03:01:02");
  EXPECT_EQ(elapsed_text(us(86400 + 2 * 3600)), "1d 02:00:00");
  EXPECT_EQ(span_text(us(3900)), "1 h 5 min");
  EXPECT_EQ(span_text(us(45)), "45 s");
  // The two largest units are kept, so the remaining 10 minutes are dropped.
  EXPECT_EQ(span_text(us(2 * 86400 + 3 * 3600 + 600)), "2 d 3 h");
}

}  // namespace
}  // namespace sim::analysis::test
