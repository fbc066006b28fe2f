// The Dash server on real sockets, on loopback: a plain socket client logs in, pings and writes
// a virtual pin; abusive clients meet the server's limits and a legitimate one is served after
// them. Every wait is bounded; nothing here measures time.
#include "sim/peers/dash_socket_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/peers/dash_wire.h"

namespace sim {
namespace {

constexpr char kToken[] = "0123456789abcdef0123456789ABCDEF";
constexpr char kWrongToken[] = "ffffffffffffffffffffffffffffffff";

// Descriptors this process holds now (the listing's own included, as in every count).
size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Lets the server work until `done` holds, at most `rounds` rounds of up to 10 ms.
bool PollUntil(DashSocketServer& server, const std::function<bool()>& done, int rounds = 300) {
  for (int round = 0; round < rounds; ++round) {
    if (done()) return true;
    server.poll_once(10);
  }
  return done();
}

class Client {
 public:
  // With `wait` false the connect is left to complete in the background. `buffers`, when not
  // 0, fixes the socket's send and receive buffers (the kernel's, in bytes).
  explicit Client(uint16_t port, bool wait = true, int buffers = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | (wait ? 0 : SOCK_NONBLOCK), 0);
    if (buffers != 0) {
      setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffers, sizeof buffers);
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffers, sizeof buffers);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int r = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    connected_ = r == 0 || (!wait && errno == EINPROGRESS);
    if (!wait) fcntl(fd_, F_SETFL, 0);  // blocking again for the rest
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return connected_; }
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Whether the server has closed the connection (end of stream or reset), taking what it sent
  // before; lets the server work at most `rounds` rounds.
  bool closed_by_server(DashSocketServer& server, int rounds = 300) {
    for (int round = 0; round < rounds; ++round) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        char buf[4096];
        const ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) return true;
        got_.append(buf, static_cast<size_t>(r));
        continue;
      }
      server.poll_once(10);
    }
    return false;
  }
  const std::string& got() const { return got_; }
  // Logs in and pings: true when both are answered with 200.
  bool served(DashSocketServer& server) {
    send(dash::encode(dash::kHwLogin, 1, kToken));
    if (receive(server, 5) != dash::response(1, 200)) return false;
    send(dash::encode(dash::kPing, 2, ""));
    return receive(server, 5) == dash::response(2, 200);
  }
  // Lets the server work until `n` bytes have come back (at most 200 rounds of 10 ms).
  std::string receive(DashSocketServer& server, size_t n) { return exchange(server, "", n, 200); }
  // Sends `bytes` while taking the answers, until `n` bytes have come back; the server works at
  // most `rounds` rounds of up to 10 ms.
  std::string exchange(DashSocketServer& server, const std::string& bytes, size_t n,
                       int rounds = 2000) {
    std::string got;
    size_t sent = 0;
    for (int round = 0; round < rounds && got.size() < n; ++round) {
      if (sent < bytes.size()) {
        const ssize_t w =
            ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) sent += static_cast<size_t>(w);
      }
      server.poll_once(sent < bytes.size() ? 1 : 10);
      for (;;) {
        char buf[65536];
        const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), MSG_DONTWAIT);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
      }
    }
    return got;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

DashPeerOptions Peer() {
  DashPeerOptions peer;
  peer.token = kToken;
  peer.ping_interval_ms = 0;
  return peer;
}

DashSocketOptions AnyPort() {
  DashSocketOptions sock;
  sock.port = 0;
  return sock;
}

