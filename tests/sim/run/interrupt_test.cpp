// A run stopped before its end: in process through the run loop's stop hook, and sampler-sim
// stopped by SIGINT or SIGTERM. What a stopped run leaves: the reports so far in DIR.partial,
// saying where it stopped, and the earlier run in DIR as it was. Also the last check before a
// whole run takes DIR's place.
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "read_file.h"
#include "sim/run/simulation.h"
#include "sim/scenario/scenario.h"
#include "sim/session/session.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using sim::test::ChildProcess;

namespace sim::run {

using sim::session::run_reported;
namespace {

constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kEndLimit = std::chrono::seconds(120);

using sim::test::read_file;

Json last_event(const std::string& events_jsonl) {
  const size_t start = events_jsonl.rfind('\n', events_jsonl.size() - 2);
  return Json::parse(events_jsonl.substr(start == std::string::npos ? 0 : start + 1));
}

std::string without_speed(const std::string& summary_text) {
  return summary_text.substr(0, summary_text.rfind("speed: "));
}

// Stopped after its fifth slice: the reports end at 5 s and say so, the timed check due by
// then is made, the later one and the end's are not, and two such runs give the same bytes.
TEST(StoppedRun, ReportsTheRunSoFarAndNoChecksItDidNotReach) {
  const Scenario sc = parse_scenario(R"(
duration = "1m"
[[expect.at]]
at = "2s"
samples = 0
[[expect.at]]
at = "30s"
samples = 5
[expect]
samples = 7
)",
                                     "stop.toml");
  auto stopped_run = [&sc] {
    int slices = 0;
    RunHooks hooks;
    hooks.stop = [&slices] { return ++slices == 5 ? SIGTERM : 0; };
    return run_reported(sc, hooks);
  };
  const RunOutput a = stopped_run();
  EXPECT_EQ(a.interrupted_by, SIGTERM);
  EXPECT_EQ(a.exit_code, 128 + SIGTERM);
  EXPECT_EQ(a.ran_us, 5000000u);

  const Json s = Json::parse(a.summary_json);
  EXPECT_EQ(s["interrupted"],
            (Json{{"signal", "SIGTERM"}, {"at_us", 5000000}, {"at", "00:00:05.000"}}));
  EXPECT_EQ(s["ran_us"], 5000000);
  EXPECT_EQ(s["exit_code"], 143);
  ASSERT_EQ(s["expectations"].size(), 1u) << s["expectations"].dump();
  EXPECT_TRUE(s["expectations"][0]["ok"]);
  EXPECT_NE(a.summary_text.find("  interrupted  at 00:00:05.000 of virtual time by SIGTERM, "
                                "before the end at 00:01:00.000"),
            std::string::npos)
      << a.summary_text;
  EXPECT_NE(a.summary_text.find("  result       INTERRUPTED (exit 143)"), std::string::npos)
      << a.summary_text;
  const Json end = last_event(a.events_jsonl);
  EXPECT_EQ(end["type"], "run_end");
  EXPECT_EQ(end["interrupted"], "SIGTERM");
  EXPECT_EQ(end["exit_code"], 143);
  EXPECT_NE(a.report_html.find("INTERRUPTED</span> at 00:00:05.000 by SIGTERM (exit 143)"),
            std::string::npos);

  const RunOutput b = stopped_run();
  EXPECT_EQ(a.console_log, b.console_log);
  EXPECT_EQ(a.events_jsonl, b.events_jsonl);
  EXPECT_EQ(without_speed(a.summary_text), without_speed(b.summary_text));
}

// A stop hook that never stops changes nothing: the run and its reports are those of a run
// without one.
TEST(StoppedRun, AHookThatNeverStopsLeavesTheRunAsItIs) {
  const Scenario sc = parse_scenario("duration = \"20s\"\n[expect]\nsamples = 0\n", "go.toml");
  RunHooks hooks;
  int calls = 0;
  hooks.stop = [&calls] {
    ++calls;
    return 0;
  };
  const RunOutput with = run_reported(sc, hooks);
  const RunOutput without = run_reported(sc);
  EXPECT_EQ(calls, 19) << "asked after every slice but the last";
  EXPECT_EQ(with.interrupted_by, 0);
  EXPECT_EQ(with.exit_code, 0);
  EXPECT_EQ(with.events_jsonl, without.events_jsonl);
  EXPECT_EQ(without_speed(with.summary_text), without_speed(without.summary_text));
  EXPECT_FALSE(Json::parse(with.summary_json).contains("interrupted"));
}

class SamplerSimProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("sampler-sim-p-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A whole run of sampler-sim into `out`; its exit code.
  int whole_run(const fs::path& out, const char* seed) {
    ChildProcess sim(
        {SAMPLER_SIM_EXE, "--duration", "2s", "--seed", seed, "--quiet", "--out", out.string()});
    return sim.wait(kEndLimit);
  }

  fs::path dir_;
};

// SIGINT and SIGTERM stop the run at the next slice: the reports so far go to DIR.partial with
// the place where the run stopped, the earlier run in DIR is left as it was, and the exit code
// is 128 + the signal. The next whole run replaces both.
TEST_F(SamplerSimProcess, ASignalLeavesTheRunSoFarBesideTheEarlierRun) {
  struct Case {
    int sig;
    const char* name;
    int exit_code;
  };
  for (const Case& c : {Case{SIGINT, "SIGINT", 130}, Case{SIGTERM, "SIGTERM", 143}}) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / c.name;
    const fs::path partial = dir_ / (std::string(c.name) + ".partial");
    ASSERT_EQ(whole_run(out, "11"), 0);
    const std::string earlier = read_file(out / "summary.json");

    ChildProcess sim({SAMPLER_SIM_EXE, "--duration", "30d", "--seed", "9", "--out", out.string()});
    ASSERT_TRUE(sim.started());
    // The first console line: the run loop is under way.
    ASSERT_TRUE(sim.wait_for_output("] ", kStartLimit)) << sim.out() << sim.err();
    sim.send(c.sig);
    ASSERT_EQ(sim.wait(kEndLimit), c.exit_code) << sim.err();

    EXPECT_EQ(read_file(out / "summary.json"), earlier);
    EXPECT_NE(sim.err().find("sampler-sim: interrupted at "), std::string::npos) << sim.err();
    EXPECT_NE(sim.err().find("the reports so far are in " + partial.string()), std::string::npos)
        << sim.err();
    for (const char* f : {"console.log", "events.jsonl", "summary.json", "summary.txt",
                          "report.html", "dash_traffic.log", "telemetry.csv", ".sampler-sim-run"}) {
      EXPECT_TRUE(fs::is_regular_file(partial / f)) << f;
    }
    const Json s = Json::parse(read_file(partial / "summary.json"));
    EXPECT_EQ(s["seed"], 9);
    EXPECT_EQ(s["exit_code"], c.exit_code);
    EXPECT_EQ(s["interrupted"]["signal"], c.name);
    const uint64_t ran = s["ran_us"];
    EXPECT_EQ(s["interrupted"]["at_us"], ran);
    EXPECT_GT(ran, 0u);
    EXPECT_LT(ran, 30ull * 86400 * 1000000);
    const std::string text = read_file(partial / "summary.txt");
    EXPECT_NE(text.find("  interrupted  at " + s["interrupted"]["at"].get<std::string>() +
                        " of virtual time by " + c.name),
              std::string::npos)
        << text;
    EXPECT_EQ(sim.out().substr(sim.out().size() - text.size()), text)
        << "stdout ends with the same summary";
    EXPECT_EQ(last_event(read_file(partial / "events.jsonl"))["interrupted"], c.name);

    ASSERT_EQ(whole_run(out, "12"), 0);
    EXPECT_EQ(Json::parse(read_file(out / "summary.json"))["seed"], 12);
    EXPECT_FALSE(fs::exists(partial));
  }
}

