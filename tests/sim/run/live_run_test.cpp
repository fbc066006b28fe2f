// A run driven live through its hooks: paced before every slice, ended on request, and acted on
// between slices as the operator would, through the Dash server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/run/simulation.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/scenario_writer.h"
#include "sim/session/session.h"

namespace sim::run {

using sim::session::run_reported;
namespace {

using Json = nlohmann::json;
// One second in TimeUs, which counts microseconds, so 7 * kS is 7000000.
constexpr TimeUs kS = 1000000;

// Parses the last line of a log that ends with a newline. The backward search starts at size() - 2
// to step over that final newline: in "a\nb\n" it starts at index 2, finds the newline at 1 and
// parses from 2. A log of one line has no earlier newline and is parsed whole; an empty log makes
// Json::parse throw.
Json last_event(const std::string& events_jsonl) {
  const size_t start = events_jsonl.rfind('\n', events_jsonl.size() - 2);
  return Json::parse(events_jsonl.substr(start == std::string::npos ? 0 : start + 1));
}

TEST(LiveRun, IsPacedBeforeEverySliceWithTheTimeRunSoFar) {
  const Scenario sc = parse_scenario("duration = \"5s\"\n", "paced.toml");
  std::vector<TimeUs> paced;
  RunHooks hooks;
  hooks.pace = [&](TimeUs done) {
    paced.push_back(done);
    return true;
  };
  const RunOutput out = run_reported(sc, hooks);
  EXPECT_EQ(paced, (std::vector<TimeUs>{0, kS, 2 * kS, 3 * kS, 4 * kS}));
  EXPECT_EQ(out.ran_us, 5 * kS);
  EXPECT_FALSE(last_event(out.events_jsonl).contains("ended"));
}

TEST(LiveRun, EndsWhereThePacerSaysAndSaysSo) {
  const Scenario sc = parse_scenario("duration = \"1m\"\n", "ended.toml");
  RunHooks hooks;
  hooks.pace = [](TimeUs done) { return done < 7 * kS; };
  const RunOutput out = run_reported(sc, hooks);
  EXPECT_EQ(out.ran_us, 7 * kS);
  EXPECT_EQ(out.exit_code, 0);
  const Json end = last_event(out.events_jsonl);
  EXPECT_EQ(end["type"], "run_end");
  EXPECT_EQ(end["ended"], "on request");
}

// A run ended on request (the console's "end run", live or in the scenario it saved) checks
// what was due by then and leaves the rest not reached: neither met nor failed, so a sound run
// ended early exits 0. A check that was due and failed still fails it.
TEST(LiveRun, EndedOnRequestChecksOnlyWhatWasDue) {
  const std::string base = R"(
duration = "10m"
[expect]
samples = 3
[[expect.at]]
at = "30s"
state = "Idle"
[[expect.at]]
at = "5m"
state = "Idle"
)";
  const std::string ended = base + "[[console]]\nat = \"1m\"\naction = \"end\"\n";
  {
    SCOPED_TRACE("ended by the saved scenario's end");
    const RunOutput out = run_reported(parse_scenario(ended, "ended.toml"));
    EXPECT_EQ(out.exit_code, 0) << out.summary_text;
    const Json s = Json::parse(out.summary_json);
    ASSERT_EQ(s["expectations"].size(), 3u);
    EXPECT_EQ(s["expectations"][0]["ok"], true);
    for (const size_t i : {size_t{1}, size_t{2}}) {
      EXPECT_EQ(s["expectations"][i]["reached"], false) << s["expectations"][i];
      EXPECT_EQ(s["expectations"][i]["ok"], false);
    }
    EXPECT_NE(out.summary_text.find("expectations 1 of 3 met, 2 not reached"), std::string::npos)
        << out.summary_text;
    EXPECT_NE(out.summary_text.find("    not reached samples 3: the run was ended on request at "
                                    "00:01:00.000, before the scenario's end at 00:10:00.000"),
              std::string::npos)
        << out.summary_text;
  }
  {
    SCOPED_TRACE("ended from the pacer, live");
    RunHooks hooks;
    hooks.pace = [](TimeUs done) { return done < 60 * kS; };
    const RunOutput out = run_reported(parse_scenario(base, "live.toml"), hooks);
    EXPECT_EQ(out.exit_code, 0) << out.summary_text;
  }
  {
    SCOPED_TRACE("a check due before the end still fails");
    const std::string failing = ended + "[[expect.at]]\nat = \"40s\"\nstate = \"Priming\"\n";
    const RunOutput out = run_reported(parse_scenario(failing, "failing.toml"));
    EXPECT_EQ(out.exit_code, 1);
  }
  {
    SCOPED_TRACE("a run that was not ended on request fails what it did not reach");
    const RunOutput out = run_reported(parse_scenario(base, "whole.toml"));
    EXPECT_EQ(out.exit_code, 1) << "3 samples in 10 minutes of no water";
  }
}

// The operator's writes made live between slices reach the firmware through the Dash server:
// the volume's echo, a whole cycle, and its report on V10; and the run is the same, byte for
// byte, as the scenario with those writes at those times.
TEST(LiveRun, OperatorWritesBetweenSlicesActAsTheScenarioOnes) {
  const std::string base = R"(
duration = "2m"
seed = 3
start = "2026-06-12T10:01:00Z"
)";
  const Scenario live_sc = parse_scenario(base, "live.toml");
  std::map<int, std::string> values;
  std::string terminal;
  LiveFigures last;
  RunHooks hooks;
  bool wrote_volume = false, asked_sample = false;
  hooks.live = [&](LiveRun& run) {
    const LiveFigures f = run.figures();
    if (!wrote_volume && f.done >= 20 * kS) wrote_volume = run.operator_write(1, "250");
    if (!asked_sample && f.done >= 22 * kS) asked_sample = run.operator_write(9, "1");
    values = run.dash_values();
    terminal = run.dash_terminal();
    last = f;
  };
  const RunOutput live = run_reported(live_sc, hooks);
  ASSERT_TRUE(wrote_volume);
  ASSERT_TRUE(asked_sample);
  EXPECT_EQ(values[12], "250");
  EXPECT_EQ(values[10], "249.999");
  EXPECT_NE(terminal.find("ml_to_collect set to: 250 mL\n"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("From Reporting to Idle"), std::string::npos) << terminal;
  EXPECT_EQ(last.done, 120 * kS);
  EXPECT_EQ(last.state, "Idle");
  EXPECT_EQ(last.dash_online, 1);
  EXPECT_NEAR(last.bottle_ml, 250.0, 1.0);
  EXPECT_EQ(last.pump, 0);

  const Scenario written = parse_scenario(base + R"(
[[operator]]
at = "20s"
pin = 1
value = 250
[[operator]]
at = "22s"
pin = 9
value = 1
)",
                                          "live.toml");
  const RunOutput replay = run_reported(written);
  EXPECT_EQ(live.console_log, replay.console_log);
  EXPECT_EQ(live.dash_traffic_log, replay.dash_traffic_log);
  EXPECT_EQ(live.events_jsonl, replay.events_jsonl);
}

