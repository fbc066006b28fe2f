// Merging a plan's results: Wilson intervals, the odds counted per storm, bottle period and run,
// targets judged, gaps refused or stated, and the same bytes whatever order the results came in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "sim/plan/merge.h"
#include "sim/plan/tasks.h"
#include "temp_dir.h"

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
    dir_ = (tmp_ / "plan").string();
    plan_ = parse_plan("scenario = \"" + kScenario +
                           "\"\nseeds = 2\nseason = \"2d\"\n[grid]\nV4 = [20, 28]\n"
                           "visit_interval = \"1d\"\n[targets]\nstorms_sampled_min = 0.6\n"
                           "halt_max = 0.5\n",
                       "site.toml");
    ASSERT_EQ(write_plan_meta(plan_, dir_), "");
  }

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

  test::TempDir tmp_{"plan-merge"};
  std::string dir_;
  Plan plan_;
};

TEST_F(MergeTest, OddsPerStormPeriodAndRunAgainstTheTargets) {
  put(dir_, result(0, {true, true, false}, {false, true}, false));
  put(dir_, result(1, {true}, {false, false}, true));
  put(dir_, result(2, {true, true}, {false, false}, false));
  put(dir_, failed_outcome(plan_, task_of(plan_, 3), "crashed: the device lost power"));
  const MergeResult m = merge_results(dir_);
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
  // 3 of 4 (0.75) is over 0.6, but its interval (0.30..0.95) is not: undecided, as is 1 of 2
  // halts against 0.5. An estimate on the target's side meets nothing.
  EXPECT_EQ(c0["targets"]["storms_sampled"]["state"], "undecided");
  EXPECT_EQ(c0["targets"]["storms_sampled"]["low"], c0["storms_sampled"]["low"]);
  EXPECT_EQ(c0["targets"]["storms_sampled"]["high"], c0["storms_sampled"]["high"]);
  EXPECT_TRUE(c0["targets"]["storms_sampled"]["seeds_to_decide"].is_number());
  EXPECT_EQ(c0["targets"]["halt"]["state"], "undecided");
  EXPECT_EQ(c0["state"], "undecided");
  EXPECT_FALSE(c0["meets_all_targets"].get<bool>());
  EXPECT_DOUBLE_EQ(c0["bottle_full_day"]["median"].get<double>(), 0.5);
  // A failed run keeps its combination from meeting the targets, whatever the others show.
  const Json& c1 = m.plan["combinations"][1];
  EXPECT_EQ(c1["failed"], 1);
  EXPECT_FALSE(c1["meets_all_targets"].get<bool>());
  EXPECT_EQ(c1["state"], "not met");
  EXPECT_EQ(m.plan["meeting_every_target"], Json::array());
  EXPECT_EQ(m.plan["undecided"], Json::array({0}));
  EXPECT_EQ(m.plan["not_meeting_every_target"], Json::array({1}));

  // One row a run; a failed run keeps its reason and leaves the measures empty.
  std::istringstream csv(m.csv);
  std::string header, row0, row1, row2, row3;
  std::getline(csv, header);
  std::getline(csv, row0);
  std::getline(csv, row1);
  std::getline(csv, row2);
  std::getline(csv, row3);
  EXPECT_EQ(header.rfind("task,combination,seed,V4,visit_interval,status,reason,storms,", 0), 0u);
  EXPECT_EQ(row0.rfind("0,0,1,20,1d,ok,,3,2,", 0), 0u) << row0;
  EXPECT_EQ(row3, "3,1,2,28,1d,failed,crashed: the device lost power,,,,,,,,,,,,,,,,,,,,,,,,");
  EXPECT_EQ(std::count(row0.begin(), row0.end(), ','),
            std::count(header.begin(), header.end(), ','));
  EXPECT_NE(m.html.find("Not complete: 0 tasks without a result and 1 failed"), std::string::npos);
}

