// sampler-sim --realtime against telemetry-server in each of its answer modes: the summary
// counts the device's send by the answer it got, whatever the connection did. The rows run side
// by side, each against a server of its own on a port the system picks; every process is
// bounded in time and killed with the test.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "read_file.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using sim::test::ChildProcess;

namespace {

using sim::test::read_file;

TEST(RealtimeSends, EachSendCountsByItsAnswer) {
  struct Case {
    const char* fault;
    int ok, failed, unanswered;
  };
  const std::vector<Case> cases = {
      {"none", 1, 0, 0},
      {"error", 0, 1, 0},
      {"garbled", 0, 1, 0},
      {"silence", 0, 0, 1},
  };
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("sampler-sim-rt-sends-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  std::vector<std::unique_ptr<ChildProcess>> servers, sims;
  for (const Case& c : cases) {
    servers.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{TELEMETRY_SERVER_EXE, "--tcp-port", "0", "--http-port", "0",
                                 "--udp-port", "0", "--fault", c.fault, "--seconds", "120"}));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    ChildProcess& server = *servers[i];
    ASSERT_TRUE(server.started());
    const auto port = static_cast<uint16_t>(server.number_after("text tcp 127.0.0.1:"));
    ASSERT_NE(port, 0) << cases[i].fault << ": " << server.err();
    // The first send begins about 10 s after power-on; the device waits 5 s for its answer.
    sims.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        SAMPLER_SIM_EXE, "--realtime", "--start", "2026-06-12T10:01:58Z", "--duration", "17s",
        "--quiet", "--telemetry", "127.0.0.1:" + std::to_string(port), "--out",
        (dir / cases[i].fault).string()}));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.fault);
    ASSERT_EQ(sims[i]->wait(std::chrono::seconds(90)), 0) << sims[i]->out() << sims[i]->err();
    const Json rt = Json::parse(read_file(dir / c.fault / "summary.json"))["realtime"];
    ASSERT_TRUE(rt["telemetry"].contains("sends")) << rt.dump();
    EXPECT_EQ(rt["telemetry"]["sends"],
              (Json{{"answered_ok", c.ok}, {"failed", c.failed}, {"unanswered", c.unanswered}}));
    EXPECT_EQ(rt["telemetry"]["failed_connects"], 0) << "every connection was made";
    const std::string text = read_file(dir / c.fault / "summary.txt");
    EXPECT_NE(text.find("    sends: " + std::to_string(c.ok) + " answered OK, " +
                        std::to_string(c.failed) + " failed (an error or garbled answer), " +
                        std::to_string(c.unanswered) + " unanswered\n"),
              std::string::npos)
        << text;
  }
  fs::remove_all(dir);
}

}  // namespace
