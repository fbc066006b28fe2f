// Whole runs with faults, restarts, signal changes and timed checks: what the device and the
// servers do about each, read from the run's event log and summary.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sim/cli/cli.h"
#include "sim/run/simulation.h"
#include "sim/scenario/scenario.h"
#include "sim/session/session.h"

namespace sim::run {

using sim::session::run_reported;
namespace {

using cli::kExitUsage;
using cli::sampler_sim_main;

using Json = nlohmann::json;
constexpr TimeUs kS = 1000000;

struct FaultRun {
  RunOutput out;
  std::vector<Json> events;
  Json summary;

  // The Dash server's log lines that contain `text`, with their times.
  std::vector<TimeUs> dash_log_times(const std::string& text) const {
    std::vector<TimeUs> t;
    for (const Json& e : events) {
      if (e["type"] == "peer" && e["peer"] == "dash" &&
          e["log"].get<std::string>().find(text) != std::string::npos) {
        t.push_back(e["t_us"].get<TimeUs>());
      }
    }
    return t;
  }
  std::vector<Json> of_type(const std::string& type) const {
    std::vector<Json> found;
    for (const Json& e : events) {
      if (e["type"] == type) found.push_back(e);
    }
    return found;
  }
  // Expectation outcomes by their text.
  std::map<std::string, bool> outcomes() const {
    std::map<std::string, bool> m;
    for (const Json& x : summary["expectations"]) m[x["what"]] = x["ok"];
    return m;
  }
};

FaultRun run(const Scenario& sc) {
  FaultRun r;
  r.out = run_reported(sc);
  std::istringstream lines(r.out.events_jsonl);
  for (std::string line; std::getline(lines, line);) r.events.push_back(Json::parse(line));
  r.summary = Json::parse(r.out.summary_json);
  return r;
}

FaultRun run(const std::string& toml) {
  return run(parse_scenario(toml, "test.toml"));
}

// Tables every run shares; they go after the run's own top-level keys and tables.
const char* kBase = R"(
[water]
depth_cm = 25.0
[dash.stored]
1 = 100
)";

TEST(FaultRuns, ADashOutageRefusesConnectionsForItsSpanAndTheDeviceIsBackRightAfter) {
  const FaultRun r = run(std::string(R"(
duration = "12m"
[[fault]]
kind = "dash_outage"
at = "3m"
span = "3m"
[expect]
dash_online = true
dash_logins_accepted = 2
)") + kBase);
  EXPECT_EQ(r.out.exit_code, 0) << r.out.summary_text;
  const auto opens = r.dash_log_times(" open");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_LT(opens[0], 3 * 60 * kS);
  // The device kept trying every few seconds; the first try after the span got through.
  EXPECT_GE(opens[1], 6 * 60 * kS);
  EXPECT_LT(opens[1], 6 * 60 * kS + 6 * kS);
  const auto closed = r.dash_log_times("closed by server");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0], 3 * 60 * kS);
  const auto faults = r.of_type("fault");
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0]["phase"], "start");
  EXPECT_EQ(faults[1]["phase"], "end");
  EXPECT_EQ(faults[1]["t_us"], 6 * 60 * kS);
}

TEST(FaultRuns, ARestartBringsBackOnlyTheVolumeWhileTheServerKeepsTheOperatorsValues) {
  const std::string scenario = std::string(R"(
duration = "8m"
[[operator]]
at = "1m"
pin = 3
value = 10
[[operator]]
at = "1m"
pin = 4
value = 3
[[expect.at]]
at = "4m"
sample_interval_min = 10
threshold = 3
[expect]
ml_to_collect = 100
sample_interval_min = 30
threshold = 5
dash_logins_accepted = 2
)") + kBase;
  const FaultRun restarted = run(scenario + "[[restart]]\nat = \"5m\"\n");
  EXPECT_EQ(restarted.out.exit_code, 0) << restarted.out.summary_text;
  ASSERT_EQ(restarted.of_type("restart").size(), 1u);
  EXPECT_EQ(restarted.of_type("restart")[0]["t_us"], 5 * 60 * kS);
  const Json& pins = restarted.summary["peers"]["dash"]["pins"];
  EXPECT_EQ(pins["V3"], "10");
  EXPECT_EQ(pins["V4"], "3");
  // The old connection ends with the restart; the new run logs in after its settle delay.
  const auto opens = restarted.dash_log_times(" open");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_GT(opens[1], 5 * 60 * kS + 3 * kS);
  EXPECT_LT(opens[1], 5 * 60 * kS + 4 * kS);

  // Without the restart the operator's settings hold, and the same checks fail.
  const FaultRun kept = run(scenario);
  EXPECT_EQ(kept.out.exit_code, 1);
  const auto o = kept.outcomes();
  EXPECT_TRUE(o.at("at 00:04:00.000: sample_interval_min 10"));
  EXPECT_FALSE(o.at("sample_interval_min 30"));
  EXPECT_FALSE(o.at("threshold 5"));
  EXPECT_TRUE(o.at("ml_to_collect 100"));
}