// The figures follow the world: the pump seen turning forward while it fills the bottle.
TEST(LiveRun, FiguresShowThePumpTurning) {
  const Scenario sc = parse_scenario(R"(
duration = "1m"
[[operator]]
at = "15s"
pin = 1
value = 250
[[operator]]
at = "16s"
pin = 9
value = 1
)",
                                     "pump.toml");
  int forward = 0, backward = 0;
  RunHooks hooks;
  hooks.live = [&](LiveRun& run) {
    const LiveFigures f = run.figures();
    forward += f.pump == 1;
    backward += f.pump == -1;
    EXPECT_GE(f.bottle_capacity_ml, f.bottle_ml);
  };
  run_reported(sc, hooks);
  EXPECT_GT(forward, 0);
  EXPECT_GT(backward, 0);  // the purges
}

// Everything the console can do to a run, done live between slices, then the run saved as a
// scenario and replayed: the same run, byte for byte. Along the way each action shows: the
// device offline while the Dash server is down, a restart's new login, the storm in the depth.
TEST(LiveRun, ConsoleActionsSavedAsAScenarioReplayTheRun) {
  const std::string base = R"(
name = "driven"
duration = "10m"
seed = 4
[water]
depth_cm = 8.0
[[operator]]
at = "3m"
pin = 4
value = 20
)";
  const Scenario sc = parse_scenario(base, "driven.toml");
  using K = scenario::ConsoleActionKind;
  struct Step {
    TimeUs at;
    scenario::ConsoleAction action;
  };
  auto act = [](K kind) {
    scenario::ConsoleAction a;
    a.kind = kind;
    return a;
  };
  scenario::ConsoleAction storm = act(K::kStorm);
  storm.crest_cm = 25;
  storm.duration_us = 20 * 60 * kS;
  scenario::ConsoleAction signal = act(K::kSignal);
  signal.strength = 12.5;
  std::vector<Step> steps{{30 * kS, act(K::kDashDown)},
                          {31 * kS, act(K::kDashDown)},
                          {90 * kS, act(K::kDashUp)},
                          {100 * kS, storm},
                          {110 * kS, act(K::kIntakeDry)},
                          {150 * kS, act(K::kIntakeWet)},
                          {160 * kS, act(K::kTelemetryDown)},
                          {200 * kS, act(K::kTelemetryUp)},
                          {210 * kS, act(K::kNamesDown)},
                          {250 * kS, act(K::kNamesUp)},
                          {260 * kS, signal},
                          {300 * kS, act(K::kRestart)}};
  std::vector<scenario::ConsoleAction> made;
  std::vector<scenario::OperatorWrite> wrote;
  std::vector<std::pair<TimeUs, LiveFigures>> seen;
  size_t next = 0;
  RunHooks hooks;
  hooks.pace = [](TimeUs done) { return done < 480 * kS; };  // "end run" at 8 of 10 minutes
  hooks.live = [&](LiveRun& run) {
    const LiveFigures f = run.figures();
    seen.emplace_back(f.stands_at, f);
    while (next < steps.size() && steps[next].at <= f.stands_at) {
      if (auto a = run.act(steps[next++].action)) made.push_back(*a);
    }
    if (f.stands_at == 120 * kS && run.operator_write(1, "40")) {
      wrote.push_back({f.done, 1, "40", false});
    }
  };
  const RunOutput live = run_reported(sc, hooks);

  ASSERT_EQ(made.size(), steps.size() - 1) << "the second dash_down changes nothing";
  EXPECT_EQ(made[0].at, 30 * kS);
  EXPECT_EQ(wrote.size(), 1u);
  auto at = [&](TimeUs t) {
    for (const auto& [when, f] : seen) {
      if (when == t) return f;
    }
    ADD_FAILURE() << "no stop at " << t;
    return LiveFigures{};
  };
  EXPECT_EQ(at(20 * kS).dash_online, 1);
  EXPECT_EQ(at(60 * kS).dash_online, 0);
  EXPECT_TRUE(at(60 * kS).dash_down);
  EXPECT_EQ(at(89 * kS).dash_online, 0);
  EXPECT_EQ(at(100 * kS).dash_online, 1) << "logged in again once the server was back";
  EXPECT_NEAR(at(400 * kS).water_depth_cm, 8.0 + 25.0, 0.5) << "the storm's crest, 5 min in";
  EXPECT_TRUE(at(120 * kS).intake_dry);
  EXPECT_FALSE(at(160 * kS).intake_dry);
  EXPECT_NEAR(at(270 * kS).signal_strength_raw, 12.5 * 655.35, 1);
  EXPECT_EQ(at(480 * kS).state, "Idle");
  EXPECT_EQ(live.ran_us / kS, 480u);
  for (const char* words : {R"("action":"dash_down")", R"("action":"storm","crest_cm":25.0)",
                            R"("action":"restart")", R"("type":"restart")"}) {
    EXPECT_NE(live.events_jsonl.find(words), std::string::npos) << words;
  }
  EXPECT_NE(live.events_jsonl.rfind(R"("ended":"on request")"), std::string::npos);

  scenario::ConsoleAction end = act(K::kEnd);
  end.at = 480 * kS;
  made.push_back(end);
  const std::string saved = scenario::scenario_as_run(sc, wrote, made);
  const Scenario again = parse_scenario(saved, "driven.toml");
  EXPECT_EQ(again.console.size(), made.size());
  ASSERT_EQ(again.operator_writes.size(), 2u);
  EXPECT_EQ(again.operator_writes[0].pin, 1) << "the live write, made before the file's at 3m";
  const RunOutput replay = run_reported(again);
  EXPECT_EQ(live.console_log, replay.console_log);
  EXPECT_EQ(live.dash_traffic_log, replay.dash_traffic_log);
  EXPECT_EQ(live.telemetry_csv, replay.telemetry_csv);
  EXPECT_EQ(live.events_jsonl, replay.events_jsonl);
  EXPECT_EQ(live.ran_us, replay.ran_us);
}

