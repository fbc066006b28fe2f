// The sampling state machine: transitions and their log lines, the start condition, the error
// state's halt.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "firmware_fixture.h"
#include "sim/runner.h"

namespace sampler_test {
namespace {

using StateMachine = FirmwareTest;
using Lines = std::vector<std::string>;

// Runs passes of loop() until the machine is idle again (or a bound of passes is reached).
void RunUntilIdle(int max_passes = 1000) {
  for (int i = 0; i < max_passes; ++i) {
    loop();
    if (state == IDLE_STATE && oldState == IDLE_STATE) return;
  }
  FAIL() << "machine did not return to idle, state " << int{state};
}

TEST_F(StateMachine, StartUpPurgesReportsAndGoesIdle) {
  world.net_steps = 1000000;
  state = PURGE_STATE;  // as setup() leaves it
  digitalWrite(STEPEN_PIN1, HIGH);

  RunUntilIdle();

  EXPECT_EQ(ConsoleTexts(), (Lines{"From Initialize to Purging", "From Purging to Reporting",
                                   "From Reporting to Idle"}));
  EXPECT_EQ(world.backward_steps, 5000) << "the initial purge runs 5000 steps back";
  EXPECT_EQ(maxpurgeMillis, 45000u);
  EXPECT_GE(purgeMillis, 5000u);
  EXPECT_LE(purgeMillis, 5600u);
  EXPECT_EQ(sim::device().pins().level_of(STEPEN_PIN1), HIGH);
}

// The wait for the first login has no limit (here no server answers at all): the pump driver
// stays disabled through it, since an output starts LOW, which enables it.
TEST_F(StateMachine, SetupKeepsTheDriverDisabledWhileItWaitsForTheLogin) {
  sim::Firmware fw;
  fw.static_init = [] { sampler_static_init(); };
  fw.setup = [] { setup(); };
  fw.loop = [] { loop(); };
  sim::FirmwareRunner runner(fw);
  runner.power_on();
  runner.run_until(sim::device().clock().now() + 120'000'000);

  EXPECT_TRUE(runner.in_setup());
  EXPECT_EQ(sim::device().pins().mode_of(STEPEN_PIN1), OUTPUT);
  EXPECT_EQ(sim::device().pins().level_of(STEPEN_PIN1), HIGH);
}

TEST_F(StateMachine, ANewStateIsLoggedAtTheStartOfItsFirstPass) {
  state = PURGE_STATE;
  sampleSteps = 0;
  loop();  // logs the entry into Purging, runs the (empty) purge
  EXPECT_EQ(ConsoleTexts(), Lines{"From Initialize to Purging"});
  EXPECT_EQ(state, REPORTING_STATE);
  loop();
  EXPECT_EQ(ConsoleTexts().back(), "From Purging to Reporting");
  EXPECT_EQ(state, IDLE_STATE);
}

TEST_F(StateMachine, OperatorRequestRunsAFullCycle) {
  world.wet_after_steps = 3000;
  FillWaterFilter();
  state = oldState = IDLE_STATE;
  ml_to_collect = 250;
  sample_now = true;

  loop();
  EXPECT_EQ(state, PRIME_STATE);
  RunUntilIdle();

  EXPECT_EQ(ConsoleTexts(),
            (Lines{"From Idle to Priming", "From Priming to Sampling", "From Sampling to Purging",
                   "From Purging to Reporting", "From Reporting to Idle"}));
  EXPECT_FALSE(sample_now) << "the request is cleared when its cycle reports";
  EXPECT_EQ(sample_number, 2u);
  EXPECT_EQ(sampleSteps, 30267u);
  EXPECT_GE(primeMillis, 3000u);
  EXPECT_EQ(maxpurgeMillis, 2 * primeMillis);
  EXPECT_EQ(world.forward_steps, 3000 + 30267);
  // The purge stops on its limit (twice the prime time), long before its goal of 30267 steps.
  EXPECT_EQ(purgeMillis, maxpurgeMillis);
  EXPECT_LT(world.backward_steps, 30267);
}

struct StartCase {
  const char* name;
  int32_t ml;
  uint32_t minutes_since_boot;
  float depth;
  uint32_t sample_number;
  int32_t bottle;
  bool sample_now;
  bool starts;
};

TEST_F(StateMachine, StartCondition) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const StartCase cases[] = {
      {"no volume, request pending", 0, 40, 10, 1, 3600, true, false},
      {"negative volume, scheduled", -5, 40, 10, 1, 3600, false, false},
      {"request needs only a volume", 250, 0, 0, 50, 100, true, true},
      {"scheduled: all conditions hold", 250, 31, 10, 1, 3600, false, true},
      {"scheduled: interval not yet passed", 250, 29, 10, 1, 3600, false, false},
      {"scheduled: exactly the interval", 250, 30, 10, 1, 3600, false, true},
      {"scheduled: too shallow", 250, 31, 4.9f, 1, 3600, false, false},
      {"scheduled: depth equal to threshold", 250, 31, 5.0f, 1, 3600, false, true},
      {"scheduled: depth not a number", 250, 31, nan, 1, 3600, false, false},
      {"scheduled: fourth 900 mL sample fills the bottle exactly", 900, 31, 10, 4, 3600, false,
       true},
      {"scheduled: fifth 900 mL sample would overflow", 900, 31, 10, 5, 3600, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::DeviceProfile p;
    p.clock_start_us = uint64_t{c.minutes_since_boot} * 60'000'000u;
    Boot(p);
    sample_interval_ms = static_cast<uint32_t>(sample_interval_min) * 60000u;
    state = oldState = IDLE_STATE;
    ml_to_collect = c.ml;
    depth = c.depth;
    sample_number = c.sample_number;
    sample_bottle_mL = c.bottle;
    sample_now = c.sample_now;

    loop();
    EXPECT_EQ(state, c.starts ? PRIME_STATE : IDLE_STATE);
  }
}

TEST_F(StateMachine, ScheduledIntervalSurvivesTheMillisWrap) {
  sim::DeviceProfile p;
  p.clock_start_us = uint64_t{1000} * 1000;  // 1 s after a wrap of millis
  Boot(p);
  sample_interval_ms = 30u * 60000u;
  old_sample_millis = 1000u - 1'799'000u;  // 29 min 59 s before now, before the wrap
  EXPECT_FALSE(check_sample_interval());
  sim::device().clock().advance(1'000'000);
  EXPECT_TRUE(check_sample_interval());
}

// The error state, run on the device's own thread: it never returns.
TEST_F(StateMachine, FailedPrimeLogsOneErrorLineThenHaltsInSilence) {
  world.intake_dry = true;
  sim::Firmware fw;
  fw.static_init = [] { sampler_static_init(); };
  fw.setup = [this] {
    ConfigurePins();
    FillWaterFilter();
    state = oldState = IDLE_STATE;
    ml_to_collect = 250;
    sample_now = true;
  };
  fw.loop = [] { loop(); };
  sim::FirmwareRunner runner(fw);
  runner.power_on();

  runner.run_until(sim::device().clock().now() + 60'000'000);  // one minute
  ASSERT_EQ(state, ERROR_STATE);
  EXPECT_EQ(ConsoleTexts(), (Lines{"From Idle to Priming", "From Priming to Error"}));
  const uint64_t steps_at_halt = sim::device().pins().rising_edges(STEP_PIN1);
  const uint64_t passes_at_halt = runner.loop_passes();

  runner.run_until(sim::device().clock().now() + 3'600'000'000ull);  // one more hour
  EXPECT_EQ(ConsoleTexts().size(), 2u) << "nothing more is logged";
  EXPECT_EQ(sim::device().pins().rising_edges(STEP_PIN1), steps_at_halt) << "the pump stands";
  EXPECT_EQ(runner.loop_passes(), passes_at_halt) << "loop never returns";
  EXPECT_EQ(state, ERROR_STATE);
}

struct ErrorCase {
  State failing;
  const char* line;
  bool slow_iterations;  // a purge fails only when its readings step over its limit
};

// Each phase that fails leads to one transition line into the error state, then the halt.
TEST_F(StateMachine, EachFailedPhaseLeadsToTheErrorState) {
  const ErrorCase cases[] = {
      {PRIME_STATE, "From Priming to Error", false},
      {SAMPLE_STATE, "From Sampling to Error", false},
      {PURGE_STATE, "From Purging to Error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    sim::DeviceProfile profile;
    if (c.slow_iterations) profile.cost.process_us = 300000;
    world = ScriptedWorld();
    world.intake_dry = true;
    Boot(profile);
    const State failing = c.failing;
    sim::Firmware fw;
    fw.static_init = [] { sampler_static_init(); };
    fw.setup = [this, failing] {
      ConfigurePins();
      FillWaterFilter();
      state = oldState = failing;
      ml_to_collect = 1000;  // more steps than the sample's time limit allows
      primeMillis = 1001;    // a purge limit of 2002 ms
      sampleSteps = 30267;
    };
    fw.loop = [] { loop(); };
    sim::FirmwareRunner runner(fw);
    runner.power_on();
    runner.run_until(sim::device().clock().now() + 600'000'000);  // ten minutes

    EXPECT_EQ(state, ERROR_STATE);
    EXPECT_EQ(TransitionLines(), Lines{c.line});
  }
}

}  // namespace
}  // namespace sampler_test