// A run with a near miss (a phase within 5 % of its limit) counts once however many it had; a
// result from a build before near misses were counted has none. The odds are judged against a
// near-miss target as the halts are.
TEST_F(MergeTest, NearMissesAreOddsOfARun) {
  Json a = result(0, {true}, {false}, false), b = result(1, {true}, {false}, false);
  a["near_misses"] = 3;
  b["near_misses"] = 0;
  Json old = result(2, {true}, {false}, false);
  old.erase("near_misses");
  Json bad = result(3, {true}, {false}, false);
  bad["near_misses"] = "three";
  put(dir_, a);
  put(dir_, b);
  put(dir_, old);
  put(dir_, bad);
  Json meta = plan_meta(plan_);
  meta["targets"]["near_miss_max"] = 0.1;
  const MergeResult m =
      merge_with(meta, [&](uint64_t i) { return read_result(plan_.digest, dir_, i); });
  const Json& c0 = m.plan["combinations"][0];
  EXPECT_EQ(c0["near_miss"]["k"], 1);
  EXPECT_EQ(c0["near_miss"]["n"], 2);
  EXPECT_EQ(c0["targets"]["near_miss"]["state"], "undecided");
  EXPECT_EQ(m.plan["combinations"][1]["near_miss"]["n"], 1)
      << "the old result counts, the bad one not";
  ASSERT_EQ(m.failed.size() + m.missing.size(), 1u) << "a wrong-typed count is no result";
  EXPECT_NE(m.html.find("Near misses"), std::string::npos);
}

// Brown-outs count by the period between visits they fell in (once however many), and a
// period begun browned out counts too: a visit restarts the firmware, not the power. A result of
// a build before them has none. Each run's data a month makes the combination's mean, judged
// against its target on the mean's interval.
TEST_F(MergeTest, BrownOutsByPeriodAndTheDataAMonth) {
  Json a = result(0, {true}, {false, false}, false);
  a["brown_outs_s"] = Json::array({3600.0, 7000.0});  // the first period, twice
  a["restarts_s"] = Json::array({5000.0, 9000.0});    // back before the visit
  a["data_month_bytes"] = 4.0e6;
  Json b = result(1, {true}, {false, false}, false);
  b["brown_outs_s"] = Json::array({43200.0});  // and off through the second period
  b["restarts_s"] = Json::array();
  b["data_month_bytes"] = 4.2e6;
  Json old = result(2, {true}, {false, false}, false);  // neither member
  Json bad = result(3, {true}, {false, false}, false);
  bad["brown_outs_s"] = Json::array({"dawn"});
  for (const Json& r : {a, b, old, bad}) put(dir_, r);
  Json meta = plan_meta(plan_);
  meta["targets"]["brown_out_before_visit_max"] = 0.6;
  meta["targets"]["data_month_max_bytes"] = 5.5e6;
  const MergeResult m =
      merge_with(meta, [&](uint64_t i) { return read_result(plan_.digest, dir_, i); });
  const Json& c0 = m.plan["combinations"][0];
  EXPECT_EQ(c0["brown_out_before_visit"]["k"], 3);
  EXPECT_EQ(c0["brown_out_before_visit"]["n"], 4);
  EXPECT_EQ(c0["targets"]["brown_out_before_visit"]["state"], "undecided");
  // 4.0 and 4.2 MB: a mean of 4.1 MB, -/+ 12.706 x 0.1414 / 1.414 = 1.27 MB, under 5.5 MB.
  EXPECT_DOUBLE_EQ(c0["data_month_bytes"]["mean"].get<double>(), 4.1e6);
  EXPECT_NEAR(c0["data_month_bytes"]["high"].get<double>(), 4.1e6 + 12.706 * 1e5, 1);
  EXPECT_DOUBLE_EQ(c0["data_month_bytes"]["max"].get<double>(), 4.2e6);
  EXPECT_EQ(c0["targets"]["data_month"]["state"], "met");
  EXPECT_EQ(c0["targets"]["data_month"]["n"], 2);
  EXPECT_EQ(c0["targets"]["data_month"]["target"], "<= 5500000 bytes");
  const Json& c1 = m.plan["combinations"][1];
  EXPECT_EQ(c1["brown_out_before_visit"]["k"], 0) << "an older result browned out nowhere";
  EXPECT_EQ(c1["brown_out_before_visit"]["n"], 2);
  EXPECT_TRUE(c1["data_month_bytes"]["mean"].is_null());
  EXPECT_EQ(c1["targets"]["data_month"]["state"], "undecided");
  ASSERT_EQ(m.failed.size() + m.missing.size(), 1u) << "a brown-out at no time is no result";
  // The columns, the lines and the page say the same.
  EXPECT_NE(m.csv.find(",near_misses,brown_outs,data_month_bytes,"), std::string::npos);
  EXPECT_NE(m.html.find("brown-out before the visit</th>"), std::string::npos);
  EXPECT_NE(m.html.find("4.10 MB <small>("), std::string::npos) << m.html;
  EXPECT_NE(m.html.find("Brown-outs</h2>"), std::string::npos);
  const std::string lines = verdict_lines(m.plan);
  EXPECT_NE(lines.find("brown-out before the visit undecided (3 of 4"), std::string::npos) << lines;
  EXPECT_NE(lines.find("data a month (mean of the runs) undecided (0 of 0 runs within it, too "
                       "few runs to bound the mean"),
            std::string::npos)
      << lines;
}