// What is asked once the run's end is decided (RunHooks::last) still happens, where the run
// stands, though no slice follows: the write reaches the Dash server (its log, its stored value)
// and the action its event; and the run saved with them replays byte for byte. Both ends: the
// duration reached, and the pacer's "end run" short of it.
TEST(LiveRun, WhatIsAskedAtTheEndIsCarriedOutAndReplays) {
  const std::string base = "name = \"last\"\nduration = \"1m\"\nseed = 6\n";
  const Scenario sc = parse_scenario(base, "last.toml");
  for (const TimeUs ended_at : {60 * kS, 40 * kS}) {
    SCOPED_TRACE(ended_at);
    std::vector<scenario::OperatorWrite> wrote;
    std::vector<scenario::ConsoleAction> made;
    int lasts = 0;
    LiveFigures at_last;
    RunHooks hooks;
    hooks.pace = [&](TimeUs done) { return done < ended_at; };
    hooks.live = [](LiveRun&) {};
    hooks.last = [&](LiveRun& run) {
      ++lasts;
      at_last = run.figures();
      ASSERT_TRUE(run.operator_write(4, "31"));
      wrote.push_back({at_last.done, 4, "31", false});
      scenario::ConsoleAction storm;
      storm.kind = scenario::ConsoleActionKind::kStorm;
      storm.crest_cm = 12;
      storm.duration_us = 3600 * kS;
      const auto a = run.act(storm);
      ASSERT_TRUE(a);
      made.push_back(*a);
      EXPECT_EQ(run.dash_values().at(4), "31") << "stored at once";
    };
    const RunOutput live = run_reported(sc, hooks);
    EXPECT_EQ(lasts, 1);
    EXPECT_EQ(at_last.stands_at, ended_at);
    EXPECT_EQ(live.ran_us, ended_at);
    EXPECT_NE(live.dash_traffic_log.find("operator V4=31"), std::string::npos);
    EXPECT_NE(live.events_jsonl.find(R"("action":"storm","crest_cm":12.0)"), std::string::npos);

    if (ended_at < sc.duration_us) {
      scenario::ConsoleAction end;
      end.kind = scenario::ConsoleActionKind::kEnd;
      end.at = ended_at;
      made.push_back(end);
    }
    const Scenario again = parse_scenario(scenario::scenario_as_run(sc, wrote, made), "last.toml");
    ASSERT_EQ(again.operator_writes.size(), 1u);
    EXPECT_EQ(again.operator_writes[0].at, ended_at);
    const RunOutput replay = run_reported(again);
    EXPECT_EQ(live.console_log, replay.console_log);
    EXPECT_EQ(live.dash_traffic_log, replay.dash_traffic_log);
    EXPECT_EQ(live.telemetry_csv, replay.telemetry_csv);
    EXPECT_EQ(live.events_jsonl, replay.events_jsonl);
    EXPECT_EQ(live.ran_us, replay.ran_us);
  }
}

}  // namespace
}  // namespace sim::run