TEST(DashSocketServer, ServesLoginPingsAndPinWritesOnLoopback) {
  DashPeerOptions peer;
  peer.token = kToken;
  peer.ping_interval_ms = 0;
  DashSocketOptions sock;
  sock.port = 0;  // any free port
  std::ostringstream log;
  DashSocketServer server(peer, sock, &log);
  ASSERT_TRUE(server.open()) << server.error();
  ASSERT_NE(server.port(), 0);

  Client client(server.port());
  ASSERT_TRUE(client.connected());
  client.send(dash::encode(dash::kHwLogin, 1, kToken));
  EXPECT_EQ(dash::hex(client.receive(server, 5)), "00 00 01 00 C8");

  client.send(dash::encode(dash::kPing, 0x1234, ""));
  EXPECT_EQ(dash::hex(client.receive(server, 5)), "00 12 34 00 C8");

  client.send(dash::encode(dash::kHardware, 3, dash::list({"vw", "2", "hello"})));
  client.send(dash::encode(dash::kHardwareSync, 4, dash::list({"vr", "2"})));
  EXPECT_EQ(client.receive(server, 17),
            dash::encode(dash::kHardware, 4, dash::list({"vw", "2", "hello"})));
  EXPECT_EQ(server.service().terminal(), "hello");
  EXPECT_NE(log.str().find("dev>srv HW_LOGIN id=1 token ok\n"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("dev>srv HARDWARE id=3 vw|2|hello\n"), std::string::npos) << log.str();
}

TEST(DashSocketServer, RefusesAndReportsAWriteBeforeTheLogin) {
  DashPeerOptions peer;
  peer.token = kToken;
  peer.ping_interval_ms = 0;
  DashSocketOptions sock;
  sock.port = 0;
  std::ostringstream log;
  DashSocketServer server(peer, sock, &log);
  ASSERT_TRUE(server.open()) << server.error();

  Client client(server.port());
  ASSERT_TRUE(client.connected());
  client.send(dash::encode(dash::kHardware, 7, dash::list({"vw", "1", "3500"})));
  EXPECT_EQ(dash::hex(client.receive(server, 5)), "00 00 07 00 05");
  EXPECT_FALSE(server.service().value(1).has_value());
  ASSERT_EQ(server.service().findings().size(), 1u);
  EXPECT_NE(log.str().find("FINDING conn#1: HARDWARE id=7 before the login was answered\n"),
            std::string::npos)
      << log.str();
}

// After anything but a login before the login succeeds, and after a refused login, the server
// answers and closes the connection; nothing the client sent is acted on, its descriptor is
// given back, and the device is served next.
TEST(DashSocketServer, ClosesTheConnectionAfterARefusal) {
  struct Case {
    const char* name;
    DashLoginAnswer mode;
    uint16_t status;  // of kStatus
    std::string bytes;
    std::string answer;
  };
  const Case cases[] = {
      {"a write before the login", DashLoginAnswer::kCheckToken, 0,
       dash::encode(dash::kHardware, 7, dash::list({"vw", "1", "3500"})) +
           dash::encode(dash::kHwLogin, 1, kToken),
       dash::response(7, dash::kNotAuthenticated)},
      {"a sync before the login", DashLoginAnswer::kCheckToken, 0,
       dash::encode(dash::kHardwareSync, 3, dash::list({"vr", "1"})),
       dash::response(3, dash::kNotAuthenticated)},
      {"a response before the login", DashLoginAnswer::kCheckToken, 0, dash::response(4, 200), ""},
      {"a wrong token", DashLoginAnswer::kCheckToken, 0,
       dash::encode(dash::kHwLogin, 1, kWrongToken) +
           dash::encode(dash::kHardware, 2, dash::list({"vw", "1", "3500"})),
       dash::response(1, dash::kInvalidToken)},
      {"a login refused with status 3", DashLoginAnswer::kStatus, 3,
       dash::encode(dash::kHwLogin, 1, kToken), dash::response(1, 3)},
  };
  for (const Case& c : cases) {
    DashPeerOptions peer = Peer();
    peer.login = c.mode;
    peer.login_status = c.status;
    std::ostringstream log;
    DashSocketServer server(peer, AnyPort(), &log);
    ASSERT_TRUE(server.open()) << server.error();
    server.service().operator_write(0, 1, "150");
    const size_t idle = OpenDescriptors();

    {
      Client intruder(server.port());
      ASSERT_TRUE(intruder.connected());
      intruder.send(c.bytes);
      EXPECT_TRUE(intruder.closed_by_server(server)) << c.name;
      EXPECT_EQ(dash::hex(intruder.got()), dash::hex(c.answer)) << c.name;
    }
    EXPECT_TRUE(PollUntil(server, [&] { return server.stats().open == 0; })) << c.name;
    EXPECT_EQ(server.service().value(1), std::optional<std::string>("150")) << c.name;
    EXPECT_EQ(server.service().footprint().sessions, 0u) << c.name;
    EXPECT_EQ(OpenDescriptors(), idle) << c.name;
    EXPECT_NE(log.str().find("conn#1 closed by server: "), std::string::npos) << log.str();

    if (c.mode != DashLoginAnswer::kCheckToken) continue;
    Client device(server.port());
    EXPECT_TRUE(device.served(server)) << c.name;
    device.send(dash::encode(dash::kHardwareSync, 3, dash::list({"vr", "1"})));
    EXPECT_EQ(device.receive(server, 13),
              dash::encode(dash::kHardware, 3, dash::list({"vw", "1", "150"})))
        << c.name;
  }
}

// At the connection limit, one more is accepted and closed at once, with one line for the
// whole stretch; the connections already open are served meanwhile, and once they go new ones
// are taken again and every descriptor is given back.
TEST(DashSocketServer, KeepsServingAtTheConnectionLimit) {
  DashSocketOptions sock = AnyPort();
  sock.max_connections = 8;
  std::ostringstream log;
  DashSocketServer server(Peer(), sock, &log);
  ASSERT_TRUE(server.open()) << server.error();
  const size_t idle = OpenDescriptors();

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(std::make_unique<Client>(server.port()));
  ASSERT_TRUE(
      PollUntil(server, [&] { return server.stats().open + server.stats().refused == 20; }));
  EXPECT_EQ(server.stats().open, 8u);
  EXPECT_EQ(server.stats().refused, 12u);
  std::vector<Client*> kept;
  size_t refused = 0;
  for (auto& c : clients) {
    if (c->closed_by_server(server, 3)) {
      ++refused;
    } else {
      kept.push_back(c.get());
    }
  }
  EXPECT_EQ(refused, 12u);
  ASSERT_EQ(kept.size(), 8u);
  for (Client* c : kept) EXPECT_TRUE(c->served(server));
  EXPECT_EQ(Count(log.str(), "server: 8 connections open, the limit: new ones are closed at once"),
            1u)
      << log.str();

  clients.clear();
  ASSERT_TRUE(PollUntil(server, [&] { return server.stats().open == 0; }));
  EXPECT_EQ(Count(log.str(), "server: below the limit of 8 connections again; 12 closed at once"),
            1u)
      << log.str();
  Client device(server.port());
  EXPECT_TRUE(device.served(server));
  device.hang_up();
  ASSERT_TRUE(PollUntil(server, [&] { return server.stats().open == 0; }));
  EXPECT_EQ(OpenDescriptors(), idle);
  EXPECT_EQ(server.service().footprint().sessions, 0u);
  EXPECT_EQ(server.service().footprint().judged, 0u);
}

// Many devices connecting at once wait in the listen backlog, not in connection retries: 200
// connects made before the server looks are all taken in its first rounds.
TEST(DashSocketServer, TakesTwoHundredConnectionsAtOnce) {
  DashSocketServer server(Peer(), AnyPort(), nullptr);
  ASSERT_TRUE(server.open()) << server.error();
  ASSERT_GE(server.max_connections(), 200u) << "the descriptor limit is too low for this test";
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<Client>(server.port(), false));
    ASSERT_TRUE(clients.back()->connected());
  }
  EXPECT_TRUE(PollUntil(
      server, [&] { return server.stats().open == 200; }, 20))
      << server.stats().open;
  EXPECT_EQ(server.stats().refused, 0u);
}

