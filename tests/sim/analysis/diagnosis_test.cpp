// Each failure's diagnosis: its words and the figures behind them.
#include <gtest/gtest.h>

#include <string>

#include "driver.h"

namespace sim::analysis::test {
namespace {

::testing::AssertionResult says(const std::string& text, const std::string& words) {
  // The words are matched literally, so spacing, units and decimals are all part of the check. A
  // failure prints the whole text, so a wrong figure can be read straight from the test's output.
  if (text.find(words) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << words << "\" not in:\n" << text;
}

// Gives the first diagnosis of that kind, or null when there is none, so callers assert on the
// pointer before reading through it. It points into the analysis passed in and must not outlive
// the Driver behind it.
const Diagnosis* find(const Analysis& a, const std::string& kind) {
  for (const Diagnosis& d : a.diagnoses) {
    if (d.kind == kind) return &d;
  }
  return nullptr;
}

// The dry intake: 4 cm of water under an intake 6 cm over the bed, a sample asked for at 15 s.
Driver& dry_prime(Driver& d) {
  // V1 sets the volume to 250 mL and V9 asks for the sample. The one telemetry line comes at 12 s,
  // before the halt, so the halt itself holds none.
  d.water(4.0).measured(4.0).startup().telemetry(12.0).write(15, 1, 250).write(15, 9, 1);
  d.state(15.2, "Idle", "Priming").pump(15.3, true, 30000, 247.8, 45.2);
  // Priming from 15.2 s to 45.3 s makes the 30.1 s that the text sets against the 30 s limit. The
  // halt is counted from this change to Error.
  d.state(45.3, "Priming", "Error");
  // Samples are now fed up to 56 s and the driver does not go back, so callers must place their
  // own events after that.
  return d.dash(55.0, "dev>srv PING id=9").dash(56.0, "srv>dev RESPONSE id=9 status=200");
}

// With the base intake of 2 cm the 4 cm of water would cover it, and the same failed prime would
// be a timeout, not a dry prime.
AnalysisSettings dry_settings() {
  AnalysisSettings s = base_settings();
  s.intake_height_cm = 6.0;
  return s;
}

TEST(Diagnoses, DryPrimeHaltsTheDeviceUntilARestart) {
  Driver d(dry_settings());
  dry_prime(d);
  // From the halt at 45.3 s to the end at 75 s is 29.7 s. The text gives 29 s, so the fraction is
  // dropped, not rounded.
  const Analysis& a = d.finish(75);
  // One failure gives one diagnosis: the silent telemetry and the live Dash link are told inside
  // it, not as entries of their own.
  ASSERT_EQ(a.diagnoses.size(), 1u);
  const Diagnosis& x = a.diagnoses[0];
  EXPECT_EQ(x.kind, "dry_prime");
  EXPECT_EQ(x.at_us, us(45.3));
  EXPECT_DOUBLE_EQ(x.figures["water_depth_cm"].get<double>(), 4.0);
  EXPECT_DOUBLE_EQ(x.figures["intake_height_cm"].get<double>(), 6.0);
  EXPECT_EQ(x.figures["prime_steps"], 30000);
  EXPECT_EQ(x.figures["telemetry_lines_in_halt"], 0);
  EXPECT_EQ(x.figures["dash_lines_in_halt"], 2);
  EXPECT_TRUE(says(x.text,
                   "Dry prime at 2026-06-12T10:00:45Z (00:00:45 after power-on): the "
                   "prime gave up after 30.1 s (limit 30 s) with no water at the sensor."));
  EXPECT_TRUE(says(x.text,
                   "The water stood 4.0 cm deep, not above the intake at 6.0 cm over the "
                   "bed, so the pump moved air: 30000 steps displaced 247.8 mL"));
  EXPECT_TRUE(
      says(x.text, "takes no sample until a restart; none came in the 29 s to the run's end"));
  EXPECT_TRUE(says(x.text,
                   "Telemetry stopped with the halt: no level was sent after it (the last "
                   "at 2026-06-12T10:00:12Z), while the Dash link stayed up (2 Dash frames"));
  EXPECT_TRUE(says(x.text, "set the threshold V4 above the intake's 6.0 cm"));
  EXPECT_TRUE(says(x.text, "ask for a sample (V9) only while the water is above the intake"));
  // The summary marks a fault with a dash, where a near miss gets an exclamation mark.
  EXPECT_TRUE(says(d.a.to_text(), "    - Dry prime at"));
}

TEST(Diagnoses, PrimeFailureAfterwards) {
  {
    SCOPED_TRACE("a restart ends the halt");
    Driver d(dry_settings());
    // The halt lasts from 45.3 s to 600 s, which is 554.7 s or a little over 9 minutes, hence "9
    // min later" in the text.
    dry_prime(d).restart(600.0).telemetry(721.0);
    const Analysis& a = d.finish(900);
    const Diagnosis* x = find(a, "dry_prime");
    ASSERT_NE(x, nullptr);
    EXPECT_TRUE(x->figures["halt_ended_by_restart"].get<bool>());
    EXPECT_TRUE(says(x->text,
                     "took no sample until the restart at 2026-06-12T10:10:00Z (00:10:00 "
                     "after power-on), 9 min later"));
    EXPECT_EQ(x->figures["telemetry_lines_in_halt"], 0);  // the send after the restart is not in it
  }
  {
    SCOPED_TRACE("the server closes the idle connection");
    Driver d(dry_settings());
    dry_prime(d).dash(80.0, "conn#1 closed by server: idle for 30 s");
    const Diagnosis* x = find(d.finish(100), "dry_prime");
    ASSERT_NE(x, nullptr);
    EXPECT_TRUE(says(x->text,
                     "and the Dash server closed the device's connection at "
                     "2026-06-12T10:01:20Z"));
  }
  {
    SCOPED_TRACE("water over the intake: the line did not fill in time");
    AnalysisSettings s = dry_settings();
    // In the dry prime 30000 steps displaced 247.8 mL. At 1000 steps a second that is about 8.26
    // mL a second, so 300 mL needs about 36.3 s, more than the 30 s limit allows.
    s.line_volume_ml = 300.0;
    Driver d(s);
    d.water(20.0).measured(20.0).startup().write(15, 1, 250).write(15, 9, 1);
    d.state(15.2, "Idle", "Priming").state(45.3, "Priming", "Error");
    const Diagnosis* x = find(d.finish(60), "prime_timeout");
    ASSERT_NE(x, nullptr);
    EXPECT_TRUE(says(x->text,
                     "The intake was under water (20.0 cm deep, intake at 6.0 cm), but "
                     "the line of 300.0 mL takes about 36.3 s to fill"));
    // Both kinds come from the same change from Priming to Error, and the depth against the intake
    // decides between them, so one failure must not give both.
    EXPECT_EQ(find(d.a.result(), "dry_prime"), nullptr);
  }
}

TEST(Diagnoses, SampleOverItsTimeLimit) {
  Driver d;
  d.water(20.0).measured(20.0).startup().write(15, 1, 1200).write(15, 9, 1);
  d.state(15.2, "Idle", "Priming").state(19.0, "Priming", "Sampling");
  // The run's 120000 steps for 991.2 mL fix the volume of a step. The 1200 mL asked for then needs
  // about 145 s at 1000 steps a second, and 991 whole mL is what fits into the 120 s limit.
  d.pump(19.1, true, 120000, 991.2, 139.0).state(139.1, "Sampling", "Error");
  const Diagnosis* x = find(d.finish(200), "sample_over_limit");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->figures["steps_needed"], 145282.0);
  EXPECT_DOUBLE_EQ(x->figures["most_ml_within_limit"].get<double>(), 991.0);
  EXPECT_TRUE(says(x->text,
                   "the sample phase pumped for 120.1 s and stopped at the firmware's "
                   "limit of 120 s after 120000 steps."));
  EXPECT_TRUE(says(x->text, "A volume of 1200 mL (V1) takes 145282 steps, about 145 s"));
  EXPECT_TRUE(says(x->text, "To avoid it: set V1 to at most 991 mL."));
}

// A phase that ends within its limit but at 95 % of it or more is a near miss: a warning, not a
// fault, with where its time went. The purge's limit is twice the prime's (5.7 s here: 11.4 s),
// the start-up purge's 45 s.
TEST(Diagnoses, NearMissesAreWarnedOfAtTheirEdge) {
  // The shares are of 11.4 s: 10.8 s is 94.7 %, 10.83 s is 95 % and already warned of, 11.3 s is
  // 99 %. The text rounds to one decimal, so 10.8 and 10.83 read alike and just the presence of a
  // warning tells them apart. In the waiting case 6.0 s of pumping leaves 5.3 s, which is enough
  // to name waiting as the cause although the pump took the larger part.
  const struct {
    const char* what;
    double purge_s;
    const char* took;  // as the text gives it
    double pump_s;     // of the purge, the pump's stepping
    const char* kind;
    const char* cause;
  } cases[] = {
      {"94.7 %: no warning", 10.8, "10.8", 10.0, nullptr, nullptr},
      {"95 % exactly", 10.83, "10.8", 10.0, "purge_near_limit", "pumping"},
      {"99 %, the pump's time", 11.3, "11.3", 11.0, "purge_near_limit", "pumping"},
      {"99 %, waits between steps", 11.3, "11.3", 6.0, "purge_near_limit", "waiting"},
      {"at the limit itself", 11.4, "11.4", 11.0, "purge_near_limit", "pumping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Driver d;
    d.water(20.0).measured(20.0).startup().write(15, 1, 100).write(15, 9, 1);
    // The prime must last 5.7 s, since the purge's limit is worked out from it. Changing either
    // time moves the 11.4 s and with it each case's share.
    d.state(20.0, "Idle", "Priming").state(25.7, "Priming", "Sampling");
    d.state(37.7, "Sampling", "Purging");
    // The run starts 0.1 s into the purge and must end before the purge does. The millisecond
    // taken off its end lies well within the 0.01 s allowed below.
    d.pump(37.8, false, 4000, 33.0, 37.8 + c.pump_s - 0.001);
    d.state(37.7 + c.purge_s, "Purging", "Reporting")
        .state(37.7 + c.purge_s + 0.5, "Reporting", "Idle");
    const Analysis& a = d.finish(200);
    const Diagnosis* x = find(a, "purge_near_limit");
    if (c.kind == nullptr) {
      // The message is evaluated just when the check fails, and then the pointer is not null, so
      // reading the text through it here is sound.
      EXPECT_EQ(x, nullptr) << x->text;
      continue;
    }
    ASSERT_NE(x, nullptr);
    EXPECT_TRUE(x->warning);
    EXPECT_EQ(x->figures["cause"], c.cause);
    EXPECT_DOUBLE_EQ(x->figures["limit_s"].get<double>(), 11.4);
    EXPECT_NEAR(x->figures["pumping_s"].get<double>(), c.pump_s, 0.01);
    EXPECT_TRUE(says(x->text, std::string("the purge took ") + c.took + " s of its 11.4 s limit"));
    EXPECT_TRUE(says(d.a.to_text(), "    ! Near miss at"));
    // A warning sits in the same list as the faults, which is why find sees it, but the summary's
    // count keeps it apart: 0 diagnoses and 1 warning.
    EXPECT_TRUE(says(d.a.to_text(), "diagnoses    0, and 1 warning (near misses)"));
  }
  // The start-up purge has no prime: its limit is 45 s.
  Driver d;
  // Coming from Initialize is what marks the start-up purge. It lasts from 3.0 s to 46.5 s, and
  // 43.5 s of 45 s is 96.7 %, past the 95 % edge.
  d.water(20.0).measured(20.0).state(3.0, "Initialize", "Purging");
  d.pump(3.1, false, 40000, 330.0, 46.0).state(46.5, "Purging", "Reporting");
  d.state(47.0, "Reporting", "Idle");
  const Diagnosis* x = find(d.finish(100), "purge_near_limit");
  ASSERT_NE(x, nullptr);
  EXPECT_DOUBLE_EQ(x->figures["limit_s"].get<double>(), 45.0);
}

// A phase over its limit says where its time went, and names the cause by it.
TEST(Diagnoses, APhaseOverItsLimitSaysWhereItsTimeWent) {
  Driver d;
  d.water(20.0).measured(20.0).startup().write(15, 1, 100).write(15, 9, 1);
  d.state(20.0, "Idle", "Priming").state(25.7, "Priming", "Sampling");
  // The purge runs from 37.7 s to 50.2 s, 12.5 s against a limit of 11.4 s. Its two pump runs of
  // 3.2 s and 1.0 s add up to the 4.2 s of pumping, and the remaining 8.3 s is waiting.
  d.state(37.7, "Sampling", "Purging").pump(37.8, false, 3000, 24.8, 41.0);
  d.pump(45.0, false, 1000, 8.3, 46.0).state(50.2, "Purging", "Error");
  const Diagnosis* x = find(d.finish(100), "purge_over_limit");
  ASSERT_NE(x, nullptr);
  EXPECT_FALSE(x->warning);
  EXPECT_EQ(x->figures["cause"], "waiting");
  EXPECT_NEAR(x->figures["pumping_s"].get<double>(), 4.2, 0.01);
  EXPECT_NEAR(x->figures["waiting_s"].get<double>(), 8.3, 0.01);
  EXPECT_TRUE(says(x->text,
                   "Of its 12.5 s, the pump stepped for 4.2 s and 8.3 s went to waiting "
                   "inside other calls between steps"));
  EXPECT_TRUE(says(x->text, "To avoid it: find what held the firmware between steps."));
}

// With the device's own count of the time inside network and console calls, the time is told
// apart by call, and the larger names the cause.
TEST(Diagnoses, TheDevicesCountOfItsCallsNamesTheWait) {
  // The counts are running totals since power-on, so a phase's share is the difference between the
  // state events at its two ends. The driver's own state() carries no such counts, hence the raw
  // event.
  const auto state = [](double network_s, double console_s, const char* from, const char* to) {
    return Json{{"type", "state"},
                {"from", from},
                {"to", to},
                {"network_us", us(network_s)},
                {"console_us", us(console_s)}};
  };
  Driver d;
  d.water(20.0).measured(20.0).startup().write(15, 1, 100).write(15, 9, 1);
  d.event(20.0, state(1.0, 0.1, "Idle", "Priming"))
      .event(25.7, state(1.2, 0.2, "Priming", "Sampling"));
  d.event(37.7, state(1.5, 0.3, "Sampling", "Purging"));
  // The network takes 9.5 - 1.5 = 8.0 s and the console 0.6 - 0.3 = 0.3 s. The pump gets what is
  // left of the 12.5 s, 4.2 s, although its run spans 11.2 s from first to last step.
  d.pump(37.8, false, 4000, 33.0, 49.0).event(50.2, state(9.5, 0.6, "Purging", "Error"));
  const Diagnosis* x = find(d.finish(100), "purge_over_limit");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->figures["cause"], "network");
  EXPECT_NEAR(x->figures["network_s"].get<double>(), 8.0, 1e-9);
  EXPECT_NEAR(x->figures["console_s"].get<double>(), 0.3, 1e-9);
  EXPECT_NEAR(x->figures["pumping_s"].get<double>(), 4.2, 1e-9);
  EXPECT_TRUE(says(x->text,
                   "Of its 12.5 s, the pump took 4.2 s, calls to the network 8.0 s and "
                   "writes to the console 0.3 s: waiting on the network"));
  EXPECT_TRUE(says(x->text, "find what held the network's calls"));
}

TEST(Diagnoses, BottleCountReachedMissesAStorm) {
  Driver d;
  // V3 sets the interval to 20 min and V5 the bottle to 500 mL. Two samples of 250 mL reach that
  // exactly, and a third would pass it.
  d.water(20.0).measured(20.0).startup().write(60, 1, 250).write(60, 3, 20).write(60, 5, 500);
  d.cycle(1200.2, 4.0, 30.0, 250.0).cycle(2404.3, 4.0, 30.0, 250.0);
  // A new level counts from the sample after the last one fed, so the rise set after 5000 s begins
  // at 5001 s, which is 11:23:21Z.
  d.until(3000).water(3.0).measured(3.0).until(5000).water(12.0).measured(12.0);
  d.until(6500).water(3.0).measured(3.0);
  const Analysis& a = d.finish(7000);
  const Diagnosis* x = find(a, "bottle_count_reached");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->figures["samples"], 2);
  EXPECT_DOUBLE_EQ(x->figures["next_total_ml"].get<double>(), 750.0);
  EXPECT_EQ(x->figures["windows"], 2);  // the end of the first stretch, and the storm
  EXPECT_EQ(x->figures["storms_missed"], Json::array({us(5001)}));
  EXPECT_TRUE(says(x->text,
                   "2 samples of 250 mL (V1) and one more would make 750 mL, above its "
                   "bottle setting V5 of 500 mL."));
  EXPECT_TRUE(says(x->text, "1 storm got no sample because of it (from 2026-06-12T11:23:21Z)"));
  EXPECT_TRUE(says(x->text, "raise V5 towards the bottle's real capacity of 3600 mL"));
  ASSERT_EQ(a.stretches.size(), 2u);
  EXPECT_FALSE(a.stretches[1].sampled());
  // The site's storm is the rise from 3 cm; the first stretch stood at 20 cm from power-on.
  ASSERT_EQ(a.storms.size(), 1u);
  EXPECT_EQ(a.storms[0].miss, StormMiss::Firmware);
  EXPECT_EQ(a.storms[0].reason, Reason::BottleCountReached);
}

TEST(Diagnoses, SpillWhenTheBottleSettingIsAboveTheRealBottle) {
  AnalysisSettings s = base_settings();
  s.bottle_capacity_ml = 1000.0;
  s.pump_drift_percent_per_day = 10.0;
  Driver d(s);
  // Spilled volume starts at a known zero here, because the driver's default is kNone, which
  // stands for no figure.
  d.water(20.0).measured(20.0).spilled(0.0).startup().write(60, 1, 250);
  // The pump delivers 275 mL for each 250 mL counted; the fourth sample fills the bottle.
  d.cycle(1800.2, 4.0, 30.0, 275.0).cycle(3604.3, 4.0, 30.0, 275.0).cycle(5408.4, 4.0, 30.0, 275.0);
  // The last cycle is written out because cycle() would add all 275 mL and put 1100 mL in a bottle
  // of 1000 mL. The bottle stops at its capacity and the other 100 mL goes to the spill.
  d.state(7212.5, "Idle", "Priming").state(7216.5, "Priming", "Sampling").until(7240);
  d.bottle(1000.0).spilled(100.0).state(7246.5, "Sampling", "Purging");
  d.state(7252.5, "Purging", "Reporting").state(7253.0, "Reporting", "Idle");
  const Analysis& a = d.finish(7400);
  const Diagnosis* x = find(a, "spill");
  ASSERT_NE(x, nullptr);
  // Cycles are numbered from 1 and the start-up purge is the first, so the fourth sample is cycle
  // 5, found at index 4 in the list.
  EXPECT_EQ(x->figures["cycle"], 5);
  EXPECT_DOUBLE_EQ(x->figures["spilled_ml"].get<double>(), 100.0);
  // Three samples before the spill brought 825 mL for 750 mL counted, a ratio of 1.1. At that
  // ratio the bottle is full at about 909 mL counted, well above the suggested 650 mL.
  EXPECT_NEAR(x->figures["delivered_ratio"].get<double>(), 1.1, 1e-12);
  EXPECT_DOUBLE_EQ(x->figures["suggested_bottle_setting_ml"].get<double>(), 650.0);
  EXPECT_TRUE(says(x->text,
                   "Spill: the real bottle reached its capacity of 1000 mL during the "
                   "cycle of 2026-06-12T12:00:12Z"));
  EXPECT_TRUE(says(x->text, "1 cycle spilled, 100.0 mL over the brim"));
  EXPECT_TRUE(says(x->text,
                   "The firmware counted 1000 mL with this sample against its bottle "
                   "setting V5 of 3600 mL, which is at or above what the bottle really "
                   "holds"));
  EXPECT_TRUE(says(x->text,
                   "for 750 mL counted before the spill the bottle received 825.0 mL "
                   "(10.0 %), the pump's drift of 10.0 % a day."));
  EXPECT_TRUE(says(x->text, "at most about 650 mL"));
  EXPECT_TRUE(a.cycles.at(4).spilled);
  EXPECT_FALSE(a.cycles.at(3).spilled);
}

TEST(Diagnoses, SpillSeenByTheOverflowFindingOrABrimFullBottle) {
  for (const bool by_finding : {true, false}) {
    SCOPED_TRACE(by_finding ? "finding" : "bottle at capacity");
    AnalysisSettings s = base_settings();
    s.bottle_capacity_ml = 300.0;
    Driver d(s);
    d.water(20.0).measured(20.0).startup().write(60, 1, 250).write(60, 9, 1);
    d.state(60.2, "Idle", "Priming").state(64.0, "Priming", "Sampling").until(80);
    // Each pass leaves one sign of the spill: 280 mL is under the capacity of 300 mL, so the
    // finding alone must do, while 300 mL is brim-full with no finding.
    d.bottle(by_finding ? 280.0 : 300.0);
    if (by_finding) d.event(85.0, Json{{"type", "finding"}, {"kind", "bottle_overflow"}});
    d.state(94.0, "Sampling", "Purging").state(100.0, "Purging", "Reporting");
    d.state(100.5, "Reporting", "Idle");
    const Analysis& a = d.finish(200);
    ASSERT_NE(find(a, "spill"), nullptr);
    EXPECT_TRUE(a.cycles.at(1).spilled);
  }
}

TEST(Diagnoses, AnUneventfulRunHasNone) {
  Driver d;
  // No phase comes near its limit: the purge takes 6 s of twice the 4 s prime, 75 %, and the
  // sample 30 s of 120 s.
  d.water(20.0).measured(20.0).startup().write(60, 1, 250).cycle(1800.2, 4.0, 30.0, 250.0);
  const Analysis& a = d.finish(1900);
  EXPECT_TRUE(a.diagnoses.empty());
  // The line break right after the 0 proves that no count of warnings follows it.
  EXPECT_TRUE(says(d.a.to_text(), "  diagnoses    0\n"));
}

}  // namespace
}  // namespace sim::analysis::test
