// The world model's physics as the pump's pins drive it: the intake line fills before the
// bottle, the purge empties it, the presence sensor follows the line, a dry intake moves no
// water, disabled steps and a full bottle become findings, and broken invariants are caught.
#include "sim/world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace sim::world {
namespace {

constexpr TimeUs kMs = 1000;
constexpr TimeUs kS = 1000000;
constexpr double kMlPerStep = 0.008259777;

// Drives the world's pins as the pump driver would see them, one step per millisecond.
class WorldTest : public ::testing::Test {
 protected:
  void make(WorldConfig cfg) { world_ = std::make_unique<World>(std::move(cfg)); }
  World& w() { return *world_; }

  void enable(bool on) { w().output_changed(2, on ? 0 : 1, now_); }
  void forward(bool fwd) { w().output_changed(3, fwd ? 1 : 0, now_); }
  void steps(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      now_ += kMs;
      w().output_changed(5, 1, now_);
      w().output_changed(5, 0, now_ + 2);
    }
  }
  void wait(TimeUs us) { now_ += us; }
  bool sensor_reads_wet() { return w().digital_input(4, now_) == 0; }
  size_t count(FindingKind kind) const {
    size_t n = 0;
    for (const Finding& f : world_->findings()) n += f.kind == kind;
    return n;
  }

  static WorldConfig small_line() {
    WorldConfig c;
    c.line_volume_ml = 1.0;
    c.ml_per_step = 0.01;  // 100 steps fill the line
    return c;
  }

  std::unique_ptr<World> world_;
  TimeUs now_ = 0;
};

TEST_F(WorldTest, ForwardStepsFillTheLineFirstThenTheBottle) {
  make(small_line());
  forward(true);
  steps(99);
  EXPECT_FALSE(sensor_reads_wet());
  EXPECT_NEAR(w().line().fill_ml(), 0.99, 1e-9);
  EXPECT_EQ(w().bottle().volume_ml(), 0.0);
  steps(1);
  EXPECT_TRUE(sensor_reads_wet()) << "the step that fills the line wets the sensor";
  EXPECT_NEAR(w().bottle().volume_ml(), 0.0, 1e-9);
  steps(250);
  EXPECT_NEAR(w().bottle().volume_ml(), 2.5, 1e-9);
  EXPECT_DOUBLE_EQ(w().line().fill_ml(), 1.0);
  EXPECT_EQ(w().pump().forward_steps, 350u);
  EXPECT_FALSE(w().invariant_broken());
}

TEST_F(WorldTest, PurgeEmptiesTheLineBackToTheSourceAndNeverBelowEmpty) {
  make(small_line());
  forward(true);
  steps(150);  // line full, 0.5 mL in the bottle
  forward(false);
  steps(1);
  EXPECT_FALSE(sensor_reads_wet()) << "one step back uncovers the sensor";
  steps(500);  // far more than the line holds
  EXPECT_EQ(w().line().fill_ml(), 0.0);
  EXPECT_NEAR(w().pump().returned_ml, 1.0, 1e-9);
  EXPECT_NEAR(w().bottle().volume_ml(), 0.5, 1e-9) << "the bottle is not drawn back";
  EXPECT_EQ(w().pump().backward_steps, 501u);
  EXPECT_FALSE(w().invariant_broken());
}

TEST_F(WorldTest, SensorIsDryUntilWaterStandsAtIt) {
  WorldConfig c = small_line();
  c.line_initial_ml = 1.0;
  make(c);
  EXPECT_TRUE(sensor_reads_wet()) << "a line that starts full";
  c.line_initial_ml = 0.995;
  make(c);
  EXPECT_FALSE(sensor_reads_wet());
  EXPECT_EQ(w().digital_input(9, now_), World::kNotDriven);
}

