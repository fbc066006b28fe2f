// sampler-sim --realtime over loopback: the test starts dash-server and telemetry-server on
// ports the system picks, runs sampler-sim against them and reads what each server logged.
// Every process is bounded in time and killed with the test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A child process: standard output into a file, standard error through a pipe the test reads.
// It dies with the test process, and the destructor kills it if it still runs.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& stdout_file) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err[2];
    if (out < 0 || pipe2(err, O_CLOEXEC) != 0) {
      if (out >= 0) close(out);
      return;
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      dup2(out, STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out);
    close(err[1]);
    if (pid_ > 0) {
      err_fd_ = err[0];
    } else {
      close(err[0]);
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) close(err_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& err_text() const { return err_; }

  // Reads standard error until a line holds `marker`; that line, or "" after `limit`.
  std::string line_with(const std::string& marker, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      for (size_t start = 0, end; (end = err_.find('\n', start)) != std::string::npos;
           start = end + 1) {
        const std::string line = err_.substr(start, end - start);
        if (line.find(marker) != std::string::npos) return line;
      }
      if (read_some(deadline) != Read::kMore) return "";
    }
  }

  // Asks the process to stop (SIGTERM) and waits for it as wait() does.
  int stop(std::chrono::milliseconds limit) {
    if (pid_ > 0 && !reaped_) kill(pid_, SIGTERM);
    return wait(limit);
  }

  // Waits for the process to end within `limit`: its exit code, or -1 when it had to be killed.
  // Standard error reaches its end when the process exits.
  int wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    const auto deadline = Clock::now() + limit;
    Read r;
    while ((r = read_some(deadline)) == Read::kMore) {
    }
    if (r == Read::kTimeUp) kill(pid_, SIGKILL);
    int status = 0;
    reaped_ = waitpid(pid_, &status, 0) == pid_;
    return r == Read::kEnd && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  enum class Read { kMore, kEnd, kTimeUp };
  // Reads what standard error has: more text, its end (the process exited), or the deadline.
  Read read_some(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (err_fd_ < 0) return Read::kEnd;
    pollfd p{err_fd_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return Read::kTimeUp;
    char buf[4096];
    const ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n <= 0) return Read::kEnd;
    err_.append(buf, static_cast<size_t>(n));
    return Read::kMore;
  }

  pid_t pid_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  std::string err_;
};

// The port a server printed after `marker` on its start-up line ("listening on 127.0.0.1:").
uint16_t port_after(const std::string& line, const std::string& marker) {
  const size_t at = line.find(marker);
  return at == std::string::npos
             ? 0
             : static_cast<uint16_t>(std::stoi(line.substr(at + marker.size())));
}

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
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("sampler-sim-rt-" + std::string(GetParam().name));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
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
  std::unique_ptr<Child> dash, telemetry;
  std::string dash_address;
  if (c.real_dash) {
    dash =
        std::make_unique<Child>(std::vector<std::string>{DASH_SERVER_EXE, "--port", "0", "--write",
                                                         "0:1=250", "--seconds", "120"},
                                dir_ / "dash.log");
    const uint16_t port =
        port_after(dash->line_with("listening on", kStartLimit), "listening on 127.0.0.1:");
    ASSERT_NE(port, 0) << dash->err_text();
    dash_address = "127.0.0.1:" + std::to_string(port);
    args.insert(args.end(), {"--dash", dash_address});
    // Would start a sample if it reached the device.
    const fs::path scenario = dir_ / "operator.toml";
    std::ofstream(scenario) << "[[operator]]\nat = \"6s\"\npin = 9\nvalue = 1\n";
    args.insert(args.end(), {"--scenario", scenario.string()});
  }
  if (c.real_telemetry) {
    telemetry =
        std::make_unique<Child>(std::vector<std::string>{TELEMETRY_SERVER_EXE, "--tcp-port", "0",
                                                         "--http-port", "0", "--udp-port", "0"},
                                dir_ / "telemetry.log");
    const uint16_t port =
        port_after(telemetry->line_with("text tcp", kStartLimit), "text tcp 127.0.0.1:");
    ASSERT_NE(port, 0) << telemetry->err_text();
    args.insert(args.end(), {"--telemetry", "127.0.0.1:" + std::to_string(port)});
  }

  Child sim(args, dir_ / "sim.out");
  ASSERT_TRUE(sim.started());
  ASSERT_EQ(sim.wait(std::chrono::seconds(90)), 0) << read_file(dir_ / "sim.out") << sim.err_text();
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
    EXPECT_NE(sim.err_text().find("note: the scenario's 1 operator writes are ignored"),
              std::string::npos)
        << sim.err_text();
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

// A real server's redirect to an address that the command line does not map (here a second
// server on loopback) is followed for real: the device logs in there, the summary counts that
// traffic, and neither server holds anything against the device's protocol.
TEST(RealtimeRedirect, DeviceFollowsARedirectToAnotherRealServer) {
  const fs::path dir = fs::path(::testing::TempDir()) / "sampler-sim-rt-redirect";
  fs::remove_all(dir);
  fs::create_directories(dir);
  constexpr auto kStartLimit = std::chrono::seconds(20);
  Child second({DASH_SERVER_EXE, "--port", "0", "--seconds", "120"}, dir / "second.log");
  const uint16_t second_port =
      port_after(second.line_with("listening on", kStartLimit), "listening on 127.0.0.1:");
  ASSERT_NE(second_port, 0) << second.err_text();
  const std::string redirect = "4:redirect:127.0.0.1:" + std::to_string(second_port);
  Child first({DASH_SERVER_EXE, "--port", "0", "--inject", redirect, "--seconds", "120"},
              dir / "first.log");
  const uint16_t first_port =
      port_after(first.line_with("listening on", kStartLimit), "listening on 127.0.0.1:");
  ASSERT_NE(first_port, 0) << first.err_text();

  Child sim({SAMPLER_SIM_EXE, "--realtime", "--start", "2026-06-12T10:00:10Z", "--duration", "10s",
             "--quiet", "--dash", "127.0.0.1:" + std::to_string(first_port), "--out",
             (dir / "out").string()},
            dir / "sim.out");
  ASSERT_TRUE(sim.started());
  ASSERT_EQ(sim.wait(std::chrono::seconds(90)), 0) << read_file(dir / "sim.out") << sim.err_text();
  EXPECT_EQ(first.stop(std::chrono::seconds(10)), 0);
  EXPECT_EQ(second.stop(std::chrono::seconds(10)), 0);

  const std::string first_log = read_file(dir / "first.log");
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
  fs::remove_all(dir);
}

}  // namespace