// Restores the descriptor limit however the test ends.
class DescriptorLimit {
 public:
  DescriptorLimit() { getrlimit(RLIMIT_NOFILE, &saved_); }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool lower_to(rlim_t soft) {
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    return setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }

 private:
  rlimit saved_{};
};

// With the process out of descriptors, accept() fails: the server pauses its accepting, longer
// each time (not once per round), says so once, serves the connections it has, and takes the
// waiting ones when descriptors are free again.
TEST(DashSocketServer, PausesAcceptingWhenDescriptorsRunOut) {
  std::ostringstream log;
  DashSocketServer server(Peer(), AnyPort(), &log);
  ASSERT_TRUE(server.open()) << server.error();
  const size_t idle = OpenDescriptors();
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 30; ++i) clients.push_back(std::make_unique<Client>(server.port(), false));
    // Room for five more descriptors: the lowest free numbers are taken first, holes included.
    std::vector<int> used;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      used.push_back(std::stoi(entry.path().filename().string()));
    }
    std::sort(used.begin(), used.end());
    rlim_t room = 0;
    for (int fd = 0, spare = 0; spare < 5; ++fd) {
      if (!std::binary_search(used.begin(), used.end(), fd)) ++spare;
      room = static_cast<rlim_t>(fd) + 1;
    }
    DescriptorLimit limit;
    ASSERT_TRUE(limit.lower_to(room));
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) server.poll_once(10);
    const DashSocketServer::Stats short_of = server.stats();
    EXPECT_GE(short_of.open, 1u);
    EXPECT_LT(short_of.open, 30u);
    EXPECT_GE(short_of.accept_failures, 1u);
    EXPECT_LT(short_of.accept_failures, kRounds / 4) << "accepting is retried with pauses";
    EXPECT_EQ(Count(log.str(), "server: accept failed (Too many open files)"), 1u) << log.str();
    EXPECT_TRUE(clients[0]->served(server)) << "the first one was taken and is served";

  }  // the limit is back, then the clients hang up
  // The clients hung up meanwhile; each waiting connection is taken, finds its end, and goes.
  ASSERT_TRUE(PollUntil(server, [&] { return server.service().connections() == 30; }));
  EXPECT_EQ(Count(log.str(), "server: accepting again"), 1u) << log.str();
  ASSERT_TRUE(PollUntil(server, [&] { return server.stats().open == 0; }));
  Client device(server.port());
  EXPECT_TRUE(device.served(server));
  device.hang_up();
  ASSERT_TRUE(PollUntil(server, [&] { return server.stats().open == 0; }));
  EXPECT_EQ(OpenDescriptors(), idle);
}