TEST_F(WorldTest, DryIntakeNeverWetsTheSensor) {
  WorldConfig c = small_line();
  c.intake_height_cm = 10.0;
  // The water is below the intake for 2 s, then rises above it.
  c.depth_cm = Profile::from_points({{0, 5.0}, {2 * kS, 10.0}, {3 * kS, 20.0}});
  make(c);
  forward(true);
  steps(1500);  // 1.5 s of pumping air, fifteen times the line's volume
  EXPECT_FALSE(sensor_reads_wet());
  EXPECT_EQ(w().line().fill_ml(), 0.0);
  EXPECT_EQ(w().pump().drawn_in_ml, 0.0);
  EXPECT_FALSE(w().intake_submerged(2 * kS)) << "water level with the intake does not cover it";
  wait(kS);  // 2.5 s: the water stands over the intake
  steps(100);
  EXPECT_TRUE(sensor_reads_wet());
}

TEST_F(WorldTest, StepsWhileDisabledMoveNothingAndAreReportedOncePerRun) {
  make(small_line());
  forward(true);
  enable(false);
  steps(300);
  EXPECT_EQ(w().line().fill_ml(), 0.0);
  EXPECT_EQ(w().pump().disabled_steps, 300u);
  EXPECT_EQ(w().pump().forward_steps, 0u);
  EXPECT_EQ(count(FindingKind::StepWhileDisabled), 1u);
  wait(kS);
  steps(10);  // a new run after a pause
  EXPECT_EQ(count(FindingKind::StepWhileDisabled), 2u);
  enable(true);
  steps(100);
  EXPECT_TRUE(sensor_reads_wet());
  EXPECT_EQ(count(FindingKind::StepWhileDisabled), 2u);
  EXPECT_EQ(w().pump().enable_changes, 2u);
  EXPECT_FALSE(w().invariant_broken()) << "a finding, not a broken model";
}

TEST_F(WorldTest, OverflowIsAFindingAndTheBottleStaysAtCapacity) {
  WorldConfig c = small_line();
  c.bottle_capacity_ml = 2.0;
  c.bottle_initial_ml = 1.5;
  make(c);
  forward(true);
  steps(100 + 49);
  EXPECT_TRUE(w().findings().empty());
  steps(100);  // 1 mL against 0.01 mL of room
  EXPECT_DOUBLE_EQ(w().bottle().volume_ml(), 2.0);
  EXPECT_NEAR(w().bottle().spilled_ml(), 0.99, 1e-9);
  ASSERT_EQ(count(FindingKind::BottleOverflow), 1u);
  EXPECT_EQ(w().findings()[0].at, 151 * kMs) << "the first step with no room left";
  wait(kS);
  steps(5);  // the next cycle spills again
  EXPECT_EQ(count(FindingKind::BottleOverflow), 2u);
  EXPECT_FALSE(w().invariant_broken());
}

// A technician's swap carries the bottle's water away: an empty bottle fills again, and the water
// taken keeps the balance whole.
TEST_F(WorldTest, ASwappedBottleStartsEmptyAndTheWaterTakenIsAccountedFor) {
  WorldConfig c = small_line();
  c.bottle_capacity_ml = 2.0;
  c.bottle_initial_ml = 0.5;
  make(c);
  forward(true);
  steps(100 + 200);  // fills the line, then 1.5 mL over the 0.5 mL there
  EXPECT_DOUBLE_EQ(w().bottle().volume_ml(), 2.0);
  EXPECT_DOUBLE_EQ(w().swap_bottle(), 2.0);
  EXPECT_EQ(w().bottle().volume_ml(), 0.0);
  steps(30);
  EXPECT_NEAR(w().bottle().volume_ml(), 0.3, 1e-9);
  EXPECT_NEAR(w().bottle().taken_ml(), 2.0, 1e-9);
  EXPECT_FALSE(w().invariant_broken());
}

TEST_F(WorldTest, PumpRunsSplitAtPausesAndDirectionChanges) {
  make(small_line());
  forward(true);
  steps(20);
  wait(50 * kMs);  // shorter than a run gap
  steps(10);
  forward(false);
  steps(5);
  wait(kS);
  steps(7);
  const std::vector<PumpRun>& runs = w().pump_runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_TRUE(runs[0].forward);
  EXPECT_EQ(runs[0].steps, 30u);
  EXPECT_EQ(runs[0].start, 1 * kMs);
  EXPECT_FALSE(runs[1].forward);
  EXPECT_EQ(runs[1].steps, 5u);
  EXPECT_EQ(runs[2].steps, 7u);
  EXPECT_EQ(w().pump().direction_changes, 2u);
}

