// Merging a plan's results: Wilson intervals, the odds counted per storm, bottle period and run,
// targets judged, gaps refused or stated, and the same bytes whatever order the results came in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sim/plan/merge.h"
#include "sim/plan/tasks.h"

namespace sim::plan {
namespace {

namespace fs = std::filesystem;

// SAMPLER_SCENARIO_DIR is defined outside this source, so the tests find the base scenario
// whatever directory they are started from.
const std::string kScenario = std::string(SAMPLER_SCENARIO_DIR) + "/season.toml";

TEST(Odds, WilsonIntervalsAtTheEdgesAndInside) {
  const struct {
    uint64_t k, n;
    double low, high;
  } cases[] = {{8, 10, 0.490162, 0.943318},
               {0, 10, 0.0, 0.277533},
               {10, 10, 0.722467, 1.0},
               {50, 100, 0.403832, 0.596168}};
  // With z about 1.96, k = 0 of n = 10 puts the upper bound at z²/(n + z²) = 3.84/13.84 = 0.2775,
  // so ten runs without an event still leave real odds open. 10 of 10 is its mirror image, and
  // neither edge may leave 0..1.
  for (const auto& c : cases) {
    const auto [lo, hi] = Odds{c.k, c.n}.interval();
    EXPECT_NEAR(lo, c.low, 1e-6) << c.k << "/" << c.n;
    EXPECT_NEAR(hi, c.high, 1e-6) << c.k << "/" << c.n;
  }
}

class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's results,
    // and the removal below clears what an earlier process with the same id may have left.
    dir_ = (fs::temp_directory_path() / ("plan-merge-" + std::to_string(::getpid()))).string();
    fs::remove_all(dir_);
    // Two V4 values, one interval and two seeds make four tasks: 0 and 1 are V4=20 with seeds 1
    // and 2, while 2 and 3 are V4=28 with the same seeds.
    plan_ = parse_plan("scenario = \"" + kScenario +
                           "\"\nseeds = 2\nseason = \"2d\"\n[grid]\nV4 = [20, 28]\n"
                           "visit_interval = \"1d\"\n[targets]\nstorms_sampled_min = 0.6\n"
                           "halt_max = 0.5\n",
                       "site.toml");
    // merge_results gets only the directory, so the plan has to be stored there first. An empty
    // string means success, and a failure here keeps the test body from running.
    ASSERT_EQ(write_plan_meta(plan_, dir_), "");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A result as a run of task `i` would give: storms (sampled or not), bottle periods (full or
  // not), a halt or none.
  Json result(uint64_t i, std::vector<bool> storms, std::vector<bool> full, bool halt) const {
    // The head supplies the fields that tie a result to its plan and task: put() reads "task" from
    // it to choose the file, and the stale-result test overwrites "plan".
    Json r = result_head(plan_, task_of(plan_, i));
    r["status"] = "ok";
    r["storms"] = Json::array();
    double t = 1000;
    // Storms start at 1000 s, 6000 s and so on, so the delays of sampled ones differ: 610 s for
    // the first, 660 s for the second. An unsampled storm has a null delay, not zero.
    for (bool sampled : storms) {
      r["storms"].push_back(Json{{"start_s", t},
                                 {"crest_cm", 30.0},
                                 {"sampled", sampled},
                                 {"delay_s", sampled ? Json(600.0 + t / 100) : Json()},
                                 {"samples", sampled ? 2 : 0}});
      t += 5000;
    }
    r["missed_windows"] = Json::array();
    Json periods = Json::array();
    // Period k covers day k, and a full bottle is stamped at its midday in run time: 43200 s for
    // the first period, 129600 s for the second.
    for (size_t k = 0; k < full.size(); ++k) {
      const double from = 86400.0 * static_cast<double>(k);
      periods.push_back(Json{{"from_s", from},
                             {"to_s", from + 86400},
                             {"full_s", full[k] ? Json(from + 43200) : Json()}});
    }
    // Both first times stay null even when a period is full, so the bottle counts expected below
    // can come only from the periods.
    r["bottle"] =
        Json{{"first_refused_s", nullptr}, {"first_full_s", nullptr}, {"periods", periods}};
    r["halt"] = halt ? Json{{"at_s", 5000.0}, {"cause", "dry_prime"}} : Json();
    r["telemetry"] = Json{{"sends", 100}, {"sends_ok", 90}, {"points", 270}};
    r["dash_online_fraction"] = 0.99;
    r["pump_steps"] = 12345;
    r["samples"] = 4;
    r["ran_s"] = 172800.0;
    return r;
  }
  // The file name follows from the result's own task number, so finished and failed outcomes are
  // stored the same way, and the directory is a parameter so that one result can go to two places.
  void put(const std::string& dir, const Json& r) const {
    ASSERT_EQ(write_whole(result_path(dir, r["task"].get<uint64_t>()), r.dump() + "\n"), "");
  }

  std::string dir_;
  Plan plan_;
};

TEST_F(MergeTest, OddsPerStormPeriodAndRunAgainstTheTargets) {
  // Tasks 0 and 1 pool into combination 0: 2 of 3 plus 1 of 1 storms sampled, 1 of 4 bottle
  // periods full and 1 of 2 runs halted.
  put(dir_, result(0, {true, true, false}, {false, true}, false));
  put(dir_, result(1, {true}, {false, false}, true));
  put(dir_, result(2, {true, true}, {false, false}, false));
  put(dir_, failed_outcome(plan_, task_of(plan_, 3), "crashed: the device lost power"));
  const MergeResult m = merge_results(dir_);
  // A failed outcome is still a result, so task 3 is not missing, yet it is enough to make the
  // plan incomplete.
  EXPECT_TRUE(m.missing.empty());
  ASSERT_EQ(m.failed.size(), 1u);
  EXPECT_EQ(m.failed[0].first, 3u);
  EXPECT_FALSE(m.plan["complete"].get<bool>());

  const Json& c0 = m.plan["combinations"][0];
  EXPECT_EQ(c0["settings"]["V4"], "20");
  EXPECT_EQ(c0["storms_sampled"]["k"], 3);
  EXPECT_EQ(c0["storms_sampled"]["n"], 4);
  EXPECT_EQ(c0["bottle_full_before_visit"]["k"], 1);
  EXPECT_EQ(c0["bottle_full_before_visit"]["n"], 4);
  EXPECT_EQ(c0["halt"]["k"], 1);
  EXPECT_EQ(c0["halt"]["n"], 2);
  EXPECT_TRUE(c0["targets"]["storms_sampled"]["meets"].get<bool>());           // 0.75 >= 0.6
  EXPECT_FALSE(c0["targets"]["storms_sampled"]["meets_with_95"].get<bool>());  // low 0.30
  EXPECT_TRUE(c0["targets"]["halt"]["meets"].get<bool>());                     // 0.5 <= 0.5
  // Meeting all targets goes by the plain fractions: it holds here although the storm target is
  // not met with 95% confidence.
  EXPECT_TRUE(c0["meets_all_targets"].get<bool>());
  // The day is counted from the start of the bottle's period, not of the run: the bottle filled at
  // 129600 s, which is 1.5 days into the run but 0.5 days after the period began.
  EXPECT_DOUBLE_EQ(c0["bottle_full_day"]["median"].get<double>(), 0.5);
  // A failed run keeps its combination from meeting the targets, whatever the others show.
  const Json& c1 = m.plan["combinations"][1];
  EXPECT_EQ(c1["failed"], 1);
  EXPECT_FALSE(c1["meets_all_targets"].get<bool>());
  EXPECT_EQ(m.plan["meeting_every_target"], Json::array({0}));

  // One row a run; a failed run keeps its reason and leaves the measures empty.
  std::istringstream csv(m.csv);
  std::string header, row0, row1, row2, row3;
  std::getline(csv, header);
  std::getline(csv, row0);
  std::getline(csv, row1);
  std::getline(csv, row2);
  std::getline(csv, row3);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves later
  // columns free to change.
  EXPECT_EQ(header.rfind("task,combination,seed,V4,visit_interval,status,reason,storms,", 0), 0u);
  EXPECT_EQ(row0.rfind("0,0,1,20,1d,ok,,3,2,", 0), 0u) << row0;
  EXPECT_EQ(row3, "3,1,2,28,1d,failed,crashed: the device lost power,,,,,,,,,,,,,,,,,,");
  // Equal comma counts mean the row has a field for each header column. This works as long as no
  // field holds a comma itself.
  EXPECT_EQ(std::count(row0.begin(), row0.end(), ','),
            std::count(header.begin(), header.end(), ','));
  EXPECT_NE(m.html.find("Not complete: 0 tasks without a result and 1 failed"), std::string::npos);
}

TEST_F(MergeTest, MissingHalfWrittenAndStaleResultsAreGaps) {
  put(dir_, result(0, {true}, {false}, false));
  // Half a line, as a writer that died would leave it were results not renamed into place.
  std::ofstream(result_path(dir_, 1)) << result(1, {true}, {false}, false).dump().substr(0, 40);
  // A result of an edited plan.
  Json stale = result(2, {true}, {false}, false);
  // The rest of this result is well formed, so only the plan mismatch can turn task 2 into a gap.
  stale["plan"] = "0000000000000000";
  put(dir_, stale);
  const MergeResult m = merge_results(dir_);
  // Task 1 cannot be parsed, task 2 belongs to another plan and task 3 has no file. All three are
  // reported alike, and none of them stops the merge.
  EXPECT_EQ(m.missing, (std::vector<uint64_t>{1, 2, 3}));
  // A directory without a stored plan is an error, not a merge with nothing in it.
  EXPECT_THROW(merge_results(dir_ + "/nowhere"), PlanError);
}

TEST_F(MergeTest, TheSameBytesWhateverOrderTheResultsCameIn) {
  const std::string other = dir_ + "-reversed";
  ASSERT_EQ(write_plan_meta(plan_, other), "");
  // The four results differ in storms, full periods and halts, one of them with no storm at all,
  // so a merge that depended on order would have something to show it.
  std::vector<Json> results = {result(0, {true}, {false}, false), result(1, {false}, {true}, true),
                               result(2, {true, false}, {false}, false),
                               result(3, {}, {true, true}, false)};
  for (const Json& r : results) put(dir_, r);
  for (auto it = results.rbegin(); it != results.rend(); ++it) put(other, *it);
  const MergeResult a = merge_results(dir_), b = merge_results(other);
  // This must wait until both merges have read their files, and TearDown removes only dir_.
  fs::remove_all(other);
  EXPECT_TRUE(a.plan["complete"].get<bool>());
  EXPECT_EQ(a.csv, b.csv);
  // Comparing the dumped text also covers key order and number formatting, which comparing values
  // could let through.
  EXPECT_EQ(a.plan.dump(2), b.plan.dump(2));
  EXPECT_EQ(a.html, b.html);
}

}  // namespace
}  // namespace sim::plan