// A prime into a dry intake halts the device; the water comes back at 20 minutes. With a halt
// restart the device OS restarts it that long after the halt, and the sampler samples again.
TEST(FaultRuns, AHaltRestartRestartsTheHaltedDeviceAfterItsDelay) {
  const std::string scenario = R"(
duration = "50m"
[water]
points = [{ at = "0s", depth_cm = 4.0 }, { at = "20m", depth_cm = 4.0 },
          { at = "20m", depth_cm = 30.0 }]
[intake]
line_volume_ml = 30.0
height_cm = 6.0
[dash.stored]
1 = 100
[[operator]]
at = "15s"
pin = 9
value = 1
)";
  const FaultRun restarted = run(scenario + "[device]\nhalt_restart = \"10m\"\n");
  EXPECT_EQ(restarted.out.exit_code, 0) << restarted.out.summary_text;
  const std::vector<Json> restarts = restarted.of_type("restart");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0]["cause"], "halt_restart");
  // The halt: the transition into the error state, then the halt message on the dashboard.
  TimeUs halted = 0;
  for (const Json& e : restarted.of_type("state")) {
    if (e["to"] == "Error") halted = e["t_us"].get<TimeUs>();
  }
  ASSERT_GT(halted, 0u);
  EXPECT_GE(restarts[0]["t_us"].get<TimeUs>(), halted + 10 * 60 * kS);
  EXPECT_LT(restarts[0]["t_us"].get<TimeUs>(), halted + 10 * 60 * kS + kS);
  EXPECT_EQ(restarted.summary["firmware"]["final_state"], "Idle");
  EXPECT_EQ(restarted.summary["firmware"]["samples"], 1) << "the scheduled sample after it";

  for (const char* never : {"", "[device]\nhalt_restart = \"never\"\n"}) {
    SCOPED_TRACE(never);
    const FaultRun halted_for_good = run(scenario + never);
    EXPECT_TRUE(halted_for_good.of_type("restart").empty());
    EXPECT_EQ(halted_for_good.summary["firmware"]["final_state"], "Error");
  }
}