// What each stretch of pumping really moved: a full line passes water on to the bottle until it
// spills, a dry intake moves air, and a purge gives back only what the line held.
TEST_F(WorldTest, PumpRunsSayWhatWaterWentWhere) {
  WorldConfig c = small_line();
  c.bottle_capacity_ml = 2.0;
  c.intake_height_cm = 10.0;
  c.depth_cm = Profile::from_points({{0, 30.0}, {10 * kS, 30.0}, {10 * kS, 5.0}});
  make(c);
  forward(true);
  steps(350);  // 1 mL fills the line, 2 mL fill the bottle, 0.5 mL spill
  forward(false);
  steps(150);  // 1 mL back, then air
  wait(10 * kS);
  forward(true);
  steps(50);  // the water is below the intake now: air
  const std::vector<PumpRun>& runs = w().pump_runs();
  ASSERT_EQ(runs.size(), 3u);
  struct Expected {
    double ml, water, bottle, spilled;
  } expected[] = {{3.5, 3.5, 2.0, 0.5}, {1.5, 1.0, 0.0, 0.0}, {0.5, 0.0, 0.0, 0.0}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(runs[i].ml, expected[i].ml, 1e-9) << i;
    EXPECT_NEAR(runs[i].water_ml, expected[i].water, 1e-9) << i;
    EXPECT_NEAR(runs[i].bottle_ml, expected[i].bottle, 1e-9) << i;
    EXPECT_NEAR(runs[i].spilled_ml, expected[i].spilled, 1e-9) << i;
  }
}

TEST_F(WorldTest, RepeatedLevelsAreNotEdges) {
  make(small_line());
  forward(true);
  for (int i = 0; i < 10; ++i) w().output_changed(5, 1, now_ += kMs);
  EXPECT_EQ(w().pump().forward_steps, 1u);
}

TEST_F(WorldTest, DefaultCalibrationMatchesTheFirmware) {
  make(WorldConfig{});
  forward(true);
  // The firmware's start-up figure: 5000 steps are 41.299 mL.
  steps(5000);
  EXPECT_NEAR(w().pump().drawn_in_ml, 5000 * kMlPerStep, 1e-9);
  EXPECT_NEAR(w().line().fill_ml() + w().bottle().volume_ml(), 41.2989, 1e-3);
}

TEST_F(WorldTest, DriftingPumpMovesMoreOrLessPerStepAsTheDaysPass) {
  constexpr TimeUs kDay = 86400 * kS;
  struct Case {
    double percent_per_day;
    double factor_day1;  // volume per step after one day, against power-on
    double factor_day2;
  } cases[] = {{10.0, 1.1, 1.21}, {-5.0, 0.95, 0.9025}, {0.0, 1.0, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent_per_day);
    WorldConfig cfg = small_line();
    cfg.line_initial_ml = 1.0;  // full: every forward step reaches the bottle
    cfg.pump_drift_percent_per_day = c.percent_per_day;
    cfg.origin_us = 7 * kS;  // drift counts from power-on, not from the device clock's zero
    now_ = 7 * kS - kMs;
    make(cfg);
    EXPECT_DOUBLE_EQ(w().ml_per_step(7 * kS), 0.01);
    EXPECT_NEAR(w().ml_per_step(7 * kS + kDay), 0.01 * c.factor_day1, 1e-12);
    EXPECT_NEAR(w().ml_per_step(7 * kS + 2 * kDay), 0.01 * c.factor_day2, 1e-12);

    // The same 100 steps a day apart, as the firmware's fixed calibration would count them.
    forward(true);
    steps(100);
    const double first = w().bottle().volume_ml();
    EXPECT_NEAR(first, 1.0, 1e-6);
    wait(kDay - 100 * kMs);
    steps(100);
    EXPECT_NEAR(w().bottle().volume_ml() - first, c.factor_day1, 1e-6);
    // Pumping back a day later draws the line with that day's volume per step.
    wait(kDay - 100 * kMs);
    forward(false);
    steps(50);
    EXPECT_NEAR(w().line().fill_ml(), 1.0 - 0.5 * c.factor_day2, 1e-6);
    ASSERT_EQ(w().pump_runs().size(), 3u);
    EXPECT_NEAR(w().pump_runs()[1].ml, c.factor_day1, 1e-6) << "a run records what it moved";
    EXPECT_NEAR(w().pump_runs()[2].ml, 0.5 * c.factor_day2, 1e-6);
    EXPECT_FALSE(w().invariant_broken()) << "the water balance holds with drift";
  }
}

