// sampler-sim --realtime against hostile Dash servers of the test's own: one accepts the
// device's connection, never answers its login and streams valid frames as fast as the socket
// takes them; a ring of them redirects the device on and on. The run must stay small in
// memory, keep only a bounded part of what it got, and say in its outcome what happened. Every
// process is bounded in time and killed with the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "read_file.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

using sim::test::ChildOptions;
using sim::test::ChildProcess;
using sim::test::read_file;

// One Dash frame: command, id and length big-endian, then the body.
std::string frame(uint8_t type, uint16_t id, const std::string& body) {
  std::string f;
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(id >> 8));
  f.push_back(static_cast<char>(id & 0xFF));
  f.push_back(static_cast<char>(body.size() >> 8));
  f.push_back(static_cast<char>(body.size() & 0xFF));
  return f + body;
}

// Hostile Dash servers on loopback ports the system picks. Every connection to listener i gets
// block i: over and over as fast as it is taken (a flood), or once. What the device writes is
// read and dropped, so that the device never blocks on a full socket.
class HostileDashServers {
 public:
  enum class Send { kOver, kOnce };

  HostileDashServers(size_t listeners, Send send) : send_(send) {
    for (size_t i = 0; i < listeners; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
          getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return;
      }
      listeners_.push_back(fd);
      ports_.push_back(ntohs(a.sin_port));
    }
  }
  ~HostileDashServers() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const int fd : listeners_) close(fd);
  }
  HostileDashServers(const HostileDashServers&) = delete;
  HostileDashServers& operator=(const HostileDashServers&) = delete;

  // 0 when a listener could not be made.
  uint16_t port(size_t i) const { return i < ports_.size() ? ports_[i] : 0; }
  // Starts serving: block i to each connection to listener i.
  void serve(std::vector<std::string> blocks) {
    blocks_ = std::move(blocks);
    thread_ = std::thread([this] { loop(); });
  }
  uint64_t bytes_sent() const { return sent_; }
  uint32_t connections() const { return connections_; }

 private:
  struct Conn {
    int fd;
    size_t block;
    size_t at;  // where in the block the next write starts
  };

  void loop() {
    std::vector<Conn> conns;
    char sink[4096];
    while (!stop_) {
      std::vector<pollfd> p;
      for (const int fd : listeners_) p.push_back({fd, POLLIN, 0});
      for (const Conn& c : conns) {
        const bool more = send_ == Send::kOver || c.at < blocks_[c.block].size();
        p.push_back({c.fd, static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0});
      }
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      for (size_t i = 0; i < listeners_.size(); ++i) {
        if ((p[i].revents & POLLIN) == 0) continue;
        const int fd = accept4(listeners_[i], nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        conns.push_back({fd, i, 0});
        ++connections_;
      }
      for (size_t i = listeners_.size(); i < p.size(); ++i) {
        Conn& c = conns[i - listeners_.size()];
        const std::string& block = blocks_[c.block];
        bool gone = (p[i].revents & (POLLERR | POLLHUP)) != 0;
        if ((p[i].revents & POLLIN) != 0) gone |= recv(c.fd, sink, sizeof sink, 0) == 0;
        // As much as the socket takes.
        while (!gone && (p[i].revents & POLLOUT) != 0 && c.at < block.size()) {
          const ssize_t n = send(c.fd, block.data() + c.at, block.size() - c.at, MSG_NOSIGNAL);
          if (n <= 0) {
            gone = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
            break;
          }
          sent_ += static_cast<uint64_t>(n);
          c.at += static_cast<size_t>(n);
          if (send_ == Send::kOver) c.at %= block.size();
        }
        if (gone) {
          close(c.fd);
          c.fd = -1;
        }
      }
      conns.erase(
          std::remove_if(conns.begin(), conns.end(), [](const Conn& c) { return c.fd < 0; }),
          conns.end());
    }
    for (const Conn& c : conns) close(c.fd);
  }

  Send send_;
  std::vector<int> listeners_;
  std::vector<uint16_t> ports_;
  std::vector<std::string> blocks_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint32_t> connections_{0};
};