// Met, not met and undecided side by side: plan.json, the page's column and the command's
// lines say the same of each combination.
TEST_F(MergeTest, EveryTargetMetOnlyWhenEachIntervalClearsIt) {
  const std::vector<bool> sampled(20, true), missed(20, false);
  // Combination 0: 40 of 40 storms sampled (low 0.91 >= 0.6), 0 of 2 halts (high 0.66 > 0.5).
  put(dir_, result(0, sampled, {false}, false));
  put(dir_, result(1, sampled, {false}, false));
  // Combination 1: 0 of 40 storms sampled (high 0.09 < 0.6).
  put(dir_, result(2, missed, {false}, false));
  put(dir_, result(3, missed, {false}, false));
  MergeResult m = merge_results(dir_);
  const Json& c0 = m.plan["combinations"][0];
  EXPECT_EQ(c0["targets"]["storms_sampled"]["state"], "met");
  EXPECT_EQ(c0["targets"]["storms_sampled"]["seeds_to_decide"], nullptr);
  EXPECT_EQ(c0["targets"]["halt"]["state"], "undecided");
  EXPECT_EQ(c0["targets"]["halt"]["seeds_to_decide"], 2);  // 0 of 4 runs: high 0.490
  EXPECT_EQ(c0["state"], "undecided");
  EXPECT_EQ(m.plan["combinations"][1]["targets"]["storms_sampled"]["state"], "not met");
  EXPECT_EQ(m.plan["combinations"][1]["state"], "not met");
  EXPECT_EQ(m.plan["meeting_every_target"], Json::array());
  EXPECT_NE(m.html.find("<td><span class=\"undecided\">undecided</span></td></tr>"),
            std::string::npos);
  EXPECT_EQ(m.html.find("<span class=\"yes\">yes</span>"), std::string::npos);
  const std::string lines = verdict_lines(m.plan);
  EXPECT_NE(lines.find("0 meet every target, 1 undecided, 1 do not"), std::string::npos) << lines;
  EXPECT_NE(lines.find("V4=20 visit_interval=1d: undecided; runs halted undecided (0 of 2, 0.0 % "
                       "to 65.8 %, target <= 0.5): about 2 more seeds would decide it"),
            std::string::npos)
      << lines;

  // Without the halt target, combination 0 meets every target, and all three say so.
  Json meta = plan_meta(plan_);
  meta["targets"].erase("halt_max");
  m = merge_with(meta, [&](uint64_t i) { return read_result(plan_.digest, dir_, i); });
  EXPECT_EQ(m.plan["combinations"][0]["state"], "met");
  EXPECT_TRUE(m.plan["combinations"][0]["meets_all_targets"].get<bool>());
  EXPECT_EQ(m.plan["meeting_every_target"], Json::array({0}));
  EXPECT_NE(m.html.find("<td><span class=\"yes\">yes</span></td></tr>"), std::string::npos);
  EXPECT_NE(verdict_lines(m.plan).find("V4=20 visit_interval=1d: meets every target\n"),
            std::string::npos);

  // A target on the first-sample delay's 90th percentile: the 40 delays sampled run 610 s to
  // 1560 s, two of each, the interval of their 90th percentile the 32nd and the 40th: 1360..1560 s.
  const struct {
    double target_s;
    const char* state;
  } delays[] = {{1800, "met"}, {1560, "met"}, {1360, "undecided"}, {1359, "not met"}};
  for (const auto& d : delays) {
    SCOPED_TRACE(d.target_s);
    meta["targets"]["first_sample_delay_p90_max_s"] = d.target_s;
    m = merge_with(meta, [&](uint64_t i) { return read_result(plan_.digest, dir_, i); });
    const Json& v = m.plan["combinations"][0]["targets"]["first_sample_delay_p90"];
    EXPECT_EQ(v["state"], d.state);
    EXPECT_EQ(v["n"], 40);
    EXPECT_EQ(v["low"], 1360.0);
    EXPECT_EQ(v["high"], 1560.0);
    EXPECT_EQ(m.plan["combinations"][0]["state"], d.state);
    EXPECT_NE(m.html.find("<br><small>90 %: 22.7–26.0 min</small> "), std::string::npos);
  }
  EXPECT_NE(verdict_lines(m.plan).find("first-sample delay (90th percentile) not met (30 of 40 "
                                       "within it, between 22.7 min and 26.0 min, target <= "
                                       "1359.0 s)"),
            std::string::npos)
      << verdict_lines(m.plan);
}