TEST_F(WorldTest, LevelSensorReadsTheDepthProfile) {
  WorldConfig c;
  c.depth_cm = Profile::from_points({{0, 42.448}, {10 * kS, 2.448}});
  c.origin_us = 5 * kS;  // the device clock reads 5 s at power-on
  make(c);
  EXPECT_EQ(w().analog_input(19, 5 * kS), 1000);
  EXPECT_EQ(w().analog_input(19, 10 * kS), level_counts(22.448, 0));
  EXPECT_EQ(w().analog_input(19, 20 * kS), level_counts(2.448, 0));
  EXPECT_EQ(w().analog_input(33, 20 * kS), World::kNotDriven);
}

TEST_F(WorldTest, LevelNoiseFollowsTheSeed) {
  auto readings = [](uint64_t seed) {
    WorldConfig c;
    c.level_noise_counts = 3.0;
    c.seed = seed;
    World world(c);
    std::vector<int> r;
    for (int i = 0; i < 200; ++i) r.push_back(world.analog_input(19, i * 10 * kMs));
    return r;
  };
  const std::vector<int> a = readings(11);
  EXPECT_EQ(a, readings(11));
  EXPECT_NE(a, readings(12));
  double sum = 0;
  for (int x : a) sum += x;
  const int exact = level_counts(30.0, 0);
  EXPECT_NEAR(sum / a.size(), exact, 1.0);
  bool spread = false;
  for (int x : a) spread |= std::abs(x - exact) >= 2;
  EXPECT_TRUE(spread);
}

TEST_F(WorldTest, BatteryInputFollowsItsProfile) {
  WorldConfig c;
  c.battery_volts = Profile::from_points({{0, 12.8}, {10 * kS, 11.0}});
  make(c);
  EXPECT_NEAR(firmware_battery_volts(w().analog_input(17, 0)), 12.8, 0.005);
  EXPECT_NEAR(firmware_battery_volts(w().analog_input(17, 5 * kS)), 11.9, 0.005);
  EXPECT_NEAR(firmware_battery_volts(w().analog_input(17, 60 * kS)), 11.0, 0.005);
}

TEST_F(WorldTest, TimeRunningBackwardsBreaksAnInvariant) {
  make(small_line());
  w().digital_input(4, 10 * kS);
  EXPECT_FALSE(w().invariant_broken());
  w().digital_input(4, 9 * kS);
  EXPECT_TRUE(w().invariant_broken());
  ASSERT_EQ(count(FindingKind::InvariantBroken), 1u);
  w().digital_input(4, 8 * kS);
  EXPECT_EQ(count(FindingKind::InvariantBroken), 1u) << "each broken invariant is told once";
}