// Limits on what a client may leave to the server: answers it does not take, and silence.
TEST(DashSocketServer, ClosesAClientThatLeavesItsAnswersUntakenOrSaysNothing) {
  struct Case {
    const char* name;
    uint32_t idle_limit_ms;
    std::function<void(Client&)> abuse;
    const char* closing_line;
  };
  const Case cases[] = {
      {"syncs of a 60 kB value, never read", 30000,
       [](Client& c) {
         c.send(dash::encode(dash::kHwLogin, 1, kToken));
         c.send(dash::encode(dash::kHardware, 2, dash::list({"vw", "5", std::string(60000, 'x')})));
         std::string syncs;
         for (uint16_t id = 3; id < 103; ++id) {
           syncs += dash::encode(dash::kHardwareSync, id, dash::list({"vr", "5"}));
         }
         c.send(syncs);
       },
       "conn#1 closed by server: over 262144 bytes of answers untaken"},
      {"nothing at all", 300, [](Client&) {}, "conn#1 closed by server: idle for 300 ms"},
      {"half a frame", 300,
       [](Client& c) { c.send(dash::encode(dash::kPing, 2, "").substr(0, 3)); },
       "conn#1 closed by server: idle for 300 ms"},
  };
  for (const Case& c : cases) {
    DashPeerOptions peer = Peer();
    peer.idle_limit_ms = c.idle_limit_ms;
    DashSocketOptions sock = AnyPort();
    sock.output_limit = 256 * 1024;
    std::ostringstream log;
    DashSocketServer server(peer, sock, &log);
    ASSERT_TRUE(server.open()) << server.error();
    const size_t idle = OpenDescriptors();
    size_t most_unsent = 0;
    {
      Client abuser(server.port());
      c.abuse(abuser);
      EXPECT_TRUE(PollUntil(server, [&] {
        most_unsent = std::max(most_unsent, server.stats().unsent);
        return log.str().find(c.closing_line) != std::string::npos;
      })) << c.name;
      EXPECT_LE(most_unsent, sock.output_limit) << c.name;
    }
    EXPECT_TRUE(PollUntil(server, [&] { return server.stats().open == 0; })) << c.name;
    EXPECT_EQ(server.stats().unsent, 0u) << c.name;
    EXPECT_EQ(server.service().footprint().sessions, 0u) << c.name;
    EXPECT_EQ(OpenDescriptors(), idle) << c.name;
    Client device(server.port());
    EXPECT_TRUE(device.served(server)) << c.name;
  }
}