// What the samples were worth: the share of the qualifying storms sampled representatively and
// the size of the composite's error over them, each judged on its interval; a storm that did not
// qualify counts for neither, and a run without the model counts for nothing.
TEST_F(MergeTest, QualityTargetsOverTheQualifyingStorms) {
  const auto with_quality = [&](uint64_t i) {
    Json r = result(i, std::vector<bool>(21, true), {false}, false);
    for (size_t k = 0; k < 20; ++k) {
      Json& st = r["storms"][k];
      st["qualifies"] = true;
      st["representative"] = k >= 2;  // 18 of 20
      st["composite_error"] = (k % 2 ? 0.01 : -0.01) * static_cast<double>(k + 1);
    }
    Json& wet = r["storms"][20];  // after a wet spell: not a qualifying storm
    wet["qualifies"] = false;
    wet["representative"] = false;
    wet["composite_error"] = -0.9;
    return r;
  };
  put(dir_, with_quality(0));
  put(dir_, with_quality(1));
  put(dir_, result(2, {true}, {false}, false));  // no model of what the water carries
  put(dir_, result(3, {true}, {false}, false));
  Json meta = plan_meta(plan_);
  meta["targets"] = Json{{"representative_min", 0.7}};
  // 40 errors of 0.01..0.20, two of each: the interval of the 90th percentile is the 32nd and
  // the 40th (0.16..0.20), of the median the 14th and the 27th (0.07..0.14).
  const struct {
    double p90;
    const char* state;
  } cases[] = {{0.25, "met"}, {0.20, "met"}, {0.18, "undecided"}, {0.15, "not met"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p90);
    meta["targets"]["composite_error_p90_max"] = c.p90;
    meta["targets"]["composite_error_median_max"] = 0.15;
    const MergeResult m =
        merge_with(meta, [&](uint64_t i) { return read_result(plan_.digest, dir_, i); });
    const Json& c0 = m.plan["combinations"][0];
    EXPECT_EQ(c0["representative"]["k"], 36);
    EXPECT_EQ(c0["representative"]["n"], 40);
    EXPECT_EQ(c0["targets"]["representative"]["state"], "met");  // 90 %, low 76.9 %
    EXPECT_EQ(c0["targets"]["composite_error_p90"]["state"], c.state);
    EXPECT_EQ(c0["targets"]["composite_error_p90"]["low"], 0.16);
    EXPECT_EQ(c0["targets"]["composite_error_p90"]["high"], 0.2);
    EXPECT_EQ(c0["targets"]["composite_error_median"]["state"], "met");
    EXPECT_NEAR(c0["composite_error"]["median"].get<double>(), 0.105, 1e-9);
    EXPECT_EQ(c0["state"], c.state);
    const Json& c1 = m.plan["combinations"][1];
    EXPECT_EQ(c1["representative"]["n"], 0);
    EXPECT_EQ(c1["targets"]["representative"]["state"], "undecided");
    EXPECT_NE(m.html.find("Samples representative of the storm"), std::string::npos);
    // The CSV's quality columns: 20 qualifying, 18 representative, the median error.
    std::istringstream csv(m.csv);
    std::string header, row0;
    std::getline(csv, header);
    std::getline(csv, row0);
    EXPECT_EQ(header.substr(header.size() - 62),
              "qualifying_storms,representative_storms,median_composite_error");
    EXPECT_EQ(row0.substr(row0.size() - 12), ",20,18,0.105") << row0;
  }
  meta["targets"]["composite_error_p90_max"] = 0.15;
  const MergeResult m =
      merge_with(meta, [&](uint64_t i) { return read_result(plan_.digest, dir_, i); });
  EXPECT_NE(verdict_lines(m.plan).find("composite's error (90th percentile) not met (30 of 40 "
                                       "within it, between 16.0 % and 20.0 % of the event mean, "
                                       "target <= 0.15)"),
            std::string::npos)
      << verdict_lines(m.plan);
}

