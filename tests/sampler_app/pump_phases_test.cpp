// The three pump phases: goals, time limits (with the exact-limit cases), step counts,
// durations and the driver enable pin.
#include <cstdint>
#include <functional>
#include <vector>

#include "DashSimpleDevice.h"
#include "firmware_fixture.h"

namespace sampler_test {
namespace {

using PumpPhases = FirmwareTest;

// A profile whose platform work makes every pump iteration take about 300 ms, so that the
// phase's millis readings (near 300, 600, 900, ... ms) step over a limit instead of landing on it.
sim::DeviceProfile SlowIterations() {
  sim::DeviceProfile p;
  p.cost.process_us = 300000;
  return p;
}

TEST_F(PumpPhases, PrimeRunsUntilWaterReachesTheSensor) {
  world.wet_after_steps = 4000;
  FillWaterFilter();
  const uint32_t start = NowMs();

  ASSERT_TRUE(primeSystem());

  EXPECT_EQ(world.forward_steps, 4000);
  EXPECT_EQ(waterMean, 0u);
  // 4000 steps at 1000 steps/s, with per-iteration platform costs making each step interval a
  // little longer than 1 ms.
  EXPECT_GE(primeMillis, 4000u);
  EXPECT_LE(primeMillis, 4400u);
  EXPECT_EQ(primeMillis, currentMillis - startMillis);
  EXPECT_EQ(startMillis, start);
  // The 50 ms pause after the loop is not part of the measured time.
  EXPECT_GE(NowMs() - start, primeMillis + 50);
}

TEST_F(PumpPhases, PrimeWithWaterAlreadyAtTheSensorMakesNoStep) {
  world.wet_after_steps = 0;
  FillWaterFilter();

  ASSERT_TRUE(primeSystem());
  EXPECT_EQ(world.forward_steps, 0);
  EXPECT_EQ(primeMillis, 0u);
}

TEST_F(PumpPhases, PrimeInWhichWaterNeverArrivesFails) {
  world.intake_dry = true;
  FillWaterFilter();
  primeMillis = 1234;

  EXPECT_FALSE(primeSystem());
  // The loop ended on its limit: the last reading was exactly 30000 ms after the start. The line
  // is still dry, so the prime has failed even so.
  EXPECT_EQ(currentMillis - startMillis, maxprimeMillis);
  EXPECT_EQ(primeMillis, 1234u) << "a failed prime records no duration";
  EXPECT_GT(world.forward_steps, 25000);
}

TEST_F(PumpPhases, PrimeWhoseWaterArrivesJustAtTheLimitSucceeds) {
  maxprimeMillis = 2000;
  world.wet_after_steps = 1;  // the first step brings the water
  FillWaterFilter();
  // Start on a millisecond boundary, and hold every step back (speed 0) until 5 us before the
  // limit's boundary: the iteration after that steps, and its reading lands on the limit.
  auto& clock = sim::device().clock();
  clock.advance_to((clock.now() / 1000 + 1) * 1000);
  const uint32_t start = NowMs();
  stepperSpeed = 0;
  sim::device().scheduler().at((uint64_t{start} + 2000) * 1000 - 5, [] { stepperSpeed = 1000; });

  ASSERT_TRUE(primeSystem());
  EXPECT_EQ(startMillis, start);
  EXPECT_EQ(primeMillis, 2000u);
  EXPECT_EQ(world.forward_steps, 1);
}

TEST_F(PumpPhases, PrimeWhoseWaterArrivesAfterTheLimitFails) {
  Boot(SlowIterations());
  maxprimeMillis = 100;
  world.wet_after_steps = 1;  // the first step brings the water
  FillWaterFilter();
  primeMillis = 1234;

  EXPECT_FALSE(primeSystem());
  EXPECT_EQ(waterMean, 0u) << "water did arrive";
  EXPECT_GT(currentMillis - startMillis, maxprimeMillis);
  EXPECT_EQ(primeMillis, 1234u);
}

struct SampleCase {
  int32_t ml;
  uint32_t steps;
};

TEST_F(PumpPhases, SampleStepCountFollowsTheVolume) {
  const SampleCase cases[] = {{250, 30267}, {900, 108961}, {1, 121}, {0, 0}, {-5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ml);
    world = ScriptedWorld();
    Boot(sim::DeviceProfile());
    ml_to_collect = c.ml;
    const uint32_t number_before = sample_number;

    ASSERT_TRUE(collectSample());

    EXPECT_EQ(sampleSteps, c.steps);
    EXPECT_EQ(world.forward_steps, static_cast<int64_t>(c.steps));
    EXPECT_EQ(sample_number, number_before + 1);
    EXPECT_EQ(old_sample_millis, startMillis);
    EXPECT_EQ(sampleMillis, currentMillis - startMillis);
    if (c.steps == 0) {
      EXPECT_EQ(sampleMillis, 0u);
    }
  }
}

TEST_F(PumpPhases, SampleOf250mLTakesAboutThirtySeconds) {
  ml_to_collect = 250;
  ASSERT_TRUE(collectSample());
  EXPECT_GE(sampleMillis, 30267u);
  EXPECT_LE(sampleMillis, 33500u);
  EXPECT_GT(battVolt, 0.0f) << "the battery voltage is refreshed while sampling";
}

TEST_F(PumpPhases, SampleThatCannotFinishWithinItsLimitFails) {
  ml_to_collect = 1000;  // 121068 steps: more than 120 s at 1000 steps/s
  const uint32_t number_before = sample_number;
  old_sample_millis = 77;

  EXPECT_FALSE(collectSample());

  EXPECT_EQ(sampleSteps, 121068u);
  EXPECT_EQ(currentMillis - startMillis, maxsampleMillis);
  EXPECT_LT(world.forward_steps, 121068);
  EXPECT_EQ(sample_number, number_before);
  EXPECT_EQ(old_sample_millis, 77u);
  EXPECT_EQ(sampleMillis, 0u);
}

TEST_F(PumpPhases, PurgeRunsBackTheStepsOfTheLastSampleAndDisablesTheDriver) {
  world.net_steps = 100000;  // a full line
  sampleSteps = 5000;
  primeMillis = 0;

  ASSERT_TRUE(purgeSystem());

  EXPECT_EQ(maxpurgeMillis, 45000u);
  EXPECT_EQ(sampleStepsPerge, static_cast<uint32_t>(-5000));
  EXPECT_EQ(stepper1.currentPosition(), -5000);
  EXPECT_EQ(world.backward_steps, 5000);
  EXPECT_GE(purgeMillis, 5000u);
  EXPECT_LE(purgeMillis, 5600u);
}

TEST_F(PumpPhases, PurgeLimitIsTwiceThePrimeTimeOnlyAfterALongPrime) {
  struct Case {
    uint32_t prime_ms;
    uint32_t limit_ms;
  } cases[] = {{0, 45000}, {1000, 45000}, {1001, 2002}, {8000, 16000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prime_ms);
    world = ScriptedWorld();
    Boot(sim::DeviceProfile());
    primeMillis = c.prime_ms;
    sampleSteps = 0;
    ASSERT_TRUE(purgeSystem());
    EXPECT_EQ(maxpurgeMillis, c.limit_ms);
  }
}

TEST_F(PumpPhases, PurgeStopsOnTimeWhenItsGoalIsFartherThanItsLimit) {
  primeMillis = 8000;
  sampleSteps = 30267;

  ASSERT_TRUE(purgeSystem()) << "the last reading lands exactly on the limit";
  EXPECT_EQ(purgeMillis, 16000u);
  EXPECT_GT(world.backward_steps, 15000);
  EXPECT_LT(world.backward_steps, 16001);
}

TEST_F(PumpPhases, PurgeWhoseLastReadingIsPastItsLimitFails) {
  Boot(SlowIterations());
  primeMillis = 1001;  // a limit of 2002 ms, between two readings
  sampleSteps = 30267;
  purgeMillis = 999;

  EXPECT_FALSE(purgeSystem());
  EXPECT_GT(currentMillis - startMillis, maxpurgeMillis);
  EXPECT_EQ(purgeMillis, 999u);
}

TEST_F(PumpPhases, ZeroVolumeGivesAnImmediateSampleAndPurge) {
  ml_to_collect = 0;
  ASSERT_TRUE(collectSample());
  EXPECT_EQ(sampleMillis, 0u);
  ASSERT_TRUE(purgeSystem());
  EXPECT_EQ(purgeMillis, 0u);
  EXPECT_EQ(world.forward_steps + world.backward_steps, 0);
}

TEST_F(PumpPhases, StepPulsesSetTheDirectionBeforeEachStep) {
  ml_to_collect = 1;
  sim::device().pins().clear_trace();
  ASSERT_TRUE(collectSample());

  // Every rising edge of the step pin comes with the direction pin already HIGH (forward).
  int rising = 0;
  for (const auto& e : sim::device().pins().trace()) {
    if (e.kind == sim::PinEvent::Level && e.pin == STEP_PIN1 && e.level == HIGH) {
      ++rising;
    }
  }
  EXPECT_EQ(rising, 121);
  EXPECT_EQ(sim::device().pins().level_of(DIR_PIN1), HIGH);
}

TEST_F(PumpPhases, PhasesMeasureTheirTimeAcrossTheMillisWrap) {
  sim::DeviceProfile p;
  p.clock_start_us = (uint64_t{UINT32_MAX} - 2000) * 1000;  // 2 s before the wrap
  Boot(p);
  ml_to_collect = 250;

  ASSERT_TRUE(collectSample());
  EXPECT_GT(startMillis, currentMillis) << "the sample ran across the wrap";
  EXPECT_GE(sampleMillis, 30267u);
  EXPECT_LE(sampleMillis, 33500u);
}

// The driver is enabled for as long as a phase pumps, and disabled when the phase ends, whether
// it succeeded or failed: a halted or idle device holds no current in its coils.
TEST_F(PumpPhases, DriverIsEnabledOnlyWhileAPhasePumps) {
  struct Case {
    const char* what;
    std::function<void(ScriptedWorld&)> arrange;
    bool (*phase)();
    bool succeeds;
  } cases[] = {
      {"prime", [](ScriptedWorld&) {}, primeSystem, true},
      {"prime into a dry intake", [](ScriptedWorld& w) { w.intake_dry = true; }, primeSystem,
       false},
      {"sample", [](ScriptedWorld&) { ml_to_collect = 20; }, collectSample, true},
      {"sample that cannot finish", [](ScriptedWorld&) { ml_to_collect = 1000; }, collectSample,
       false},
      {"purge", [](ScriptedWorld& w) { w.net_steps = 10000; }, purgeSystem, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world = ScriptedWorld();
    Boot(sim::DeviceProfile());
    digitalWrite(STEPEN_PIN1, HIGH);
    FillWaterFilter();
    c.arrange(world);
    sim::device().pins().clear_trace();

    EXPECT_EQ(c.phase(), c.succeeds);

    std::vector<uint8_t> enable_levels;
    for (const sim::PinEvent& e : sim::device().pins().trace()) {
      if (e.kind == sim::PinEvent::Level && e.pin == STEPEN_PIN1) enable_levels.push_back(e.level);
    }
    EXPECT_EQ(enable_levels, (std::vector<uint8_t>{LOW, HIGH}));
    EXPECT_GT(world.forward_steps + world.backward_steps, 0);
    EXPECT_EQ(world.steps_while_disabled, 0);
  }
}

// With the Dash link down, a connection attempt blocks for the name lookup and the connect. A
// phase serves only a link that is open, so such attempts cannot stretch it past its limit; the
// link is tried again once the phase is over.
TEST_F(PumpPhases, PhasesMakeNoConnectionAttemptWhileTheLinkIsDown) {
  struct Case {
    const char* what;
    uint32_t connect_ms;
    std::function<void(ScriptedWorld&)> arrange;
    bool (*phase)();
  } cases[] = {
      {"purge with its limit short of its goal", 2000,
       [](ScriptedWorld& w) {
         w.net_steps = 100000;
         primeMillis = 8000;  // 16 s limit
         sampleSteps = 30267;
       },
       purgeSystem},
      {"sample of 900 mL", 500, [](ScriptedWorld&) { ml_to_collect = 900; }, collectSample},
      {"prime of a long line", 2000, [](ScriptedWorld& w) { w.wet_after_steps = 25000; },
       primeSystem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world = ScriptedWorld();
    Boot(sim::DeviceProfile());
    sim::device().net().link(IPAddress(), 0).refused_connect_us = c.connect_ms * 1000;
    c.arrange(world);
    FillWaterFilter();
    Dash.lastHeartbeat = millis() - 10000;  // the last attempt long ago: the next one is due

    EXPECT_TRUE(c.phase());

    // The attempt waits for the next run() after the phase.
    const uint32_t before = millis();
    Dash.run();
    EXPECT_GE(millis() - before, c.connect_ms);
  }
}

}  // namespace
}  // namespace sampler_test
