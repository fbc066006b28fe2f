// dash-server as a process on loopback, started by the test with few descriptors allowed: it
// fits its connection limit to them, closes what comes over it at once, keeps serving the
// connections it holds, and gives every descriptor back when the clients go. The test bounds
// every wait and stops the server by its pid.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "read_file.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using sim::test::ChildOptions;
using sim::test::ChildProcess;
using sim::test::TempDir;

constexpr char kToken[] = "0123456789abcdef0123456789ABCDEF";

using sim::test::read_file;

std::string frame(uint8_t type, uint16_t id, const std::string& body) {
  std::string out;
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(id >> 8));
  out.push_back(static_cast<char>(id & 0xFF));
  out.push_back(static_cast<char>(body.size() >> 8));
  out.push_back(static_cast<char>(body.size() & 0xFF));
  return out + body;
}

std::string answer(uint16_t id, uint16_t status) {
  std::string out = frame(0, id, "");
  out[3] = static_cast<char>(status >> 8);
  out[4] = static_cast<char>(status & 0xFF);
  return out;
}

// Waits up to 10 s (in steps) for `done`.
bool wait_for(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    usleep(20000);
  }
  return true;
}

// A loopback client whose reads give up after 3 s.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{3, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return connected_; }
  // The server closed the connection: end of stream or reset, within `ms`.
  bool closed_within(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char c = 0;
    return recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
  }
  bool put(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The next whole frame the server sends, header included; "" when none came within 3 s.
  std::string next_frame() {
    std::string head = take(5);
    if (head.size() < 5 || head[0] == 0) return head;  // a response has no body
    const size_t length = (static_cast<uint8_t>(head[3]) << 8) | static_cast<uint8_t>(head[4]);
    return head + take(length);
  }
  // Logs in and pings: true when both are answered with 200.
  bool served() {
    return ask(frame(29, 1, kToken)) == answer(1, 200) && ask(frame(6, 2, "")) == answer(2, 200);
  }

 private:
  std::string ask(const std::string& bytes) {
    if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      return "";
    std::string got;
    char buf[5];
    while (got.size() < 5) {
      const ssize_t n = recv(fd_, buf, 5 - got.size(), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  std::string take(size_t n) {
    std::string got;
    char buf[512];
    while (got.size() < n) {
      const ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  int fd_ = -1;
  bool connected_ = false;
};

std::string list(std::initializer_list<std::string> values) {
  std::string out;
  for (const std::string& v : values) out += (out.empty() ? "" : std::string(1, '\0')) + v;
  return out;
}

// The body of a hardware frame (type 20), or "(not a hardware frame)".
std::string hardware_body(const std::string& f) {
  return f.size() >= 5 && f[0] == 20 ? f.substr(5) : "(not a hardware frame)";
}

// CPU time the process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(DashServerProcess, FitsItsConnectionsToItsDescriptorsAndKeepsServing) {
  const TempDir tmp("dash-server-descriptors");
  const fs::path& dir = tmp.path();
  const fs::path out = dir / "server.out";
  {
    // --seconds bounds the server should the test fail to stop it.
    ChildProcess server({DASH_SERVER_EXE, "--port", "0", "--token", kToken, "--seconds", "60"},
                        ChildOptions{out, 64});
    const auto port = static_cast<uint16_t>(server.number_after("listening on 127.0.0.1:"));
    ASSERT_NE(port, 0) << server.err();
    const size_t idle = server.descriptors();
    ASSERT_GT(idle, 0u);

    // 70 connections: 48 fit (64 less 16 for the process's own), the rest are closed at once.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 70; ++i) {
      clients.push_back(std::make_unique<Client>(port));
      ASSERT_TRUE(clients.back()->connected()) << i;
    }
    ASSERT_TRUE(wait_for([&] { return server.descriptors() == idle + 48; }))
        << server.descriptors();
    std::vector<std::unique_ptr<Client>> held;
    size_t closed = 0;
    for (auto& c : clients) {
      if (c->closed_within(200)) {
        ++closed;
      } else {
        held.push_back(std::move(c));
      }
    }
    EXPECT_EQ(closed, 22u);
    ASSERT_EQ(held.size(), 48u);
    EXPECT_LE(server.descriptors(), 64u);
    EXPECT_TRUE(held.front()->served()) << "a connection it holds is served";
    EXPECT_TRUE(held.back()->served());

    // Ten leave: a device gets in.
    held.resize(38);
    ASSERT_TRUE(wait_for([&] { return server.descriptors() == idle + 38; }));
    Client device(port);
    EXPECT_TRUE(device.served());

    held.clear();
    clients.clear();
    EXPECT_TRUE(wait_for([&] { return server.descriptors() == idle + 1; }));
    ::testing::Test::RecordProperty("server_peak_memory", server.status_line("VmHWM"));
    EXPECT_EQ(server.stop(), 0);
  }
  const std::string log = read_file(out);
  EXPECT_EQ(count(log, "server: 64 descriptors allowed: at most 48 connections (not 256)\n"), 1u)
      << log;
  EXPECT_EQ(count(log, "server: 48 connections open, the limit: new ones are closed at once\n"), 1u)
      << log;
  EXPECT_EQ(count(log, "server: below the limit of 48 connections again; 22 closed at once\n"), 1u)
      << log;
  EXPECT_NE(log.find("\nfindings: "), std::string::npos) << log;
}

// A person at the terminal: commands on standard input, a write made before any device reaches
// the first one to log in, the device's terminal log printed as whole lines; the end of standard
// input leaves the server serving, without spinning.
TEST(DashServerProcess, TakesOperatorCommandsOnItsStandardInput) {
  ChildOptions options;
  options.stdin_pipe = true;
  ChildProcess server({DASH_SERVER_EXE, "--port", "0", "--token", kToken, "--ping-interval-ms", "0",
                       "--seconds", "60"},
                      options);
  const auto port = static_cast<uint16_t>(server.number_after("listening on 127.0.0.1:"));
  ASSERT_NE(port, 0) << server.err();
  const auto limit = std::chrono::seconds(10);

  ASSERT_TRUE(server.write_input("help\n"));
  EXPECT_TRUE(server.wait_for_error_output(
      "dash-server: commands: set PIN VALUE (write a virtual pin as the operator), sample (V9 = "
      "1, sample now), inject KIND[:ARG] (a fault of --inject, now), log (the device's terminal "
      "log), help\n",
      limit))
      << server.err();
  // Each mistake gets its one-line answer; the last unknown command marks the end of them.
  ASSERT_TRUE(server.write_input(
      "frobnicate 3\nset\nset four 20\nset 4\nset 300 1\n\ninject\ninject flood\nend\n"));
  ASSERT_TRUE(server.wait_for_error_output(
      "dash-server: unknown command \"end\"; help lists the commands\n", limit))
      << server.err();
  EXPECT_EQ(
      count(server.err(), "dash-server: unknown command \"frobnicate\"; help lists the commands\n"),
      1u)
      << server.err();
  EXPECT_EQ(count(server.err(), "dash-server: usage: set PIN VALUE, PIN 0..255 (set 4 20)\n"), 4u)
      << server.err();
  EXPECT_EQ(count(server.err(),
                  "dash-server: usage: inject KIND[:ARG], KIND as --inject takes it "
                  "(inject redirect:127.0.0.1:8081)\n"),
            2u)
      << server.err();
  EXPECT_EQ(count(server.err(), "\n"), 10u) << "one line each, none for the empty line\n"
                                            << server.err();

  // Before any device: stored, with a warning, and sent after the next login's answer.
  ASSERT_TRUE(server.write_input("set 4 20\n"));
  ASSERT_TRUE(server.wait_for_error_output(
      "dash-server: no device logged in: V4=20 is stored and sent to the device when one logs "
      "in\n",
      limit))
      << server.err();
  ASSERT_TRUE(server.wait_for_output("operator V4=20\n", limit)) << server.out();
  Client device(port);
  ASSERT_TRUE(device.connected());
  ASSERT_TRUE(device.put(frame(29, 1, kToken)));
  EXPECT_EQ(device.next_frame(), answer(1, 200));
  EXPECT_EQ(hardware_body(device.next_frame()), list({"vw", "4", "20"}));

  // The device's terminal log comes in pieces; the server prints each line once it is whole.
  ASSERT_TRUE(device.put(frame(20, 2, list({"vw", "2", "threshold set to: "})) +
                         frame(20, 3, list({"vw", "2", "20"})) +
                         frame(20, 4, list({"vw", "2", " cm\nFrom Idle"})) +
                         frame(20, 5, list({"vw", "2", " to Priming\n\x1b[2J"}))));
  EXPECT_TRUE(server.wait_for_output("V2> threshold set to: 20 cm\n", limit)) << server.out();
  EXPECT_TRUE(server.wait_for_output("V2> From Idle to Priming\n", limit)) << server.out();
  EXPECT_EQ(server.out().find("V2> \\x1B"), std::string::npos) << "an unfinished line waits";
  ASSERT_TRUE(server.write_input("log\n"));
  EXPECT_TRUE(server.wait_for_error_output(
      "V2> threshold set to: 20 cm\nV2> From Idle to Priming\nV2> \\x1B[2J\n", limit))
      << server.err();

  // With the device there: sent at once, no warning; "sample" is V9 = 1.
  ASSERT_TRUE(server.write_input("set 3 15\nsample\n"));
  EXPECT_EQ(hardware_body(device.next_frame()), list({"vw", "3", "15"}));
  EXPECT_EQ(hardware_body(device.next_frame()), list({"vw", "9", "1"}));
  EXPECT_EQ(count(server.err(), "no device logged in"), 1u) << server.err();
  // A fault now, on the device logged in: what a script injects once it saw the device there.
  ASSERT_TRUE(server.write_input("inject redirect:127.0.0.1:8081\n"));
  const std::string redirect = device.next_frame();
  ASSERT_GE(redirect.size(), 5u);
  EXPECT_EQ(redirect[0], 41) << "REDIRECT";
  EXPECT_EQ(redirect.substr(5), list({"127.0.0.1", "8081"}));

  // Standard input ends: the server goes on serving, idle rather than spinning.
  server.close_input();
  Client second(port);
  EXPECT_TRUE(second.served());
  const long ticks_before = cpu_ticks(server.pid());
  const auto measured_from = Clock::now();
  EXPECT_FALSE(device.closed_within(500)) << "the logged-in device stays connected";
  const double elapsed_ticks = std::chrono::duration<double>(Clock::now() - measured_from).count() *
                               static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_LT(static_cast<double>(cpu_ticks(server.pid()) - ticks_before), elapsed_ticks / 2)
      << "a server polling a closed input would use a whole core";
  EXPECT_TRUE(second.served());
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
