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

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using sim::test::ChildOptions;
using sim::test::ChildProcess;

constexpr char kToken[] = "0123456789abcdef0123456789ABCDEF";

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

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

  int fd_ = -1;
  bool connected_ = false;
};

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(DashServerProcess, FitsItsConnectionsToItsDescriptorsAndKeepsServing) {
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("dash-server-descriptors-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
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
  fs::remove_all(dir);
}

}  // namespace
