// Whole runs with their reports streamed: the files a run writes as it goes hold what the same
// run gives in memory, the event log is in time order with every source in it, and a stopped
// run's listing of the drawn faults names only those that started.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "read_file.h"
#include "sim/record/output_sink.h"
#include "sim/run/simulation.h"
#include "sim/scenario/scenario.h"
#include "sim/session/session.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace sim::run {

using sim::session::run_reported;
namespace {

using sim::test::read_file;

std::vector<Json> events_of(const std::string& jsonl) {
  std::vector<Json> out;
  std::istringstream in(jsonl);
  for (std::string l; std::getline(in, l);) out.push_back(Json::parse(l));
  return out;
}

Json without_wall_clock(const std::string& summary_json) {
  Json j = Json::parse(summary_json);
  j.erase("wall_clock");
  return j;
}

// Forty minutes of sampling every ten, with drawn faults of the services, a restart and a
// pump that stops between samples: every source of events has something to say.
const char* const kBusy = R"(
name = "busy"
duration = "40m"
seed = 5
start = "2026-06-12T08:00:00Z"
[water]
depth_cm = 20.0
[dash.stored]
1 = 50
[[operator]]
at = "1m"
pin = 3
value = 10
[[operator]]
at = "1m"
pin = 4
value = 3
[[restart]]
at = "25m"
[random_faults]
mean_interval = "4m"
span_min = "10s"
span_max = "1m"
kinds = ["dash_drop", "telemetry_error", "dash_outage", "telemetry_outage"]
)";

struct Streamed {
  RunOutput run;
  fs::path folder;
};

// The run with its reports in a folder, stopped after `stop_after` slices when not 0.
Streamed run_to_folder(const Scenario& sc, const std::string& name, int stop_after) {
  Streamed s;
  s.folder = fs::path(::testing::TempDir()) / ("stream-run-" + name);
  fs::remove_all(s.folder);
  fs::create_directories(s.folder);
  RunHooks hooks;
  int slices = 0;
  if (stop_after > 0) hooks.stop = [&] { return ++slices == stop_after ? SIGINT : 0; };
  FolderSink files(s.folder);
  s.run = run_reported(sc, files, hooks);
  files.finish();
  return s;
}

RunOutput run_in_memory(const Scenario& sc, int stop_after) {
  RunHooks hooks;
  int slices = 0;
  if (stop_after > 0) hooks.stop = [&] { return ++slices == stop_after ? SIGINT : 0; };
  return run_reported(sc, hooks);
}

void expect_same_reports(const Streamed& files, const RunOutput& memory) {
  EXPECT_EQ(read_file(files.folder / "console.log"), memory.console_log);
  EXPECT_EQ(read_file(files.folder / "events.jsonl"), memory.events_jsonl);
  EXPECT_EQ(read_file(files.folder / "dash_traffic.log"), memory.dash_traffic_log);
  EXPECT_EQ(read_file(files.folder / "telemetry.csv"), memory.telemetry_csv);
  EXPECT_EQ(read_file(files.folder / "report.html"), memory.report_html);
  EXPECT_EQ(without_wall_clock(read_file(files.folder / "summary.json")),
            without_wall_clock(memory.summary_json));
  EXPECT_EQ(read_file(files.folder / "summary.json"), files.run.summary_json);
  EXPECT_EQ(read_file(files.folder / "summary.txt"), files.run.summary_text);
}

TEST(StreamedRun, FilesHoldWhatTheRunGivesInMemoryWithEveryEventInTimeOrder) {
  const Scenario sc = parse_scenario(kBusy, "busy.toml");
  const Streamed files = run_to_folder(sc, "whole", 0);
  const RunOutput memory = run_in_memory(sc, 0);
  ASSERT_EQ(files.run.exit_code, memory.exit_code);
  expect_same_reports(files, memory);

  const std::vector<Json> events = events_of(memory.events_jsonl);
  std::set<std::string> kinds;
  uint64_t last = 0;
  for (const Json& e : events) {
    const uint64_t t = e["t_us"];
    EXPECT_LE(last, t) << e.dump();
    last = t;
    kinds.insert(e["type"].get<std::string>() +
                 (e.contains("peer") ? "/" + e["peer"].get<std::string>() : ""));
  }
  for (const char* k : {"run_start", "random_faults", "console", "state", "fault", "restart",
                        "pump_run", "pins", "peer/dash", "peer/telemetry", "run_end"}) {
    EXPECT_TRUE(kinds.count(k)) << k;
  }
  // Every console line is in the log once, in the console's order.
  size_t console_events = 0;
  for (const Json& e : events) console_events += e["type"] == "console";
  size_t console_lines = 0;
  for (char c : memory.console_log) console_lines += c == '\n';
  EXPECT_EQ(console_events, console_lines);
}

// The listing of the drawn faults is written early with every fault the draw holds for the
// run; a run stopped midway lists only those that started, in the folder as in memory.
TEST(StreamedRun, AStoppedRunListsOnlyTheDrawnFaultsThatStarted) {
  const Scenario sc = parse_scenario(kBusy, "busy.toml");
  const int stop_after = 15 * 60;  // slices: a quarter of an hour
  const Streamed files = run_to_folder(sc, "stopped", stop_after);
  const RunOutput memory = run_in_memory(sc, stop_after);
  ASSERT_EQ(files.run.interrupted_by, SIGINT);
  expect_same_reports(files, memory);

  const std::vector<Json> events = events_of(memory.events_jsonl);
  Json listing;
  std::vector<std::string> started;
  for (const Json& e : events) {
    if (e["type"] == "random_faults") listing = e["faults"];
    if (e["type"] == "fault" && e["origin"] == "random" && e["phase"] != "end") {
      started.push_back(e["kind"]);
    }
  }
  ASSERT_FALSE(started.empty()) << "no drawn fault began within the quarter of an hour";
  ASSERT_EQ(listing.size(), started.size()) << listing.dump();
  for (size_t i = 0; i < started.size(); ++i) EXPECT_EQ(listing[i]["kind"], started[i]) << i;

  // The whole run lists more of them: the stopped one's listing was cut to those that began.
  const std::vector<Json> whole = events_of(run_in_memory(sc, 0).events_jsonl);
  for (const Json& e : whole) {
    if (e["type"] == "random_faults") {
      EXPECT_GT(e["faults"].size(), listing.size());
    }
  }
}

}  // namespace
}  // namespace sim::run
