// A real run through the analysis: the cycles table must follow the firmware's own state
// changes in the run's event log. The samples are made simply: the scenario's constant depth,
// the default threshold, and the bottle left unknown (not what this test checks).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "sim/analysis/analysis.h"
#include "sim/run/simulation.h"
#include "sim/scenario/scenario.h"
#include "sim/session/session.h"

namespace sim::analysis::test {
namespace {

struct Transition {
  uint64_t t_us;
  std::string from, to;
};

TEST(ScenarioRun, CyclesFollowTheConsolesStateChanges) {
  const scenario::Scenario sc = scenario::load_scenario(SAMPLER_SCENARIO_DIR "/restart.toml");
  const run::RunOutput run = session::run_reported(sc);
  ASSERT_EQ(run.exit_code, 0);

  AnalysisSettings s;
  s.wall_start_s = sc.device.wall_clock_start_s;
  RunAnalysis a(s);
  std::vector<Transition> transitions;
  std::istringstream lines(run.events_jsonl);
  std::string line;
  uint64_t next_sample_us = 0;
  while (std::getline(lines, line)) {
    const Json e = Json::parse(line);
    const uint64_t t = e["t_us"].get<uint64_t>();
    for (; next_sample_us < t; next_sample_us += 1000000) {
      a.on_sample(Sample{next_sample_us, 20.0, 20.0, 5.0, kNone, kNone});
    }
    a.on_event(t, e);
    if (e["type"] == "state") transitions.push_back({t, e["from"], e["to"]});
  }
  a.finish(run.ran_us);

  // Each cycle starts at an entry into Priming from Idle or into Purging from Initialize,
  // and ends at the next Idle, Error or restart.
  std::vector<uint64_t> starts;
  for (const Transition& x : transitions) {
    if ((x.from == "Idle" && x.to == "Priming") || (x.from == "Initialize" && x.to == "Purging")) {
      starts.push_back(x.t_us);
    }
  }
  const std::vector<Cycle>& cycles = a.result().cycles;
  ASSERT_EQ(cycles.size(), starts.size());
  ASSERT_EQ(cycles.size(), 5u);  // two start-up purges, two samples before the restart, one after
  for (size_t i = 0; i < cycles.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cycles[i].start_us, starts[i]);
    EXPECT_EQ(cycles[i].outcome, Outcome::Ok);
    EXPECT_GT(cycles[i].end_us, cycles[i].start_us);
  }
  EXPECT_EQ(cycles[0].trigger, Trigger::StartupPurge);
  EXPECT_EQ(cycles[1].trigger, Trigger::Schedule);
  EXPECT_EQ(cycles[2].trigger, Trigger::Schedule);
  EXPECT_EQ(cycles[3].trigger, Trigger::StartupPurge);
  EXPECT_EQ(cycles[4].trigger, Trigger::Schedule);
  EXPECT_EQ(cycles[1].volume_setting_ml, 250);
  // The prime's forward run went to its cycle: the line of 30 mL needs some 3600 steps.
  EXPECT_GT(cycles[1].prime_steps, 3000u);
  EXPECT_EQ(a.result().restarts.size(), 1u);
}

}  // namespace
}  // namespace sim::analysis::test

namespace sim::analysis::test {
namespace {

// The run computes its analysis as it goes and writes it into summary.json, summary.txt and
// the report: a shipped scenario of each failure, checked from the summary a user reads.
struct SummaryCase {
  const char* scenario;
  const char* diagnosis;
  const char* figure;  // a figure of the diagnosis and its value
  double value;
  const char* words;  // words the summary must say
};

TEST(ScenarioRun, TheRunsSummaryAndReportCarryTheAnalysis) {
  const SummaryCase cases[] = {
      {"dry_intake", "dry_prime", "intake_height_cm", 6.0, "not above the intake at 6.0 cm"},
      {"full_bottle", "bottle_count_reached", "bottle_setting_ml", 1000.0,
       "above its bottle setting V5 of 1000 mL"},
  };
  for (const SummaryCase& c : cases) {
    SCOPED_TRACE(c.scenario);
    const scenario::Scenario sc =
        scenario::load_scenario(std::string(SAMPLER_SCENARIO_DIR "/") + c.scenario + ".toml");
    const run::RunOutput run = session::run_reported(sc);
    ASSERT_EQ(run.exit_code, 0);
    const Json summary = Json::parse(run.summary_json);
    ASSERT_TRUE(summary.contains("analysis"));
    const Json& diagnoses = summary["analysis"]["diagnoses"];
    const auto it = std::find_if(diagnoses.begin(), diagnoses.end(),
                                 [&](const Json& d) { return d["kind"] == c.diagnosis; });
    ASSERT_NE(it, diagnoses.end());
    EXPECT_DOUBLE_EQ((*it)["figures"][c.figure].get<double>(), c.value);
    EXPECT_NE(run.summary_text.find(c.words), std::string::npos) << run.summary_text;
    EXPECT_NE(run.report_html.find(c.words), std::string::npos);
  }
}

}  // namespace
}  // namespace sim::analysis::test

namespace sim::analysis::test {
namespace {

// The standard day's storm (a `storm` segment cresting at 38 cm) is the site's whatever the
// threshold: at the scenario's 10 cm it is sampled; at 80 cm (8 cm typed in mm) it is there,
// unsampled, with the reason, in summary.json, summary.txt and the report.
TEST(ScenarioRun, TheSitesStormDoesNotHangOnTheThreshold) {
  const struct {
    const char* threshold;
    bool sampled;
    const char* why;
  } cases[] = {{"10", true, nullptr},
               {"80", false, "the water never reached the threshold of 80.0 cm: crest 38.0 cm"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    const scenario::Scenario sc = scenario::load_scenario(
        SAMPLER_SCENARIO_DIR "/standard_day.toml",
        // its third operator write is the threshold, V4
        {scenario::parse_override(std::string("operator[2].value=") + c.threshold)});
    const run::RunOutput run = session::run_reported(sc);
    const Json a = Json::parse(run.summary_json)["analysis"];
    ASSERT_EQ(a["storms"].size(), 1u) << a["storms"].dump();
    const Json& storm = a["storms"][0];
    EXPECT_EQ(storm["drawn"], true);
    EXPECT_EQ(storm["sampled"], c.sampled);
    EXPECT_DOUBLE_EQ(storm["crest_cm"].get<double>(), 38.0);
    EXPECT_EQ(a["threshold_stretches"].size(), c.sampled ? 1u : 0u);
    if (c.why != nullptr) {
      EXPECT_EQ(storm["miss"], "threshold_not_reached");
      EXPECT_EQ(storm["why"], c.why);
      EXPECT_NE(run.summary_text.find(c.why), std::string::npos) << run.summary_text;
      EXPECT_NE(run.report_html.find(c.why), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace sim::analysis::test