// A client that writes without reading is no longer read once its answers pile up (the kernel's
// buffers full, the server's output at its pause); it loses nothing: every ping is answered
// once it reads.
TEST(DashSocketServer, StopsReadingAClientThatDoesNotReadAndLosesNothing) {
  DashSocketOptions sock = AnyPort();
  sock.output_pause = 4096;
  sock.socket_buffer = 8192;
  sock.history = 10;
  DashSocketServer server(Peer(), sock, nullptr);
  ASSERT_TRUE(server.open()) << server.error();
  Client client(server.port(), true, 4096);
  ASSERT_TRUE(client.served(server));
  std::string pings;
  for (uint32_t i = 0; i < 200000; ++i) {  // 1 MB
    pings += dash::encode(dash::kPing, static_cast<uint16_t>(i % 60000 + 3), "");
  }
  // Writes until the server takes no more of it for 50 rounds in a row.
  size_t sent = 0;
  size_t most_unsent = 0;
  for (int stuck = 0, round = 0; stuck < 50 && sent < pings.size() && round < 20000; ++round) {
    const ssize_t n =
        ::send(client.fd(), pings.data() + sent, pings.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    stuck = n > 0 ? 0 : stuck + 1;
    if (n > 0) sent += static_cast<size_t>(n);
    server.poll_once(1);
    most_unsent = std::max(most_unsent, server.stats().unsent);
  }
  ASSERT_LT(sent, pings.size()) << "the kernel's buffers took it all: nothing was held up";
  EXPECT_GE(most_unsent, sock.output_pause);
  // The round that reached the pause answered at most what it read (16 reads of 2048 bytes).
  EXPECT_LE(most_unsent, sock.output_pause + 16 * 2048);
  EXPECT_EQ(server.stats().open, 1u);

  // Reads now, and writes the rest.
  const std::string answers = client.exchange(server, pings.substr(sent), pings.size(), 20000);
  ASSERT_EQ(answers.size(), pings.size());
  EXPECT_EQ(answers.substr(answers.size() - 5), dash::response(20002, 200));  // the last ping
  EXPECT_EQ(server.stats().open, 1u);
  EXPECT_LE(server.service().frame_log().size(), 20u);
  EXPECT_EQ(server.service().frame_count(), 4 + 2 * 200000u);
}

// A flood of pings leaves the history at its bound and, once the client goes, nothing of its
// connection behind.
TEST(DashSocketServer, KeepsItsHistoryBoundedUnderAFlood) {
  DashSocketOptions sock = AnyPort();
  sock.history = 50;
  DashSocketServer server(Peer(), sock, nullptr);
  ASSERT_TRUE(server.open()) << server.error();
  const size_t idle = OpenDescriptors();
  {
    Client client(server.port());
    ASSERT_TRUE(client.served(server));
    std::string pings;
    for (int i = 0; i < 100000; ++i) pings += dash::encode(dash::kPing, 7, "");  // 500 kB
    EXPECT_EQ(client.exchange(server, pings, pings.size()).size(), pings.size());
  }
  ASSERT_TRUE(PollUntil(server, [&] { return server.stats().open == 0; }));
  const DashService::Footprint f = server.service().footprint();
  EXPECT_LE(f.log_lines, 100u);
  EXPECT_LE(f.frames, 100u);
  EXPECT_LE(f.findings, 100u);
  EXPECT_EQ(server.service().frame_count(), 4 + 2 * 100000u);
  EXPECT_EQ(server.service().finding_count(), 100000u - 1);
  EXPECT_EQ(f.sessions, 0u);
  EXPECT_EQ(f.judged, 0u);
  EXPECT_EQ(f.buffered_input, 0u);
  EXPECT_EQ(f.pending_work, 0u);
  EXPECT_EQ(OpenDescriptors(), idle);
}

TEST(DashSocketServer, ReportsAPortItCannotTake) {
  DashSocketOptions sock;
  sock.bind_address = "not-an-address";
  DashSocketServer server(DashPeerOptions{}, sock, nullptr);
  EXPECT_FALSE(server.open());
  EXPECT_NE(server.error().find("not an IPv4 address"), std::string::npos);
}

}  // namespace
}  // namespace sim
