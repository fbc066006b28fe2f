// A plan's battery and panel: grid keys read strictly, each task's scenario on a modelled
// battery of the grid's capacity, chemistry and panel, and the rule that a battery key cannot
// meet a scenario whose battery is a voltage profile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/plan/plan.h"

namespace sim::plan {
namespace {

const std::string kSeason = std::string(SAMPLER_SCENARIO_DIR) + "/season.toml";

std::string error_of(const std::string& text) {
  try {
    parse_plan(text, "site.toml");
  } catch (const PlanError& e) {
    return e.what();
  }
  return "(accepted)";
}

// A base scenario of the test's own.
class BaseScenario {
 public:
  BaseScenario(const std::string& name, const std::string& text)
      : path_((std::filesystem::path(::testing::TempDir()) /
               (name + "_" + std::to_string(::getpid()) + ".toml"))
                  .lexically_normal()
                  .string()) {
    std::ofstream(path_) << text;
  }
  ~BaseScenario() { std::remove(path_.c_str()); }
  BaseScenario(const BaseScenario&) = delete;
  BaseScenario& operator=(const BaseScenario&) = delete;
  std::string plan(const std::string& body) const {
    return "scenario = \"" + path_ + "\"\nseeds = 1\nseason = \"2d\"\n" + body;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(PlanEnergy, TheGridsBatteryAndPanelRunOnAModelledBattery) {
  const Plan p = parse_plan("scenario = \"" + kSeason +
                                "\"\nseeds = 1\nseason = \"2d\"\n[grid]\n"
                                "battery_capacity_ah = [7, 12.5]\n"
                                "battery_chemistry = [\"lead_acid\", \"lifepo4\"]\n"
                                "solar_panel_w = [0, 10]\n",
                            "site.toml");
  ASSERT_EQ(p.combinations(), 8u);
  // The last axis varies fastest.
  const Task t = task_of(p, 7);
  ASSERT_EQ(t.choices.size(), 3u);
  EXPECT_EQ(t.choices[0].text, "12.5");
  EXPECT_EQ(t.choices[1].text, "lifepo4");
  EXPECT_EQ(t.choices[2].text, "10");
  const scenario::Scenario sc = scenario_of(p, t);
  EXPECT_TRUE(sc.energy.battery.modelled);
  EXPECT_DOUBLE_EQ(sc.energy.battery.capacity_ah, 12.5);
  EXPECT_EQ(sc.energy.battery.chemistry, energy::Chemistry::kLiFePO4);
  EXPECT_DOUBLE_EQ(sc.energy.solar.panel_w, 10);
  const scenario::Scenario first = scenario_of(p, task_of(p, 0));
  EXPECT_TRUE(first.energy.battery.modelled);
  EXPECT_EQ(first.energy.battery.chemistry, energy::Chemistry::kLeadAcid);
  EXPECT_DOUBLE_EQ(first.energy.solar.panel_w, 0);
}

TEST(PlanEnergy, RefusesBadValuesAndTargetsNamingTheKey) {
  const std::string head = "scenario = \"" + kSeason + "\"\nseeds = 1\nseason = \"2d\"\n";
  const struct {
    std::string body, place, message;
  } cases[] = {
      {"[grid]\nbattery_capacity_ah = [0]\n", "site.toml:5:24",
       "grid.battery_capacity_ah: must be above 0"},
      {"[grid]\nbattery_capacity_ah = [\"7\"]\n", "site.toml:5:24",
       "grid.battery_capacity_ah: expected numbers, found a string"},
      {"[grid]\nbattery_chemistry = [\"nimh\"]\n", "site.toml:5:22",
       "grid.battery_chemistry: expected \"lead_acid\" or \"lifepo4\""},
      {"[grid]\nbattery_chemistry = \"lifepo4\"\nbattery_capacity_ah = [7, 7.0]\n",
       "site.toml:6:27", "grid.battery_capacity_ah: the value 7 is given twice"},
      {"[grid]\nbattery_capacity_ah = 7\nsolar_panel_w = [-1]\n", "site.toml:6:18",
       "grid.solar_panel_w: must be 0..100000 W"},
      {"[targets]\nbrown_out_before_visit_max = 1.5\n", "site.toml:5:30",
       "targets.brown_out_before_visit_max: must be a probability 0..1"},
      {"[targets]\ndata_month_max_bytes = -1\n", "site.toml:5:24",
       "targets.data_month_max_bytes: must be 0..1e15 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string e = error_of(head + c.body);
    EXPECT_EQ(e.rfind(c.place, 0), 0u) << e;
    EXPECT_NE(e.find(c.message), std::string::npos) << e;
  }
}

// A voltage profile is what the supply does whatever the device draws: a battery key in the
// grid refuses it, naming the scenario's file and what it gave; a panel needs a battery to
// charge. A scenario's own modelled battery takes the grid's keys over its own.
TEST(PlanEnergy, ABatteryKeyRefusesAScenarioWhoseBatteryIsAVoltageProfile) {
  const BaseScenario profile("profile", "duration = \"1d\"\n[battery]\nvolts = 12.6\n");
  const BaseScenario falling("falling",
                             "duration = \"1d\"\n[battery]\nvolts = 12.8\n[[battery.segment]]\n"
                             "shape = \"fall\"\nduration = \"1d\"\nvolts = 12.4\n");
  const BaseScenario plain("plain", "duration = \"1d\"\n");
  const BaseScenario modelled("modelled",
                              "duration = \"1d\"\n[battery]\ncapacity_ah = 20\n"
                              "initial_soc_percent = 70\n");
  const struct {
    const BaseScenario& base;
    std::string grid, start, message;
  } refused[] = {
      {profile, "battery_capacity_ah = 7\n",
       "site.toml:4:1: grid.battery_capacity_ah runs the "
       "season on a modelled battery, but " +
           profile.path() +
           " gives [battery] as a voltage "
           "profile (volts)",
       "take volts, points and segment out of its [battery]"},
      {falling, "battery_chemistry = \"lifepo4\"\n", "site.toml:4:1: grid.battery_chemistry",
       falling.path() + " gives [battery] as a voltage profile (volts)"},
      {profile, "solar_panel_w = 10\n", "site.toml:4:1: grid.solar_panel_w runs the season",
       profile.path()},
      {plain, "solar_panel_w = 10\n",
       "site.toml:4:1: grid.solar_panel_w needs a modelled "
       "battery to charge: " +
           plain.path() + " has none",
       "battery_capacity_ah in the grid"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.grid);
    const std::string e = error_of(c.base.plan("[grid]\n" + c.grid));
    EXPECT_EQ(e.rfind(c.start, 0), 0u) << e;
    EXPECT_NE(e.find(c.message), std::string::npos) << e;
  }
  // The default supply and a modelled battery take any of the keys.
  const Plan from_plain = parse_plan(plain.plan("[grid]\nbattery_capacity_ah = 5\n"), "site.toml");
  EXPECT_TRUE(scenario_of(from_plain, task_of(from_plain, 0)).energy.battery.modelled);
  const Plan from_model = parse_plan(
      modelled.plan("[grid]\nbattery_chemistry = \"lifepo4\"\nsolar_panel_w = 5\n"), "site.toml");
  const scenario::Scenario sc = scenario_of(from_model, task_of(from_model, 0));
  EXPECT_DOUBLE_EQ(sc.energy.battery.capacity_ah, 20);
  EXPECT_DOUBLE_EQ(sc.energy.battery.initial_soc_percent, 70);
  EXPECT_EQ(sc.energy.battery.chemistry, energy::Chemistry::kLiFePO4);
  EXPECT_DOUBLE_EQ(sc.energy.solar.panel_w, 5);
  // Without a battery key the profile stays as it is.
  EXPECT_EQ(error_of(profile.plan("[grid]\nV4 = 20\n")), "(accepted)");
}

}  // namespace
}  // namespace sim::plan