// The logs are written into DIR.partial as the run goes: two hours into a long run the event
// log is there, in time order, and what it held then is the start of what the stopped run
// leaves.
TEST_F(SamplerSimProcess, TheLogsGrowInTheWorkFolderAsTheRunGoes) {
  const fs::path out = dir_ / "long";
  const fs::path partial = dir_ / "long.partial";
  ChildProcess sim({SAMPLER_SIM_EXE, "--duration", "30d", "--seed", "9", "--out", out.string()});
  ASSERT_TRUE(sim.started());
  ASSERT_TRUE(sim.wait_for_output("[02:", kEndLimit)) << sim.err();
  const std::string early = read_file(partial / "events.jsonl");
  const std::string early_console = read_file(partial / "console.log");
  sim.send(SIGTERM);
  ASSERT_EQ(sim.wait(kEndLimit), 128 + SIGTERM) << sim.err();

  ASSERT_FALSE(early.empty()) << "nothing written in two hours of the run";
  EXPECT_FALSE(early_console.empty());
  const std::string whole = read_file(partial / "events.jsonl");
  EXPECT_EQ(whole.compare(0, early.size(), early), 0) << "written lines stay as written";
  EXPECT_EQ(read_file(partial / "console.log").compare(0, early_console.size(), early_console), 0);
  std::istringstream lines(whole);
  uint64_t last = 0;
  size_t n = 0;
  for (std::string l; std::getline(lines, l); ++n) {
    const uint64_t t = Json::parse(l)["t_us"];
    ASSERT_LE(last, t) << "line " << n + 1;
    last = t;
  }
  EXPECT_GT(n, 1000u);
  EXPECT_EQ(last_event(whole)["interrupted"], "SIGTERM");
  EXPECT_FALSE(fs::exists(out));
}

// DIR is looked at again when the run is whole: a file put into it meanwhile keeps it from
// being replaced, and the new run stays in DIR.partial.
TEST_F(SamplerSimProcess, AFolderChangedDuringTheRunIsNotReplaced) {
  const fs::path out = dir_ / "run";
  ASSERT_EQ(whole_run(out, "11"), 0);
  const std::string earlier = read_file(out / "summary.json");
  ChildProcess sim({SAMPLER_SIM_EXE, "--duration", "1h", "--seed", "9", "--out", out.string()});
  ASSERT_TRUE(sim.started());
  ASSERT_TRUE(sim.wait_for_output("] ", kStartLimit)) << sim.out() << sim.err();
  std::ofstream(out / "remarks.txt") << "pump was noisy";
  ASSERT_EQ(sim.wait(kEndLimit), 1) << sim.err();
  EXPECT_NE(sim.err().find(out.string() +
                           ": holds remarks.txt, which sampler-sim did not write; it was not "
                           "replaced: the run is in " +
                           out.string() + ".partial"),
            std::string::npos)
      << sim.err();
  EXPECT_EQ(read_file(out / "summary.json"), earlier);
  EXPECT_EQ(read_file(out / "remarks.txt"), "pump was noisy");
  const Json s = Json::parse(read_file(dir_ / "run.partial" / "summary.json"));
  EXPECT_EQ(s["seed"], 9);
  EXPECT_EQ(s["ran_us"], 3600ull * 1000000);
}

}  // namespace
}  // namespace sim::run
