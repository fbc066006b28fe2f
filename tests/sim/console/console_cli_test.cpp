// sampler-sim --console as the operator meets it: started paused, driven over loopback through
// its web server (pin writes, sample now, speed), and its run written as any other.
#include <httplib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "child_process.h"
#include "read_file.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using sim::test::ChildProcess;

namespace {

using sim::test::read_file;
using sim::test::TempDir;

// The port of the address the console prints on standard output; 0 when none came.
int console_port(ChildProcess& sim) {
  const std::string marker = "console: http://127.0.0.1:";
  if (!sim.wait_for_output("/\n", std::chrono::seconds(60))) return 0;
  const size_t at = sim.out().find(marker);
  return at == std::string::npos ? 0 : std::stoi(sim.out().substr(at + marker.size()));
}

TEST(ConsoleCommand, APausedRunWaitsForTheOperatorAndRunsWhatTheyAsk) {
  const TempDir dir("console-cli");
  const fs::path scenario = dir / "quiet_day.toml";
  std::ofstream(scenario) << "name = \"quiet_day\"\nduration = \"2m\"\nseed = 5\n";
  ChildProcess sim({SAMPLER_SIM_EXE, "--scenario", scenario.string(), "--out",
                    (dir / "out").string(), "--quiet", "--console", "--speed", "pause"});
  const int port = console_port(sim);
  ASSERT_GT(port, 0) << sim.out() << sim.err();
  httplib::Client page("127.0.0.1", port);
  page.set_read_timeout(std::chrono::seconds(30));

  // Paused from the start: virtual time stands still, however often the page looks.
  const auto state = [&page] {
    const auto res = page.Get("/state");
    return res ? Json::parse(res->body) : Json();
  };
  const Json first = state();
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["run"]["speed"], "pause");
  EXPECT_EQ(first["run"]["scenario"], "quiet_day");
  EXPECT_LT(first["run"]["t_us"].get<uint64_t>(), 1000000u);
  for (int look = 0; look < 3; ++look) EXPECT_EQ(state()["run"]["t_us"], first["run"]["t_us"]);

  // Run until the device is logged in and idle, then pause to write: a write while it is
  // offline would reach it only by the start-up sync of V1.
  ASSERT_EQ(page.Post("/speed", R"({"speed": "20"})", "application/json")->status, 200);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Json now;
  do {
    now = state();
  } while (!(now["device"]["online"] == 1 && now["device"]["state"] == "Idle" &&
             now["pins"].contains("10")) &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(now["device"]["state"], "Idle") << now.dump();
  ASSERT_EQ(page.Post("/speed", R"({"speed": "pause"})", "application/json")->status, 200);
  EXPECT_EQ(page.Post("/pin", R"({"pin": 1, "value": 250})", "application/json")->status, 200);
  EXPECT_EQ(page.Post("/pin", R"({"pin": 1, "value": -1})", "application/json")->status, 422);
  EXPECT_EQ(page.Post("/sample", "", "application/json")->status, 200);
  EXPECT_EQ(page.Post("/speed", R"({"speed": "fastest"})", "application/json")->status, 200);
  ASSERT_EQ(sim.wait(std::chrono::seconds(120)), 0) << sim.err();

  // The writes went through the Dash server, as a dashboard's would.
  const std::string traffic = read_file(dir / "out" / "dash_traffic.log");
  EXPECT_NE(traffic.find("operator V1=250"), std::string::npos);
  EXPECT_NE(traffic.find("operator V9=1"), std::string::npos);
  EXPECT_EQ(traffic.find("operator V1=-1"), std::string::npos);
  const Json summary = Json::parse(read_file(dir / "out" / "summary.json"));
  EXPECT_EQ(summary["firmware"]["samples"], 1) << summary.dump(2);
  const std::string console = read_file(dir / "out" / "console.log");
  EXPECT_NE(console.find("From Reporting to Idle"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "out" / "report.html"));
}

TEST(ConsoleCommand, TheRunEndsWhenThePageAsksAndItsReportsSaySo) {
  const TempDir dir("console-cli");
  ChildProcess sim({SAMPLER_SIM_EXE, "--duration", "7d", "--out", (dir / "out").string(), "--quiet",
                    "--console", "--speed", "1"});
  const int port = console_port(sim);
  ASSERT_GT(port, 0) << sim.out() << sim.err();
  httplib::Client page("127.0.0.1", port);
  EXPECT_EQ(page.Post("/end", "", "application/json")->status, 200);
  ASSERT_EQ(sim.wait(std::chrono::seconds(60)), 0) << sim.err();
  const std::string events = read_file(dir / "out" / "events.jsonl");
  const Json end = Json::parse(events.substr(events.rfind('\n', events.size() - 2) + 1));
  EXPECT_EQ(end["type"], "run_end");
  EXPECT_EQ(end["ended"], "on request");
}

TEST(ConsoleCommand, RefusesAnotherAddressWithoutATokenAndSpeedsItDoesNotKnow) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--console", "--bind", "0.0.0.0"},
        std::vector<std::string>{"--console", "--speed", "warp"},
        std::vector<std::string>{"--port", "8080"},
        std::vector<std::string>{"--console", "--realtime"}}) {
    std::vector<std::string> argv{SAMPLER_SIM_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess sim(argv);
    EXPECT_EQ(sim.wait(std::chrono::seconds(30)), 2) << args.back() << ": " << sim.err();
    EXPECT_EQ(sim.out().find("console: http"), std::string::npos) << args.back();
  }
}

}  // namespace