TEST(WorldConfigTest, RefusesImpossibleSettings) {
  struct Case {
    const char* name;
    void (*change)(WorldConfig&);
  } cases[] = {
      {"negative line volume", [](WorldConfig& c) { c.line_volume_ml = -1; }},
      {"line fuller than its volume", [](WorldConfig& c) { c.line_initial_ml = 31; }},
      {"zero mL per step", [](WorldConfig& c) { c.ml_per_step = 0; }},
      {"pump losing all it moves", [](WorldConfig& c) { c.pump_drift_percent_per_day = -100; }},
      {"NaN pump drift", [](WorldConfig& c) { c.pump_drift_percent_per_day = std::nan(""); }},
      {"zero capacity", [](WorldConfig& c) { c.bottle_capacity_ml = 0; }},
      {"bottle over capacity", [](WorldConfig& c) { c.bottle_initial_ml = 4000; }},
      {"negative noise", [](WorldConfig& c) { c.level_noise_counts = -1; }},
      {"NaN intake height", [](WorldConfig& c) { c.intake_height_cm = std::nan(""); }},
      {"pin out of range", [](WorldConfig& c) { c.pins.level = 300; }},
  };
  EXPECT_NO_THROW(World(WorldConfig{}));
  for (const Case& k : cases) {
    WorldConfig c;
    k.change(c);
    EXPECT_THROW(World{c}, std::invalid_argument) << k.name;
  }
}

// The console's storm rides on the depth as it is: nothing before it, its crest a quarter of
// the way in, nothing left at its end; and a dry intake draws nothing, however deep the water.
TEST_F(WorldTest, AStormLaidOverTheDepthAndADriedIntake) {
  WorldConfig c = small_line();
  c.depth_cm = Profile::from_points({{0, 10.0}, {100 * kS, 20.0}});
  make(c);
  w().add_storm(20 * kS, 40 * kS, 30.0);
  EXPECT_NEAR(w().depth_cm(20 * kS - 1), 12.0, 1e-6);     // the ramp beneath alone
  EXPECT_NEAR(w().depth_cm(30 * kS), 13.0 + 30.0, 1e-9);  // the crest
  EXPECT_GT(w().depth_cm(45 * kS), 14.5);
  EXPECT_LT(w().depth_cm(45 * kS), 14.5 + 30.0);
  EXPECT_NEAR(w().depth_cm(60 * kS - 1), 16.0, 1e-3);  // receded to the depth beneath
  EXPECT_NEAR(w().depth_cm(60 * kS), 16.0, 1e-12);
  // A second storm while the first runs adds to it.
  w().add_storm(25 * kS, 10 * kS, 5.0);
  EXPECT_GT(w().depth_cm(27500000), 13.0 + 5.0);

  now_ = 30 * kS;
  forward(true);
  w().set_intake_dry(true);
  EXPECT_FALSE(w().intake_submerged(now_));
  steps(200);
  EXPECT_EQ(w().pump().drawn_in_ml, 0.0);
  EXPECT_FALSE(sensor_reads_wet());
  w().set_intake_dry(false);
  steps(200);
  EXPECT_TRUE(sensor_reads_wet());
}

// The world knows its storms by construction: each `storm` segment and each storm laid over
// the depth from the console has a key of its own while it lasts; ramps and holds have none.
TEST_F(WorldTest, StormsByConstructionCarryAKeyOfTheirOwn) {
  WorldConfig c = small_line();
  c.depth_cm = Profile::constant(10.0);
  c.depth_cm.add_segment({0, 10 * kS, 10.0, 10.0});
  c.depth_cm.add_segment(storm_segment(10 * kS, 20 * kS, 10.0, 30.0, 10.0, 2 * kS, 2 * kS));
  c.depth_cm.add_segment(storm_segment(20 * kS, 30 * kS, 10.0, 30.0, 10.0, 2 * kS, 2 * kS));
  c.depth_cm.add_segment({30 * kS, 40 * kS, 10.0, 40.0});
  make(c);
  EXPECT_EQ(w().storm_key(5 * kS), 0u);
  const uint64_t first = w().storm_key(10 * kS);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(w().storm_key(20 * kS - 1), first);
  const uint64_t second = w().storm_key(20 * kS);
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(w().storm_key(35 * kS), 0u);  // a ramp, however steep, is no storm by construction
  EXPECT_EQ(w().storm_key(50 * kS), 0u);  // past the last segment
  w().add_storm(45 * kS, 10 * kS, 5.0);
  const uint64_t console = w().storm_key(45 * kS);
  EXPECT_NE(console, 0u);
  EXPECT_EQ(w().storm_key(55 * kS - 1), console);
  EXPECT_EQ(w().storm_key(55 * kS), 0u);
}

}  // namespace
}  // namespace sim::world