// A plan in rounds: round 2 runs only the combinations left undecided by round 1, and a result
// of a task no round asked for changes nothing.
TEST_F(MergeTest, RoundsRunOnlyTheUndecidedCombinations) {
  const Plan plan = parse_plan("scenario = \"" + kScenario +
                                   "\"\nseeds = 3\nrounds = [1, 3]\nseason = \"2d\"\n"
                                   "[grid]\nV4 = [20, 28]\n[targets]\nstorms_sampled_min = 0.6\n",
                               "rounds.toml");
  const std::string dir = dir_ + "-rounds";
  ASSERT_EQ(write_plan_meta(plan, dir), "");
  const auto res = [&](uint64_t i, size_t storms, bool sampled) {
    Json r = result(0, std::vector<bool>(storms, sampled), {false}, false);
    const Json head = result_head(plan, task_of(plan, i));
    for (const auto& [k, v] : head.items()) r[k] = v;
    return r;
  };
  // Round 1: combination 0 is met (20 of 20, low 0.84), combination 1 undecided (1 of 1).
  put(dir, res(0, 20, true));
  put(dir, res(3, 1, true));
  MergeResult m = merge_results(dir);
  EXPECT_TRUE(m.missing.empty());
  EXPECT_EQ(m.rounds_merged, 1u);
  ASSERT_TRUE(m.due_round.has_value());
  EXPECT_EQ(*m.due_round, 1u);
  EXPECT_EQ(m.due_tasks, (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(m.plan["rounds"]["due"], (Json{{"round", 2}, {"tasks", 2}}));
  EXPECT_NE(verdict_lines(m.plan).find("round 2 is due: 2 runs"), std::string::npos);
  // Half of round 2: a gap, listed as missing.
  put(dir, res(4, 1, true));
  m = merge_results(dir);
  EXPECT_EQ(m.missing, (std::vector<uint64_t>{5}));
  EXPECT_EQ(m.plan["rounds"]["due"], nullptr);
  // The round whole, and a stray result of combination 0's second seed.
  put(dir, res(5, 1, true));
  const MergeResult whole = merge_results(dir);
  put(dir, res(1, 1, false));
  const MergeResult stray = merge_results(dir);
  fs::remove_all(dir);
  EXPECT_EQ(whole.rounds_merged, 2u);
  EXPECT_FALSE(whole.due_round.has_value());
  EXPECT_EQ(whole.plan["runs"], (Json{{"taken", 4}, {"fixed_seeds", 6}, {"seeds", 3}}));
  EXPECT_EQ(whole.plan["combinations"][0]["runs"], 1);
  EXPECT_EQ(whole.plan["combinations"][1]["runs"], 3);
  EXPECT_EQ(whole.csv, stray.csv);
  EXPECT_EQ(whole.plan.dump(), stray.plan.dump());
  EXPECT_NE(verdict_lines(whole.plan)
                .find("runs: 4 in 2 of 2 rounds, against 6 at a fixed 3 "
                      "seeds a combination"),
            std::string::npos)
      << verdict_lines(whole.plan);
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

// A result line with a member missing or of another type is no result of the plan: it counts as
// missing (so a resumed pool runs the task again) and the merge goes on.
TEST_F(MergeTest, ResultsWithoutTheirFormAreGaps) {
  const struct {
    const char* what;
    std::function<void(Json&)> spoil;
  } cases[] = {
      {"combination as text", [](Json& r) { r["combination"] = "0"; }},
      {"seed negative", [](Json& r) { r["seed"] = -1; }},
      {"a setting as a number", [](Json& r) { r["settings"]["V4"] = 20; }},
      {"settings as a list", [](Json& r) { r["settings"] = Json::array(); }},
      {"status as a number", [](Json& r) { r["status"] = 1; }},
      {"no storms", [](Json& r) { r.erase("storms"); }},
      {"a storm as a number", [](Json& r) { r["storms"][0] = 3; }},
      {"a delay as text", [](Json& r) { r["storms"][0]["delay_s"] = "soon"; }},
      {"a missed window's start as text",
       [](Json& r) {
         r["missed_windows"] = Json::array({Json{{"start_s", "a"}, {"end_s", 2}}});
       }},
      {"bottle as a list", [](Json& r) { r["bottle"] = Json::array(); }},
      {"a period's start missing", [](Json& r) { r["bottle"]["periods"][0].erase("from_s"); }},
      {"a period's full time as text", [](Json& r) { r["bottle"]["periods"][0]["full_s"] = "x"; }},
      {"halt's time as text",
       [](Json& r) {
         r["halt"] = Json{{"at_s", "x"}, {"cause", "c"}};
       }},
      {"halt as a number", [](Json& r) { r["halt"] = 1; }},
      {"telemetry sends as text", [](Json& r) { r["telemetry"]["sends"] = "100"; }},
      {"telemetry sends negative", [](Json& r) { r["telemetry"]["sends"] = -5; }},
      {"no telemetry", [](Json& r) { r.erase("telemetry"); }},
      {"samples as a fraction", [](Json& r) { r["samples"] = 1.5; }},
      {"pump steps as text", [](Json& r) { r["pump_steps"] = "many"; }},
      {"online fraction as text", [](Json& r) { r["dash_online_fraction"] = "all"; }},
      {"the line a list", [](Json& r) { r = Json::array({r}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fs::path(dir_) / "results");
    Json bad = result(0, {true}, {false}, false);
    c.spoil(bad);
    ASSERT_EQ(write_whole(result_path(dir_, 0), bad.dump() + "\n"), "");
    put(dir_, result(1, {true}, {false}, false));
    EXPECT_EQ(read_result(plan_.digest, dir_, 0), std::nullopt);
    MergeResult m;
    ASSERT_NO_THROW(m = merge_results(dir_));
    EXPECT_EQ(m.missing, (std::vector<uint64_t>{0, 2, 3}));
    EXPECT_EQ(m.plan["combinations"][0]["runs"], 1);
  }
  // A result of another combination than its task's is no run of that combination.
  Json moved = result(0, {true}, {false}, false);
  moved["combination"] = 1;
  put(dir_, moved);
  const MergeResult m = merge_results(dir_);
  ASSERT_EQ(m.failed.size(), 1u);
  EXPECT_EQ(m.failed[0],
            (std::pair<uint64_t, std::string>{0, "its combination is not the plan's"}));
  EXPECT_EQ(m.plan["combinations"][1]["runs"], 0);
  // A failed result needs its reason as text; the measures it does not have.
  Json failed = failed_outcome(plan_, task_of(plan_, 0), "crashed");
  put(dir_, failed);
  EXPECT_NE(read_result(plan_.digest, dir_, 0), std::nullopt);
  failed["reason"] = 7;
  ASSERT_EQ(write_whole(result_path(dir_, 0), failed.dump() + "\n"), "");
  EXPECT_EQ(read_result(plan_.digest, dir_, 0), std::nullopt);
}

// The description is checked member by member before the merge walks it, and its task count
// against its combinations and seeds: a wrong one is refused, never obeyed.
TEST_F(MergeTest, RefusesADescriptionWithoutItsForm) {
  const Json meta = plan_meta(plan_);
  const struct {
    const char* what;
    std::function<void(Json&)> spoil;
  } cases[] = {
      {"tasks as text", [](Json& m) { m["tasks"] = "4"; }},
      {"tasks far beyond the plan", [](Json& m) { m["tasks"] = uint64_t{1} << 62; }},
      {"tasks one more", [](Json& m) { m["tasks"] = 5; }},
      {"seeds as text", [](Json& m) { m["seeds"] = "2"; }},
      {"seeds 0", [](Json& m) { m["seeds"] = 0; }},
      {"no digest", [](Json& m) { m.erase("digest"); }},
      {"name as a number", [](Json& m) { m["name"] = 5; }},
      {"a grid key as a number", [](Json& m) { m["grid"][0]["key"] = 4; }},
      {"grid values as a number", [](Json& m) { m["grid"][0]["values"] = 20; }},
      {"grid as an object", [](Json& m) { m["grid"] = Json::object(); }},
      {"a combination as a number", [](Json& m) { m["combinations"][0] = 1; }},
      {"a combination's setting as a number", [](Json& m) { m["combinations"][1]["V4"] = 28; }},
      {"a combination too few", [](Json& m) { m["combinations"].erase(1); }},
      {"a target as text", [](Json& m) { m["targets"]["halt_max"] = "half"; }},
      {"targets as a list", [](Json& m) { m["targets"] = Json::array(); }},
      {"the description a list", [](Json& m) { m = Json::array({m}); }},
  };
  const std::string path = dir_ + "/plan-meta.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json spoilt = meta;
    c.spoil(spoilt);
    ASSERT_EQ(write_whole(path, spoilt.dump(2) + "\n"), "");
    try {
      merge_results(dir_);
      ADD_FAILURE() << "merged";
    } catch (const PlanError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(path + ": not a plan's description", 0), 0u)
          << e.what();
    }
  }
}

// Only regular files of their size are read: a pipe without a writer is not waited on, a device
// is not read until it ends.
TEST_F(MergeTest, ReadsOnlyRegularFilesOfTheirSize) {
  const std::string meta = dir_ + "/plan-meta.json";
  const std::string result0 = result_path(dir_, 0);
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
  } kinds[] = {
      {"a pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.what);
    put(dir_, result(1, {true}, {false}, false));
    fs::remove_all(result0);
    k.make(result0);
    EXPECT_EQ(read_result(plan_.digest, dir_, 0), std::nullopt);
    EXPECT_EQ(merge_results(dir_).missing, (std::vector<uint64_t>{0, 2, 3}));
    fs::remove_all(result0);

    const std::string saved = dir_ + "/meta.saved";
    fs::rename(meta, saved);
    k.make(meta);
    EXPECT_THROW(merge_results(dir_), PlanError);
    fs::remove_all(meta);
    fs::rename(saved, meta);
  }
  // A result larger than any a run makes.
  Json big = result(0, {true}, {false}, false);
  big["padding"] = std::string(16 << 20, 'x');
  ASSERT_EQ(write_whole(result0, big.dump() + "\n"), "");
  EXPECT_EQ(read_result(plan_.digest, dir_, 0), std::nullopt);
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
