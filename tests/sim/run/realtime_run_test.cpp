// sampler-sim --realtime over loopback: the test starts dash-server and telemetry-server on
// ports the system picks, runs sampler-sim against them and reads what each server logged.
// Every process is bounded in time and killed with the test.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "read_file.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

using sim::test::ChildOptions;
using sim::test::ChildProcess;

using sim::test::read_file;
using sim::test::TempDir;

// A log line without its leading time and with frame ids as "#", so that a pattern needs
// neither: "3.281 dev>srv HW_LOGIN id=1 token ok" -> "dev>srv HW_LOGIN id=# token ok".
std::string normalised(const std::string& line) {
  const size_t space = line.find(' ');
  std::string out = space == std::string::npos ? line : line.substr(space + 1);
  for (size_t at = out.find("id="); at != std::string::npos; at = out.find("id=", at + 3)) {
    size_t end = at + 3;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    if (end > at + 3) out.replace(at + 3, end - at - 3, "#");
  }
  return out;
}

// Whole-text match where '*' stands for any text.
bool glob(const char* p, const char* s) {
  if (*p == '\0') return *s == '\0';
  if (*p == '*') return glob(p + 1, s) || (*s != '\0' && glob(p, s + 1));
  return *p == *s && glob(p + 1, s + 1);
}

// Each pattern matches a later line of `log` than the one before; the first that does not.
std::string first_missing(const std::string& log, const std::vector<std::string>& patterns) {
  std::istringstream in(log);
  std::string line;
  for (const std::string& p : patterns) {
    bool found = false;
    while (!found && std::getline(in, line)) found = glob(p.c_str(), normalised(line).c_str());
    if (!found) return p;
  }
  return "";
}

// Which services a run reaches on real servers; the others are its in-process peers.
struct RealtimeCase {
  const char* name;
  bool real_dash;
  bool real_telemetry;
};
void PrintTo(const RealtimeCase& c, std::ostream* os) {
  *os << c.name;
}

class RealtimeRun : public ::testing::TestWithParam<RealtimeCase> {
 protected:
  const TempDir tmp_{"sampler-sim-rt-" + std::string(GetParam().name)};
  const fs::path& dir_ = tmp_.path();
};