TEST(FaultRuns, ATokenRefusedAfterStartLeavesTheDeviceOfflineWithoutFurtherAttempts) {
  const FaultRun r = run(std::string(R"(
duration = "40m"
[[fault]]
kind = "dash_token_refused"
at = "2m"
[expect]
dash_online = false
dash_logins_refused = 1
samples = 1
)") + kBase);
  EXPECT_EQ(r.out.exit_code, 0) << r.out.summary_text;
  const auto logins = r.dash_log_times("HW_LOGIN");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_GT(logins[1], 2 * 60 * kS);
  // Seen when the telemetry cycle of that minute has ended, then the 5 s pause.
  EXPECT_LT(logins[1], 2 * 60 * kS + 8 * kS);
}

TEST(FaultRuns, ARedirectedDeviceKeepsToItsNewServer) {
  const FaultRun r = run(std::string(R"(
duration = "10m"
[[fault]]
kind = "dash_redirect"
at = "1m"
host = "dash-2.example.net"
[[fault]]
kind = "name_resolution"
at = "4m"
span = "3m"
host = "dash-2.example.net"
[[fault]]
kind = "dash_drop"
at = "4m"
[[expect.at]]
at = "2m"
dash_online = true
dash_logins_accepted = 2
[[expect.at]]
at = "6m"
dash_online = false
[expect]
dash_online = true
dash_logins_accepted = 3
)") + kBase);
  EXPECT_EQ(r.out.exit_code, 0) << r.out.summary_text;
  const auto opens = r.dash_log_times(" open");
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_GE(opens[2], 7 * 60 * kS);
}

TEST(FaultRuns, TheSignalReachesTheTelemetryAsChanged) {
  const FaultRun r = run(std::string(R"(
duration = "5m"
[[signal]]
at = "3m"
strength = 20
quality = 10
)") + kBase);
  ASSERT_EQ(r.out.exit_code, 0) << r.out.summary_text;
  const Json& vars = r.summary["peers"]["telemetry"]["devices"].begin().value();
  EXPECT_NEAR(vars["SigS"]["last"].get<double>(), 20.0, 0.01);
  EXPECT_NEAR(vars["Rssi"]["last"].get<double>(), 10.0, 0.01);
}

TEST(FaultRuns, RandomFaultsAreListedStartedAndEndedTheSameWayForTheSameSeed) {
  const std::string scenario = std::string(R"(
duration = "40m"
seed = 17
[random_faults]
mean_interval = "6m"
span_min = "30s"
span_max = "5m"
kinds = ["dash_outage", "dash_drop", "telemetry_outage", "telemetry_garbled"]
[expect]
invariants_ok = true
)") + kBase;
  const FaultRun a = run(scenario);
  const FaultRun b = run(scenario);
  EXPECT_EQ(a.out.events_jsonl, b.out.events_jsonl);
  const auto listed = a.of_type("random_faults");
  ASSERT_EQ(listed.size(), 1u);
  const Json& drawn = listed[0]["faults"];
  ASSERT_GE(drawn.size(), 2u);
  size_t starts = 0, ends = 0;
  for (const Json& f : a.of_type("fault")) {
    EXPECT_EQ(f["origin"], "random");
    starts += f["phase"] != "end";
    ends += f["phase"] == "end";
  }
  size_t spans = 0;
  for (const Json& f : drawn) spans += f.contains("span");
  EXPECT_EQ(starts, drawn.size());
  // Every span that ends within the run is logged at its end.
  EXPECT_LE(ends, spans);
  EXPECT_GE(ends + 1, spans);
  EXPECT_EQ(a.summary["expectations"][0]["ok"], true);

  const FaultRun other =
      run(std::string(scenario).replace(scenario.find("seed = 17"), 9, "seed = 18"));
  EXPECT_NE(other.of_type("random_faults")[0]["faults"], drawn);
}

TEST(FaultRuns, TimedChecksCarryTheirTimeAndFailWhenTheRunEndsBefore) {
  const FaultRun r = run(std::string(R"(
duration = "2m"
[[expect.at]]
at = "1m"
state = "Priming"
[[expect.at]]
at = "3m"
state = "Idle"
)") + kBase);
  EXPECT_EQ(r.out.exit_code, 1);
  const Json& x = r.summary["expectations"];
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(x[0]["what"], "at 00:01:00.000: state Priming");
  EXPECT_EQ(x[0]["ok"], false);
  EXPECT_EQ(x[0]["detail"], "state is Idle");
  EXPECT_EQ(x[1]["ok"], false);
  EXPECT_NE(x[1]["detail"].get<std::string>().find("the run ended at 00:02:00.000"),
            std::string::npos);
  // The outcome lands in the event log at the time of the check.
  bool logged = false;
  for (const Json& e : r.of_type("expectation")) {
    logged |= e["what"] == "at 00:01:00.000: state Priming" && e["t_us"] == 60 * kS;
  }
  EXPECT_TRUE(logged);
}

// The servers judge what the firmware sends. A device identifier that the text protocol cannot
// carry (a '|' in it) makes every telemetry request malformed: each is a protocol finding, and
// a finding fails the run as a broken invariant does. Nothing else in the run goes wrong.
TEST(FaultRuns, AProtocolFindingOfAServerFailsTheRun) {
  const std::string scenario = std::string(R"(
duration = "3m"
[device]
id = "e00fce68|bad"
[expect]
dash_online = true
)") + kBase;
  const FaultRun r = run(scenario);
  EXPECT_EQ(r.out.exit_code, 1) << r.out.summary_text;
  std::vector<Json> protocol;
  for (const Json& f : r.summary["findings"]) {
    if (f["kind"] == "telemetry_protocol") protocol.push_back(f);
  }
  ASSERT_EQ(protocol.size(), r.summary["findings"].size()) << r.summary["findings"].dump();
  ASSERT_FALSE(protocol.empty());
  EXPECT_NE(protocol[0]["message"].get<std::string>().find("tcp"), std::string::npos);
  EXPECT_NE(r.out.summary_text.find("telemetry_protocol"), std::string::npos) << r.out.summary_text;
  for (const auto& [what, ok] : r.outcomes()) EXPECT_TRUE(ok) << what;

  // The same run with a well-formed identifier holds nothing against the firmware.
  const FaultRun clean = run(std::string(R"(
duration = "3m"
[device]
id = "e00fce68bad"
)") + kBase);
  EXPECT_EQ(clean.out.exit_code, 0) << clean.out.summary_text;
  EXPECT_TRUE(clean.summary["findings"].empty()) << clean.summary["findings"].dump();
}

// A device profile whose every call costs nothing (a profile made in code; a scenario file
// cannot give one): the firmware's first wait for time spins with the clock still. The run
// stops there at once with the finding, rather than never ending.
TEST(LimitRuns, AFirmwareSpinningWithTheClockStillStopsTheRunWithAFinding) {
  Scenario sc = parse_scenario(std::string("duration = \"10m\"\n") + kBase, "test.toml");
  CostModel& c = sc.device.cost;
  c.loop_overhead_us = c.process_us = c.clock_read_us = c.pin_access_us = c.analog_read_us = 0;
  c.net_call_us = c.console_call_us = c.console_char_us = c.signal_query_us = 0;
  sc.expect.samples = 0;
  const FaultRun r = run(sc);
  EXPECT_EQ(r.out.exit_code, 1) << r.out.summary_text;
  const Json& findings = r.summary["findings"];
  ASSERT_EQ(findings.size(), 1u) << findings.dump();
  EXPECT_EQ(findings[0]["kind"], "firmware_stalled");
  EXPECT_EQ(findings[0]["message"],
            "the firmware made more than 1000000 platform calls without virtual time moving; "
            "the run stops here");
  const TimeUs stalled_at = findings[0]["t_us"].get<TimeUs>();
  EXPECT_LT(stalled_at, 60 * kS);
  EXPECT_NE(r.out.summary_text.find("firmware_stalled"), std::string::npos) << r.out.summary_text;
  // The run ended where the firmware stalled; the checks at the end still ran.
  const auto end = r.of_type("run_end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["t_us"], stalled_at);
  EXPECT_EQ(end[0]["exit_code"], 1);
  EXPECT_TRUE(r.outcomes().at("samples 0"));
}

// sampler-sim refuses a scenario that a run could not honour before anything runs: exit code
// 2, the file, line and key, and no hang or memory blow-up.
TEST(LimitRuns, SamplerSimRefusesWhatARunCannotHonourWithExitTwo) {
  const std::string dir = ::testing::TempDir() + "limit-runs-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    const char* text;
    const char* words;  // after "FILE:"
  } cases[] = {
      {"zero_cost.toml", "duration = \"1h\"\n[device.cost]\nclock_read_us = 0\n",
       ":3:17: device.cost.clock_read_us: must be at least 1 microsecond"},
      {"fault_storm.toml", "duration = \"1h\"\n[random_faults]\nmean_interval = \"1ms\"\n",
       ":3:17: random_faults.mean_interval: must be at least 1s"},
      {"long_storm.toml",
       "[water]\ndepth_cm = 4\n[[water.segment]]\nshape = \"storm\"\nduration = \"300000d\"\n"
       "rise = \"299999d23h59m59s999ms999us\"\npeak_cm = 30\n",
       ":5:12: water.segment[0].duration: bad duration \"300000d\" (longer than 36500d"},
      {"many_faults.toml", "duration = \"1d\"\n[random_faults]\nmean_interval = \"1s\"\n",
       ":3:17: random_faults.mean_interval: about 86400 faults would be drawn in 1d, at most 20000 "
       "a run: make mean_interval at least 5s or the run shorter"},
      {"inexact.toml", "duration = \"0.999999999999d\"\n",
       ":1:12: duration: bad duration \"0.999999999999d\" (not a whole number of microseconds)"},
  };
  for (const Case& c : cases) {
    const std::string file = dir + "/" + c.name;
    std::ofstream(file) << c.text;
    std::ostringstream out, err;
    const char* argv[] = {"sampler-sim", "--scenario", file.c_str(), "--quiet"};
    EXPECT_EQ(sampler_sim_main(4, argv, out, err), kExitUsage) << c.name;
    EXPECT_NE(err.str().find("bad scenario: " + file + c.words), std::string::npos)
        << c.name << ": " << err.str();
    EXPECT_EQ(out.str(), "") << c.name;
  }
  // The same for a duration on the command line: refused, not run for 13.9 s.
  std::ostringstream out, err;
  const char* argv[] = {"sampler-sim", "--duration", "0.999999999999d", "--quiet"};
  EXPECT_EQ(sampler_sim_main(4, argv, out, err), kExitUsage) << out.str();
  EXPECT_NE(err.str().find("--duration 0.999999999999d"), std::string::npos) << err.str();
  EXPECT_EQ(out.str(), "");
  // A duration on the command line that would draw too many faults from the file's mean.
  const std::string file = dir + "/hourly_faults.toml";
  std::ofstream(file) << "duration = \"1d\"\n[random_faults]\nmean_interval = \"1h\"\n";
  std::ostringstream out2, err2;
  const char* argv2[] = {"sampler-sim", "--scenario", file.c_str(),
                         "--duration",  "36500d",     "--quiet"};
  EXPECT_EQ(sampler_sim_main(6, argv2, out2, err2), kExitUsage) << out2.str();
  EXPECT_NE(err2.str().find("--duration 36500d: [random_faults]: about 876000 faults would be "
                            "drawn in 36500d, at most 20000 a run: make mean_interval at least "
                            "1d19h48m or the run shorter"),
            std::string::npos)
      << err2.str();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sim::run