// kB of a "VmHWM:   12345 kB" line; 0 when there is none (the process has ended).
uint64_t kilobytes(const std::string& status_line) {
  const size_t digit = status_line.find_first_of("0123456789");
  return digit == std::string::npos ? 0 : std::stoull(status_line.substr(digit));
}

// The device never leaves setup, since its login is never answered; the flood must neither
// grow the simulator (the receive window holds it back at the server) nor pass as a clean run.
TEST(RealtimeFlood, AServerThatFloodsAndNeverAnswersTheLoginFailsTheRunInBoundedMemory) {
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("sampler-sim-rt-flood-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  HostileDashServers server(1, HostileDashServers::Send::kOver);
  ASSERT_NE(server.port(0), 0);
  const std::string address = "127.0.0.1:" + std::to_string(server.port(0));
  // Pings, debug prints and a write of V1, all valid; never the login's answer.
  server.serve({frame(6, 7, "") + frame(55, 8, std::string(200, 'x')) +
                frame(20, 9, std::string("vw\0001\000250", 8))});

  ChildProcess sim({SAMPLER_SIM_EXE, "--realtime", "--start", "2026-06-12T10:00:10Z", "--duration",
                    "8s", "--quiet", "--dash", address, "--out", (dir / "out").string()},
                   ChildOptions{dir / "sim.out"});
  ASSERT_TRUE(sim.started());
  // The child's peak resident size, read until it has ended (an exited process has none);
  // the watch is bounded, and a child grown far past the bound is killed rather than left to
  // take the machine.
  constexpr uint64_t kBoundKb = 512 * 1024;
  uint64_t peak_kb = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (uint64_t kb = 0; (kb = kilobytes(sim.status_line("VmHWM"))) != 0 &&
                        std::chrono::steady_clock::now() < deadline;) {
    peak_kb = std::max(peak_kb, kb);
    if (peak_kb > 4 * kBoundKb) {
      sim.send(SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int exit_code = sim.wait(std::chrono::seconds(30));
  ASSERT_LT(peak_kb, 4 * kBoundKb) << "killed at " << peak_kb << " kB";
  const std::string text = read_file(dir / "out" / "summary.txt");
  const Json summary = Json::parse(read_file(dir / "out" / "summary.json"));
  const Json& dash = summary["realtime"]["dash"];

  // Without a bound the simulator took in what loopback carries, gigabytes in these seconds;
  // with it the sanitizer build's peak is some 70 MB.
  EXPECT_GT(peak_kb, 0u);
  RecordProperty("peak_kb", std::to_string(peak_kb));
  EXPECT_LT(peak_kb, kBoundKb) << "peak resident size of sampler-sim in kB";

  EXPECT_EQ(summary["firmware"]["in_setup"], true);
  EXPECT_GE(server.connections(), 1u);
  // Everything the device read was counted, and no more than the server sent.
  const auto received = dash["bytes_received"].get<uint64_t>();
  EXPECT_GT(received, 0u);
  EXPECT_LE(received, server.bytes_sent());
  ASSERT_TRUE(dash.contains("frames") && dash.contains("held_back_connections")) << dash.dump();
  const Json& frames = dash["frames"];
  const auto read_frames = frames["received"].get<uint64_t>();
  // Whole blocks of three frames, 223 bytes, and a part of the next.
  EXPECT_GE(read_frames, received / 223 * 3);
  EXPECT_LE(read_frames, received / 223 * 3 + 3);
  EXPECT_GT(read_frames, frames["kept_limit"].get<uint64_t>()) << frames.dump();
  // The kept part is within its limit, the rest counted, and it is the frames as sent.
  ASSERT_EQ(frames["kept"].size(), frames["kept_limit"].get<size_t>()) << frames.dump();
  EXPECT_EQ(frames["not_kept"].get<uint64_t>(), read_frames - frames["kept"].size());
  EXPECT_EQ(frames["kept"][0], "PING id=7");
  EXPECT_EQ(frames["kept"][2], "HARDWARE id=9 vw|1|250");
  // The device read slower than the server sent: it was held back.
  EXPECT_GE(dash["held_back_connections"].get<int>(), 1) << dash.dump();

  // The outcome says what happened and the run is not a clean one.
  EXPECT_EQ(exit_code, 1) << sim.err();
  EXPECT_EQ(summary["exit_code"], 1);
  bool told = false;
  bool held_back = false;
  for (const Json& f : summary["findings"]) {
    held_back |= f["kind"] == "realtime_held_back";
    if (f["kind"] != "realtime_no_login") continue;
    const std::string m = f["message"];
    told = m.find("never logged in") != std::string::npos &&
           m.find(std::to_string(read_frames) + " frames") != std::string::npos &&
           m.find("the first " + std::to_string(frames["kept"].size()) + " are kept") !=
               std::string::npos;
    EXPECT_TRUE(told) << m;
  }
  EXPECT_TRUE(told) << summary["findings"].dump();
  EXPECT_TRUE(held_back) << summary["findings"].dump();
  EXPECT_NE(text.find("realtime_no_login: "), std::string::npos) << text;
  EXPECT_NE(text.find("result       FAILED (exit 1)"), std::string::npos) << text;
  fs::remove_all(dir);
}

// Each server of a ring redirects the device to the next, the last to the first: the reports
// name the first endpoints reached and count the traffic with the rest together.
TEST(RealtimeFlood, ARingOfRedirectsNamesTheFirstEndpointsAndCountsTheRestTogether) {
  constexpr size_t kRing = 24;
  constexpr size_t kNamed = 16;  // the endpoints the reports name one by one
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("sampler-sim-rt-ring-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  HostileDashServers ring(kRing, HostileDashServers::Send::kOnce);
  std::vector<std::string> redirects;
  for (size_t i = 0; i < kRing; ++i) {
    ASSERT_NE(ring.port(i), 0);
    const std::string next = std::to_string(ring.port((i + 1) % kRing));
    redirects.push_back(frame(41, 1, std::string("127.0.0.1\0", 10) + next));
  }
  ring.serve(redirects);

  ChildProcess sim({SAMPLER_SIM_EXE, "--realtime", "--start", "2026-06-12T10:00:10Z", "--duration",
                    "6s", "--quiet", "--dash", "127.0.0.1:" + std::to_string(ring.port(0)), "--out",
                    (dir / "out").string()},
                   ChildOptions{dir / "sim.out"});
  ASSERT_TRUE(sim.started());
  EXPECT_EQ(sim.wait(std::chrono::seconds(90)), 1) << sim.err();
  const Json summary = Json::parse(read_file(dir / "out" / "summary.json"));
  const Json& others = summary["realtime"]["others"];
  // Around the ring more than once: every endpoint reached, the first ones again.
  ASSERT_GT(ring.connections(), kRing) << others.dump();
  ASSERT_EQ(others.size(), kNamed + 1) << others.dump();
  uint64_t connects = summary["realtime"]["dash"]["connects"].get<uint64_t>();
  for (size_t i = 0; i < kNamed; ++i) {
    EXPECT_EQ(others[i]["server"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << others[i];
    EXPECT_EQ(others[i]["frames"]["kept"][0].get<std::string>().rfind("REDIRECT id=1 127.0.0.1|"),
              0u)
        << others[i];
    connects += others[i]["connects"].get<uint64_t>();
  }
  const Json& further = others[kNamed];
  EXPECT_EQ(further["server"], "further endpoints");
  EXPECT_GE(further["connects"].get<uint64_t>(), kRing - kNamed);
  connects += further["connects"].get<uint64_t>();
  EXPECT_EQ(connects, ring.connections()) << "every connection counted once";
  fs::remove_all(dir);
}

}  // namespace
