// Plan files: read strictly before anything runs, tasks numbered as a pure function of the plan
// and the index, and each task's scenario carrying the grid's settings and the visits.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sim/plan/plan.h"
#include "temp_dir.h"

namespace sim::plan {
namespace {

namespace fs = std::filesystem;

const std::string kScenario = std::string(SAMPLER_SCENARIO_DIR) + "/season.toml";

std::string plan_text(const std::string& body) {
  return "scenario = \"" + kScenario + "\"\n" + body;
}

// A plan that parses gives a text no expected place or message matches, so wrongly accepting a bad
// plan fails the test and shows up in its output. Exceptions other than PlanError pass through.
std::string error_of(const std::string& text) {
  try {
    parse_plan(text, "site.toml");
  } catch (const PlanError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(PlanRead, RefusesBadPlansNamingFileLineAndKey) {
  const struct {
    std::string text, place, message;
  } cases[] = {
      {plan_text("seeds = 4\nseason = \"2d\"\ncolour = 3\n"), "site.toml:4:1",
       "colour: unknown key"},
      {plan_text("seeds = -1\nseason = \"2d\"\n"), "site.toml:2:9",
       "seeds: must be 1..1000000 seeds"},
      {plan_text("seeds = 4\n"), "site.toml", "season: missing"},
      {plan_text("seeds = 4\nseason = \"2 days\"\n"), "site.toml:3:10", "season: bad duration"},
      {plan_text("seeds = 4\nseason = \"2d\"\n[grid]\nV4 = []\n"), "site.toml:5:6",
       "grid.V4: an empty list"},
      {plan_text("seeds = 4\nseason = \"2d\"\n[grid]\nV1 = [200, \"300\"]\n"), "site.toml:5:12",
       "grid.V1: expected whole numbers, found a string"},
      {plan_text("seeds = 4\nseason = \"2d\"\n[grid]\nV3 = [30, 30]\n"), "site.toml:5:11",
       "grid.V3: the value 30 is given twice"},
      {plan_text("seeds = 4\nseason = \"2d\"\n[grid]\nvisit_interval = [\"30m\"]\n"),
       "site.toml:5:19", "grid.visit_interval: must be at least 1h"},
      {plan_text("seeds = 4\nseason = \"2d\"\n[grid]\nhalt_restart = [\"never\", \"30s\"]\n"),
       "site.toml:5:26", "grid.halt_restart: must be 1m..30d or never"},
      {plan_text("seeds = 4\nseason = \"2d\"\n[grid]\nhalt_restart = [6]\n"), "site.toml:5:17",
       "grid.halt_restart: expected durations"},
      {plan_text("seeds = 4\nseason = \"2d\"\n[grid]\nV6 = [1]\n"), "site.toml:5:1",
       "grid.V6: unknown key"},
      {plan_text("seeds = 4\nseason = \"2d\"\n[targets]\nhalt_max = 5\n"), "site.toml:5:12",
       "targets.halt_max: must be a probability 0..1"},
      {plan_text("seeds = 4\nseason = \"2d\"\n[targets]\nfirst_sample_delay_p90_max = \"0s\"\n"),
       "site.toml:5:30", "targets.first_sample_delay_p90_max: must be 1s..30d"},
      {plan_text("seeds = 4\nseason = \"2d\"\n[targets]\nfirst_sample_delay_p90_max = 30\n"),
       "site.toml:5:30", "targets.first_sample_delay_p90_max: expected a duration"},
      // Rounds rise to the plan's seeds.
      {plan_text("seeds = 4\nrounds = [2, 2, 4]\nseason = \"2d\"\n"), "site.toml:3:14",
       "rounds: each round must have more seeds than the one before"},
      {plan_text("seeds = 4\nrounds = [2, 8]\nseason = \"2d\"\n"), "site.toml:3:14",
       "rounds: more than the plan's 4 seeds"},
      {plan_text("seeds = 4\nrounds = [1, 2]\nseason = \"2d\"\n"), "site.toml:3:10",
       "rounds: the last round must reach the plan's seeds (4)"},
      {plan_text("seeds = 4\nrounds = []\nseason = \"2d\"\n"), "site.toml:3:10",
       "rounds: expected a list of seed counts"},
      {plan_text("seeds = 4\nrounds = [2, \"4\"]\nseason = \"2d\"\n"), "site.toml:3:14",
       "rounds: expected whole numbers, found a string"},
      {plan_text("seeds = 4\nrounds = 4\nseason = \"2d\"\n"), "site.toml:3:10",
       "rounds: expected a list of seed counts"},
      {"scenario = \"nowhere.toml\"\nseeds = 4\nseason = \"2d\"\n", "site.toml:1:12",
       "scenario: nowhere.toml cannot be read"},
      // A name is one line of text: it is shown in reports and the scripts' comments.
      {plan_text("name = \"creek\\nrm -rf /\"\nseeds = 4\nseason = \"2d\"\n"), "site.toml:2:8",
       "name: holds a control character"},
      {plan_text("name = \"creek\\r\"\nseeds = 4\nseason = \"2d\"\n"), "site.toml:2:8",
       "name: holds a control character"},
      {plan_text("name = \"a\\tb\"\nseeds = 4\nseason = \"2d\"\n"), "site.toml:2:8",
       "name: holds a control character"},
      {plan_text("name = \"\\u001b[2J\"\nseeds = 4\nseason = \"2d\"\n"), "site.toml:2:8",
       "name: holds a control character"},
      {plan_text("name = \"x\\u007f\"\nseeds = 4\nseason = \"2d\"\n"), "site.toml:2:8",
       "name: holds a control character"},
      // The base scenario is a regular file of at most 1 MiB.
      {"scenario = \".\"\nseeds = 4\nseason = \"2d\"\n", "site.toml:1:12",
       "scenario: . is a folder"},
      {"scenario = \"/dev/zero\"\nseeds = 4\nseason = \"2d\"\n", "site.toml:1:12",
       "scenario: /dev/zero is not a regular file"},
      {"scenario = \"/\"\nseeds = 4\nseason = \"2d\"\n", "site.toml:1:12",
       "scenario: / is a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string e = error_of(c.text);
    EXPECT_EQ(e.rfind(c.place, 0), 0u) << e;
    EXPECT_NE(e.find(c.message), std::string::npos) << e;
  }
}

// A file of the plan's own: made for one test, removed after it.
class TempFile {
 public:
  explicit TempFile(const std::string& name)
      : path_((std::filesystem::path(::testing::TempDir()) /
               (name + "_" + std::to_string(::getpid())))
                  .lexically_normal()
                  .string()) {}
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A pipe with no writer, or a file too large, is refused at once: it is neither read until it
// ends nor waited on.
TEST(PlanRead, RefusesFilesThatAreNoPlansOrScenariosOfTheirSize) {
  TempFile fifo("scenario_fifo"), big("big_scenario"), big_plan("big_plan");
  ASSERT_EQ(::mkfifo(fifo.path().c_str(), 0600), 0);
  {
    std::ofstream out(big.path());
    out << "duration = \"1h\"\n" << std::string(1 << 20, '#') << "\n";
  }
  {
    std::ofstream out(big_plan.path());
    out << plan_text("seeds = 4\nseason = \"2d\"\n") << std::string(16 << 20, '#') << "\n";
  }
  const struct {
    std::string scenario, message;
  } cases[] = {{fifo.path(), "is not a regular file"},
               {big.path(), "is larger than a scenario may be (1 MiB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::string e =
        error_of("scenario = \"" + c.scenario + "\"\nseeds = 4\nseason = \"2d\"\n");
    EXPECT_EQ(e.rfind("site.toml:1:12: scenario: " + c.scenario + " " + c.message, 0), 0u) << e;
  }
  const std::pair<std::string, std::string> plans[] = {{fifo.path(), "is not a regular file"},
                                                       {big_plan.path(), "is larger than 16 MiB"},
                                                       {"/dev/zero", "is not a regular file"},
                                                       {"/", "is a folder"}};
  for (const auto& [path, message] : plans) {
    SCOPED_TRACE(path);
    try {
      read_plan(path);
      ADD_FAILURE() << "accepted";
    } catch (const PlanError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(path + " " + message, 0), 0u) << e.what();
    }
  }
}

// `axes` as a [grid] of `count` values each, 1, 2, ...; `then` follows the last axis's values.
std::string grid_of(const std::vector<std::string>& axes, size_t count, const std::string& then) {
  std::string grid = "[grid]\n";
  for (size_t a = 0; a < axes.size(); ++a) {
    grid += axes[a] + " = [";
    for (size_t v = 1; v <= count; ++v) grid += std::to_string(v) + (v < count ? "," : "");
    grid += (a + 1 == axes.size() ? then : "") + "]\n";
  }
  return grid;
}

// A plan is held to the task limit, counted so that no product wraps around, and to the limits
// of the scenarios its tasks make.
TEST(PlanRead, RefusesPlansBeyondTheirLimits) {
  const struct {
    std::string text, message;
  } cases[] = {
      // 65536^4 combinations is 2^64: a product that wraps to 0 tasks.
      {plan_text("seeds = 1\nseason = \"2d\"\n" +
                 grid_of({"V1", "V3", "V5", "bottle_capacity_ml"}, 65536, "")),
       "site.toml:6:6: grid.V3: the grid makes more than 10000000 combinations"},
      // 10001 * 1001 combinations: just past the limit.
      {plan_text("seeds = 1\nseason = \"2d\"\n" + grid_of({"V1"}, 10001, "") + "V4 = [" +
                 [] {
                   std::string v;
                   for (int i = 0; i <= 1000; ++i) v += std::to_string(i) + (i < 1000 ? "," : "");
                   return v;
                 }() +
                 "]\n"),
       "site.toml:6:6: grid.V4: the grid makes more than 10000000 combinations"},
      {plan_text("seeds = 1000000\nseason = \"2d\"\n[grid]\nV4 = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, "
                 "11]\n"),
       "site.toml: 11 combinations of 1000000 seeds make more than 10000000 tasks"},
      // A visit is a restart and a bottle swap; a scenario may have at most 10000 of each.
      {plan_text("seeds = 1\nseason = \"3650d\"\n[grid]\nvisit_interval = [\"30d\", \"1h\"]\n"),
       "site.toml: the scenario with visit_interval=1h: 87599 visits make 87599 restarts, more "
       "than the 10000 a scenario may have"},
      {plan_text("seeds = 1\nseason = \"10002h\"\n[grid]\nvisit_interval = \"1h\"\n"),
       "site.toml: the scenario with visit_interval=1h: 10001 visits make 10001 restarts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string e = error_of(c.text);
    EXPECT_EQ(e.rfind(c.message, 0), 0u) << e.substr(0, 300);
  }
  // At the limits: 10000 visits, and 10000000 tasks.
  EXPECT_EQ(parse_plan(plan_text("seeds = 1\nseason = \"10001h\"\n[grid]\nvisit_interval = "
                                 "\"1h\"\n"),
                       "site.toml")
                .task_count(),
            1u);
  EXPECT_EQ(parse_plan(plan_text("seeds = 1000000\nseason = \"2d\"\n[grid]\nV4 = [1, 2, 3, 4, 5, "
                                 "6, 7, 8, 9, 10]\n"),
                       "site.toml")
                .task_count(),
            10000000u);
}

// A value given twice is found in one pass over the grid: 300,000 values are read in well under
// the seconds a comparison of every pair takes.
TEST(PlanRead, FindsAValueGivenTwiceInALargeGridAtOnce) {
  const std::string text =
      plan_text("seeds = 1\nseason = \"2d\"\n" + grid_of({"V5"}, 300000, ",299999"));
  const auto start = std::chrono::steady_clock::now();
  const std::string e = error_of(text);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(e.rfind("site.toml:5:", 0), 0u) << e;
  EXPECT_NE(e.find("grid.V5: the value 299999 is given twice"), std::string::npos) << e;
  EXPECT_LT(seconds, 10.0);
}

// A combination the base scenario refuses stops the plan before any task runs.
// The scenario's own restarts, its [[restart]] entries and its console's together, count with
// the visits' against the most a scenario may have: a plan may not make one no run could read.
TEST(PlanRead, CountsEveryRestartOfTheScenarioWithTheVisits) {
  const test::TempDir tmp("plan-restarts");
  const struct {
    const char* entries;
    const char* season;  // one hourly visit fewer than its hours
    std::string refusal;
  } cases[] = {
      {"[[restart]]\nat = \"1m\"\n", "10001h",
       "site.toml: the scenario with visit_interval=1h: 10000 visits make 10001 restarts, more "
       "than "
       "the 10000 a scenario may have"},
      {"[[console]]\nat = \"1m\"\naction = \"restart\"\n", "10001h",
       "site.toml: the scenario with visit_interval=1h: 10000 visits make 10001 restarts, more "
       "than "
       "the 10000 a scenario may have"},
      {"[[restart]]\nat = \"1m\"\n[[console]]\nat = \"2m\"\naction = \"restart\"\n"
       "[[console]]\nat = \"3m\"\naction = \"dash_down\"\n",
       "10000h", "site.toml: the scenario with visit_interval=1h: 9999 visits make 10001 restarts"},
      // At the limit; a console action other than a restart is none.
      {"[[restart]]\nat = \"1m\"\n[[console]]\nat = \"2m\"\naction = \"restart\"\n"
       "[[console]]\nat = \"3m\"\naction = \"dash_down\"\n",
       "9999h", "(accepted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    const fs::path scenario = tmp / "site.toml";
    std::ofstream(scenario) << "duration = \"1h\"\n" << c.entries;
    const std::string e =
        error_of("scenario = \"" + scenario.string() + "\"\nseeds = 1\nseason = \"" + c.season +
                 "\"\n[grid]\nvisit_interval = \"1h\"\n");
    EXPECT_EQ(e.rfind(c.refusal, 0), 0u) << e.substr(0, 300);
  }
}

TEST(PlanRead, RefusesACombinationTheScenarioRefuses) {
  const test::TempDir tmp("plan-half-full");
  const std::string file = (tmp / "half_full.toml").string();
  std::ofstream(file) << "duration = \"1h\"\n[bottle]\ninitial_ml = 500.0\n";
  const std::string e = error_of("scenario = \"" + file +
                                 "\"\nseeds = 1\nseason = \"2d\"\n[grid]\n"
                                 "bottle_capacity_ml = [3600, 100]\n");
  EXPECT_EQ(e.rfind("site.toml: the scenario with bottle_capacity_ml=100: ", 0), 0u) << e;
  EXPECT_NE(e.find("more than the bottle's capacity"), std::string::npos) << e;
}

TEST(PlanRead, TasksCountCombinationsWithTheLastAxisFastestAndSeedsInnermost) {
  const Plan p =
      parse_plan(plan_text("seeds = 3\nfirst_seed = 10\nseason = \"2d\"\n[grid]\n"
                           "V4 = [20, 28]\nV5 = 1800\nvisit_interval = [\"14d\", \"1d\"]\n"),
                 "site.toml");
  EXPECT_EQ(p.combinations(), 4u);
  EXPECT_EQ(p.task_count(), 12u);
  const Task t = task_of(p, 7);  // combination 2 (V4=28, 14d), seed index 1
  EXPECT_EQ(t.combination, 2u);
  EXPECT_EQ(t.seed, 11u);
  ASSERT_EQ(t.choices.size(), 3u);
  EXPECT_EQ(t.choices[0].text, "28");
  EXPECT_EQ(t.choices[1].text, "1800");
  EXPECT_EQ(t.choices[2].text, "14d");
  EXPECT_EQ(task_of(p, 11).choices[2].text, "1d");
  EXPECT_EQ(task_of(p, 11).seed, 12u);
  EXPECT_EQ(p.digest.size(), 16u);
  EXPECT_EQ(p.round_seeds(), std::vector<uint64_t>{3});
  // In rounds, the tasks keep their numbers: a round is a choice among them.
  const Plan r = parse_plan(
      plan_text("seeds = 3\nrounds = [1, 3]\nfirst_seed = 10\nseason = \"2d\"\n"
                "[grid]\nV4 = [20, 28]\nV5 = 1800\nvisit_interval = [\"14d\", \"1d\"]\n"),
      "site.toml");
  EXPECT_EQ(r.round_seeds(), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(r.task_count(), 12u);
  EXPECT_EQ(task_of(r, 7).seed, 11u);
  EXPECT_EQ(task_of(r, 7).combination, 2u);
  // Another plan text gives another digest: its results are not taken for this one's.
  EXPECT_NE(parse_plan(plan_text("seeds = 4\nseason = \"2d\"\n"), "site.toml").digest, p.digest);
}

TEST(PlanScenario, CarriesTheSettingsTheSeasonAndTheVisits) {
  const Plan p = parse_plan(plan_text("seeds = 2\nseason = \"10d\"\n[grid]\nV1 = 250\nV3 = 60\n"
                                      "V4 = 22\nbottle_capacity_ml = 1000\n"
                                      "visit_interval = \"4d\"\n"),
                            "site.toml");
  const scenario::Scenario sc = scenario_of(p, task_of(p, 1));
  // The plan sets no first_seed, so seeds count from 1 and task 1 gets seed 2.
  EXPECT_EQ(sc.seed, 2u);
  EXPECT_EQ(sc.duration_us, 10ull * 86400 * 1000000);
  EXPECT_DOUBLE_EQ(sc.world.bottle_capacity_ml, 1000.0);
  // The task's scenario carries no expectations, neither at the end nor at a set time.
  EXPECT_TRUE(sc.expect.final_state == std::nullopt && sc.expect_at.empty());
  const TimeUs day = 86400ull * 1000000;
  // Visits every 4 days in a 10-day season fall on days 4 and 8, as day 12 is past the end.
  ASSERT_EQ(sc.bottle_swaps.size(), 2u);
  EXPECT_EQ(sc.bottle_swaps[0].at, 4 * day);
  EXPECT_EQ(sc.bottle_swaps[1].at, 8 * day);
  // Each visit both swaps the bottle and restarts the device, at the same moment.
  ASSERT_EQ(sc.restarts.size(), 2u);
  EXPECT_EQ(sc.restarts[1].at, 8 * day);
  // Power-on: the grid's writes (held until the first login) and the scenario's own V5; after
  // each visit the interval, threshold and bottle size again, a second after the restart.
  std::map<int, std::string> at_start;
  // A vector, unlike the map used for power-on, keeps the order of the writes and any repeats, so
  // the comparison below also catches a doubled or misplaced one.
  std::vector<std::pair<TimeUs, int>> after;
  for (const scenario::OperatorWrite& w : sc.operator_writes) {
    if (w.at == 0) {
      at_start[w.pin] = w.value;
      EXPECT_TRUE(w.hold);
    } else {
      after.push_back({w.at, w.pin});
      EXPECT_TRUE(w.hold);
    }
  }
  EXPECT_EQ(at_start[1], "250");
  EXPECT_EQ(at_start[3], "60");
  EXPECT_EQ(at_start[4], "22");
  // V5 keeps 3400 although the grid sets the bottle's capacity to 1000: the size the device is
  // told and the size in the simulated world are separate settings.
  EXPECT_EQ(at_start[5], "3400");
  const TimeUs s = 1000000;
  // The whole list is compared, so it also shows that V1 is written at power-on only and not again
  // after a visit.
  EXPECT_EQ(after, (std::vector<std::pair<TimeUs, int>>{{4 * day + s, 3},
                                                        {4 * day + s, 4},
                                                        {4 * day + s, 5},
                                                        {8 * day + s, 3},
                                                        {8 * day + s, 4},
                                                        {8 * day + s, 5}}));
  // The list above checks times and pins but not values, so this makes sure a visit writes the
  // grid's threshold again and not another one.
  for (const scenario::OperatorWrite& w : sc.operator_writes) {
    if (w.at != 0 && w.pin == 4) {
      EXPECT_EQ(w.value, "22");
    }
  }
  // Drawn from the task's seed: another seed draws other storms.
  const auto starts = [](const scenario::Scenario& x) {
    std::vector<TimeUs> out;
    for (const auto& seg : x.world.depth_cm.segments()) out.push_back(seg.start);
    return out;
  };
  // Tasks 0 and 1 share the plan's only combination, so the seed is all that can make their depth
  // segments start at different times.
  EXPECT_NE(starts(scenario_of(p, task_of(p, 0))), starts(sc));
}

// The halt restart is a setting of the device OS: each combination's scenario carries its own.
TEST(PlanScenario, CarriesTheHaltRestart) {
  const Plan p = parse_plan(
      plan_text("seeds = 1\nseason = \"2d\"\n[grid]\nhalt_restart = [\"never\", \"6h\"]\n"),
      "site.toml");
  ASSERT_EQ(p.combinations(), 2u);
  EXPECT_EQ(scenario_of(p, task_of(p, 0)).device.halt_restart_us, 0u);
  EXPECT_EQ(scenario_of(p, task_of(p, 1)).device.halt_restart_us, 6ull * 3600 * 1000000);
  EXPECT_EQ(task_of(p, 1).choices[0].text, "6h");
}

TEST(PlanScenario, VisitsFallBeforeTheSeasonsEnd) {
  const TimeUs h = 3600ull * 1000000;
  // A visit that would fall exactly on the end is left out: every 4 h in 12 h gives 4 and 8, not
  // 12.
  EXPECT_EQ(visit_times(4 * h, 12 * h), (std::vector<TimeUs>{4 * h, 8 * h}));
  EXPECT_EQ(visit_times(5 * h, 12 * h), (std::vector<TimeUs>{5 * h, 10 * h}));
  // An interval of zero means no visits at all, not endless ones at time 0.
  EXPECT_TRUE(visit_times(0, 12 * h).empty());
  EXPECT_TRUE(visit_times(12 * h, 12 * h).empty());
}

}  // namespace
}  // namespace sim::plan