// The Dash server holds V1 = 250 from its start, as a dashboard keeps the operator's volume;
// the device's start-up sync must bring it back and the device must echo it. The Telemetry
// cycle of the even minute that begins 2 s after power-on must deliver its three dots. The
// scenario's operator write cannot reach a real Dash server and must be left out with a note.
TEST_P(RealtimeRun, DeviceLogsInEchoesTheStoredVolumeAndDeliversTelemetry) {
  const RealtimeCase& c = GetParam();
  constexpr auto kStartLimit = std::chrono::seconds(20);
  std::vector<std::string> args = {
      SAMPLER_SIM_EXE, "--realtime", "--start", "2026-06-12T10:01:58Z", "--duration",
      "12s",           "--quiet",    "--out",   (dir_ / "out").string()};
  std::unique_ptr<ChildProcess> dash, telemetry;
  std::string dash_address;
  if (c.real_dash) {
    dash = std::make_unique<ChildProcess>(
        std::vector<std::string>{DASH_SERVER_EXE, "--port", "0", "--write", "0:1=250", "--seconds",
                                 "120"},
        ChildOptions{dir_ / "dash.log"});
    const uint16_t port =
        static_cast<uint16_t>(dash->number_after("listening on 127.0.0.1:", kStartLimit));
    ASSERT_NE(port, 0) << dash->err();
    dash_address = "127.0.0.1:" + std::to_string(port);
    args.insert(args.end(), {"--dash", dash_address});
    // Would start a sample if it reached the device.
    const fs::path scenario = dir_ / "operator.toml";
    std::ofstream(scenario) << "[[operator]]\nat = \"6s\"\npin = 9\nvalue = 1\n";
    args.insert(args.end(), {"--scenario", scenario.string()});
  }
  if (c.real_telemetry) {
    telemetry = std::make_unique<ChildProcess>(
        std::vector<std::string>{TELEMETRY_SERVER_EXE, "--tcp-port", "0", "--http-port", "0",
                                 "--udp-port", "0"},
        ChildOptions{dir_ / "telemetry.log"});
    const uint16_t port =
        static_cast<uint16_t>(telemetry->number_after("text tcp 127.0.0.1:", kStartLimit));
    ASSERT_NE(port, 0) << telemetry->err();
    args.insert(args.end(), {"--telemetry", "127.0.0.1:" + std::to_string(port)});
  }

  ChildProcess sim(args, ChildOptions{dir_ / "sim.out"});
  ASSERT_TRUE(sim.started());
  ASSERT_EQ(sim.wait(std::chrono::seconds(90)), 0) << read_file(dir_ / "sim.out") << sim.err();
  // The servers have flushed every line they logged; they end with the test.
  const Json summary = Json::parse(read_file(dir_ / "out" / "summary.json"));
  const std::string summary_text = read_file(dir_ / "out" / "summary.txt");
  const Json& rt = summary["realtime"];

  // The reports say the run followed the wall clock.
  EXPECT_NE(summary_text.find("mode         real time"), std::string::npos) << summary_text;
  EXPECT_TRUE(rt.contains("note"));
  EXPECT_NE(read_file(dir_ / "out" / "events.jsonl").find("\"realtime\":{"), std::string::npos);

  if (c.real_dash) {
    const std::string log = read_file(dir_ / "dash.log");
    EXPECT_EQ(
        first_missing(log, {"operator V1=250", "dev>srv HW_LOGIN id=# token ok",
                            "srv>dev RESPONSE id=# status=200", "dev>srv HARDWARE_SYNC id=# vr|1",
                            "srv>dev HARDWARE id=# vw|1|250", "dev>srv HARDWARE id=# vw|12|250",
                            "dev>srv HARDWARE id=# vw|2|250"}),
        "")
        << log;
    EXPECT_EQ(summary["firmware"]["ml_to_collect"], 250);
    EXPECT_EQ(rt["dash"]["server"], dash_address);
    EXPECT_EQ(rt["dash"]["connects"], 1);
    EXPECT_EQ(rt["dash"]["failed_connects"], 0);
    EXPECT_GT(rt["dash"]["bytes_received"].get<int>(), 0);
    EXPECT_FALSE(summary["peers"].contains("dash"));
    // The scenario's write of V9 was left out, with a note, and started no cycle.
    EXPECT_NE(sim.err().find("note: the scenario's 1 operator writes are ignored"),
              std::string::npos)
        << sim.err();
    EXPECT_EQ(read_file(dir_ / "out" / "console.log").find("Priming"), std::string::npos);
  } else {
    EXPECT_EQ(rt["dash"], "in-process");
    EXPECT_EQ(summary["peers"]["dash"]["logins_accepted"], 1);
  }

  if (c.real_telemetry) {
    const std::string log = read_file(dir_ / "telemetry.log");
    EXPECT_EQ(first_missing(log, {"tcp POST * 3 dots -> OK"}), "") << log;
    EXPECT_EQ(rt["telemetry"]["connects"], 1);
    EXPECT_GT(rt["telemetry"]["bytes_sent"].get<int>(), 0);
    EXPECT_FALSE(summary["peers"].contains("telemetry"));
  } else {
    EXPECT_EQ(rt["telemetry"], "in-process");
    EXPECT_EQ(summary["peers"]["telemetry"]["points"], 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, RealtimeRun,
                         ::testing::Values(RealtimeCase{"Dash", true, false},
                                           RealtimeCase{"Telemetry", false, true},
                                           RealtimeCase{"Both", true, true}),
                         [](const ::testing::TestParamInfo<RealtimeCase>& param) {
                           return std::string(param.param.name);
                         });

// Against a real Dash server the analysis knows the operator's settings from what the device
// read: the volume the server restores at login and a "sample now" written later make the cycle
// the operator's request for 250 mL, as in a virtual run with the in-process server.
TEST(RealtimeAnalysis, SeesTheWritesTheDeviceReadFromTheRealServer) {
  const TempDir tmp("sampler-sim-rt-analysis");
  const fs::path& dir = tmp.path();
  ChildProcess dash({DASH_SERVER_EXE, "--port", "0", "--write", "0:1=250", "--write", "14:9=1",
                     "--seconds", "120"},
                    ChildOptions{dir / "dash.log"});
  const uint16_t port =
      static_cast<uint16_t>(dash.number_after("listening on 127.0.0.1:", std::chrono::seconds(20)));
  ASSERT_NE(port, 0) << dash.err();
  ChildProcess sim({SAMPLER_SIM_EXE, "--realtime", "--duration", "22s", "--quiet", "--out",
                    (dir / "out").string(), "--dash", "127.0.0.1:" + std::to_string(port)},
                   ChildOptions{dir / "sim.out"});
  ASSERT_EQ(sim.wait(std::chrono::seconds(90)), 0) << read_file(dir / "sim.out") << sim.err();
  const Json summary = Json::parse(read_file(dir / "out" / "summary.json"));
  const Json& cycles = summary["analysis"]["cycles"];
  ASSERT_EQ(cycles.size(), 2u) << cycles;  // the start-up purge, then the operator's
  EXPECT_EQ(cycles[1]["trigger"], "operator request");
  EXPECT_EQ(cycles[1]["volume_setting_ml"], 250);
  const std::string events = read_file(dir / "out" / "events.jsonl");
  EXPECT_NE(events.find(R"("peer":"dash","log":"srv>dev HARDWARE id=)"), std::string::npos);
  EXPECT_NE(read_file(dir / "out" / "summary.txt")
                .find("the analysis sees the real servers only through the device"),
            std::string::npos);
}

// A loopback port nothing listens on: taken from the system, then let go.
uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// A wrong --dash port: the device waits in setup, and the run says so while it waits (after
// 30 s) and at its end, which fails the run rather than call it a clean result.
TEST(RealtimeWait, ADeviceThatNeverLogsInIsSaidWhileItWaits) {
  const TempDir tmp("sampler-sim-rt-wait");
  const fs::path& dir = tmp.path();
  const uint16_t port = closed_port();
  ASSERT_NE(port, 0);
  const std::string at = "127.0.0.1:" + std::to_string(port);
  ChildProcess sim({SAMPLER_SIM_EXE, "--realtime", "--duration", "32s", "--quiet", "--out",
                    (dir / "out").string(), "--dash", at},
                   ChildOptions{dir / "sim.out"});
  EXPECT_EQ(sim.wait(std::chrono::seconds(120)), 1) << sim.err();
  EXPECT_NE(sim.err().find("sampler-sim: note: not logged in to the Dash server at " + at +
                           " after 30s: "),
            std::string::npos)
      << sim.err();
  const std::string summary = read_file(dir / "out" / "summary.txt");
  EXPECT_NE(summary.find("never logged in to the Dash server at " + at), std::string::npos)
      << summary;
  EXPECT_NE(summary.find("result       FAILED (exit 1)"), std::string::npos) << summary;
}

// A real server's redirect to an address that the command line does not map (here a second
// server on loopback) is followed for real: the device logs in there, the summary counts that
// traffic, and neither server holds anything against the device's protocol. The redirect goes
// once the first server logged the device's login, whenever that came (one at a set second of
// the server's missed a device that started late on a loaded machine).
TEST(RealtimeRedirect, DeviceFollowsARedirectToAnotherRealServer) {
  const TempDir tmp("sampler-sim-rt-redirect");
  const fs::path& dir = tmp.path();
  constexpr auto kStartLimit = std::chrono::seconds(20);
  ChildProcess second({DASH_SERVER_EXE, "--port", "0", "--seconds", "120"},
                      ChildOptions{dir / "second.log"});
  const uint16_t second_port =
      static_cast<uint16_t>(second.number_after("listening on 127.0.0.1:", kStartLimit));
  ASSERT_NE(second_port, 0) << second.err();
  ChildOptions commands;
  commands.stdin_pipe = true;  // its frame log on a pipe, which the few lines of this run fit
  ChildProcess first({DASH_SERVER_EXE, "--port", "0", "--seconds", "120"}, commands);
  const uint16_t first_port =
      static_cast<uint16_t>(first.number_after("listening on 127.0.0.1:", kStartLimit));
  ASSERT_NE(first_port, 0) << first.err();

  ChildProcess sim({SAMPLER_SIM_EXE, "--realtime", "--start", "2026-06-12T10:00:10Z", "--duration",
                    "10s", "--quiet", "--dash", "127.0.0.1:" + std::to_string(first_port), "--out",
                    (dir / "out").string()},
                   ChildOptions{dir / "sim.out"});
  ASSERT_TRUE(sim.started());
  ASSERT_TRUE(first.wait_for_output("dev>srv HW_LOGIN", std::chrono::seconds(60)))
      << first.out() << read_file(dir / "sim.out") << sim.err();
  ASSERT_TRUE(first.write_input("inject redirect:127.0.0.1:" + std::to_string(second_port) + "\n"));
  ASSERT_EQ(sim.wait(std::chrono::seconds(90)), 0) << read_file(dir / "sim.out") << sim.err();
  EXPECT_EQ(first.stop(std::chrono::seconds(10)), 0);
  EXPECT_EQ(second.stop(std::chrono::seconds(10)), 0);

  const std::string& first_log = first.out();
  const std::string second_log = read_file(dir / "second.log");
  EXPECT_EQ(first_missing(first_log, {"dev>srv HW_LOGIN id=# token ok", "srv>dev REDIRECT id=# *",
                                      "conn#1 closed by device"}),
            "")
      << first_log;
  EXPECT_EQ(
      first_missing(second_log, {"dev>srv HW_LOGIN id=# token ok",
                                 "srv>dev RESPONSE id=# status=200", "dev>srv INTERNAL id=# *"}),
      "")
      << second_log;

  // Each server closes its log with the count of what it held against the device.
  EXPECT_NE(first_log.find("\nfindings: 0\n"), std::string::npos) << first_log;
  EXPECT_NE(second_log.find("\nfindings: 0\n"), std::string::npos) << second_log;

  const Json summary = Json::parse(read_file(dir / "out" / "summary.json"));
  const Json& others = summary["realtime"]["others"];
  ASSERT_EQ(others.size(), 1u) << summary["realtime"].dump();
  EXPECT_EQ(others[0]["server"], "127.0.0.1:" + std::to_string(second_port));
  EXPECT_EQ(others[0]["connects"], 1);
  EXPECT_GT(others[0]["bytes_received"].get<int>(), 0);
  EXPECT_NE(read_file(dir / "out" / "summary.txt")
                .find("other        real server 127.0.0.1:" + std::to_string(second_port)),
            std::string::npos);
}

}  // namespace
