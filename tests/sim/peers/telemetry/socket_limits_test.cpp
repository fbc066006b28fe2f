// The standalone server's socket loop against abuse on the loopback interface: each abusive
// client gets its answer, a legitimate client is served right after, and the server is back to
// holding nothing: no connection, no buffered byte, no descriptor more than before. The test
// drives the server's poll loop itself; every wait is a bounded number of rounds, and nothing
// is measured in time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/peers/telemetry_socket_server.h"

namespace {

constexpr char kToken[] = "DEVT-Test0123456789abcdefghijklmnop";

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

std::string text_post(const std::string& dots = "Level_cm:21.5") {
  return std::string("TelemetryDevice/3.2|POST|") + kToken + "|dev:dev=>" + dots + "|end";
}

std::string http_head(const std::string& content_length) {
  return std::string("POST /api/v1.6/devices/dev HTTP/1.1\r\nHost: x\r\nX-Auth-Token: ") + kToken +
         "\r\nContent-Length: " + content_length + "\r\n\r\n";
}

// A client socket, not blocking, connecting to the loopback port.
int open_client(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

// How a client behaves on its connection.
enum class Pace {
  kAtOnce,   // sends the bytes as fast as the socket takes them
  kTrickle,  // one byte a round of the server's loop
  kFlood,    // the bytes again and again, as fast as the socket takes them, until answered
  kNothing,  // sends nothing
};

struct Exchange {
  std::string answer;
  bool closed = false;  // the server ended the connection
};

class TelemetrySocketLimitsTest : public ::testing::Test {
 protected:
  void start(sim::SocketServerOptions options) {
    options.text_port = 0;
    options.http_port = 0;
    options.udp_port = 0;
    options.token = kToken;
    server = std::make_unique<sim::TelemetrySocketServer>(options, &log);
    ASSERT_TRUE(server->open()) << server->error();
  }

  // Runs the server until `done` holds, at most `rounds` rounds; whether it came to hold.
  bool serveUntil(const std::function<bool()>& done, int rounds = 2000) {
    for (int i = 0; i < rounds && !done(); ++i) server->poll_once(5);
    return done();
  }

  // A client on a new connection, served by the server until the server closes the connection
  // (at most `rounds` rounds); the client closes its end after.
  Exchange talk(uint16_t port, const std::string& bytes, Pace pace, int rounds = 3000) {
    const int fd = open_client(port);
    Exchange x = talk_on(fd, bytes, pace, rounds);
    close(fd);
    return x;
  }

  Exchange talk_on(int fd, const std::string& bytes, Pace pace, int rounds = 3000) {
    Exchange x;
    size_t sent = 0;
    bool sending = pace != Pace::kNothing;
    char buf[4096];
    for (int i = 0; i < rounds && !x.closed; ++i) {
      while (sending && (sent < bytes.size() || pace == Pace::kFlood)) {
        const size_t at = sent % bytes.size();
        const size_t n = pace == Pace::kTrickle ? 1 : bytes.size() - at;
        const ssize_t w = send(fd, bytes.data() + at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) sending = false;  // the server is gone
          break;
        }
        sent += static_cast<size_t>(w);
        if (pace == Pace::kTrickle) break;
      }
      server->poll_once(5);
      // The byte just sent ends the server's wait at once; a second wait lets time pass.
      if (pace == Pace::kTrickle) server->poll_once(2);
      for (;;) {
        const ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
          x.answer.append(buf, static_cast<size_t>(r));
          continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) x.closed = true;
        break;
      }
    }
    return x;
  }

  // The server holds nothing for clients any more.
  void expectIdle(size_t descriptors) {
    EXPECT_TRUE(serveUntil([this] { return server->connection_count() == 0; }));
    EXPECT_EQ(server->buffered_bytes(), 0u);
    EXPECT_EQ(open_descriptors(), descriptors);
  }

  std::vector<std::string> lines_with(const std::string& text) const {
    std::vector<std::string> out;
    std::istringstream lines(log.str());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::ostringstream log;
  std::unique_ptr<sim::TelemetrySocketServer> server;
};

struct Abuse {
  const char* name;
  bool http;
  std::string bytes;
  Pace pace;
  sim::TelemetryFault fault;
  std::string answer;  // what the answer starts with ("" for none)
  std::string says;    // and holds besides
  std::string logged;  // what the server's log says of it
};

std::string nested_body(size_t depth) {
  std::string body = R"({"x":{"value":1,"context":)";
  for (size_t i = 0; i < depth; ++i) body += R"({"a":)";
  body += "1";
  for (size_t i = 0; i < depth; ++i) body += "}";
  return body + "}}";
}

TEST_F(TelemetrySocketLimitsTest, EachAbuseIsAnsweredAndLeavesNothingBehind) {
  const std::string deep = nested_body(100000);
  const std::string wide_deep =
      R"({"x":{"value":1,"context":)" + std::string(20000, '[') + std::string(20000, ']') + "}}";
  const std::vector<Abuse> cases = {
      {"body nested 100,000 deep, 600 KB", true, http_head(std::to_string(deep.size())) + deep,
       Pace::kAtOnce, sim::TelemetryFault::kNone, "HTTP/1.1 413 Payload Too Large", "",
       " http POST /api/v1.6/devices/dev body of " + std::to_string(deep.size()) + " bytes -> 413"},
      {"body nested 20,000 deep within the size limit", true,
       http_head(std::to_string(wide_deep.size())) + wide_deep, Pace::kAtOnce,
       sim::TelemetryFault::kNone, "HTTP/1.1 400 Bad Request", "body nested too deep",
       " http POST /api/v1.6/devices/dev -> 400 "},
      {"Content-Length of 999999999 and no body", true, http_head("999999999"), Pace::kAtOnce,
       sim::TelemetryFault::kNone, "HTTP/1.1 413 Payload Too Large", "",
       " body of 999999999 bytes -> 413"},
      {"Content-Length of 999999999 and bytes without end", true,
       http_head("999999999") + std::string(65536, 'x'), Pace::kFlood, sim::TelemetryFault::kNone,
       "HTTP/1.1 413 Payload Too Large", "", " body of 999999999 bytes -> 413"},
      {"HTTP head that never ends", true, "GET / HTTP/1.1\r\nX-Pad: " + std::string(4096, 'a'),
       Pace::kFlood, sim::TelemetryFault::kNone, "HTTP/1.1 400 Bad Request", "",
       " http malformed request -> 400"},
      {"text without |end, as fast as it goes", false,
       std::string("TelemetryDevice/3.2|POST|") + kToken + "|dev:dev=>" + std::string(8192, 'L'),
       Pace::kFlood, sim::TelemetryFault::kNone, "ERROR|request too long", "",
       " tcp request over 65536 bytes "},
      {"idle text connection", false, "", Pace::kNothing, sim::TelemetryFault::kNone,
       "ERROR|timeout", "", " tcp connection idle: no request -> ERROR|timeout"},
      {"idle HTTP connection", true, "", Pace::kNothing, sim::TelemetryFault::kNone,
       "HTTP/1.1 408 Request Timeout", "", " http connection idle: no request -> 408"},
      {"HTTP head trickled a byte at a time", true,
       "GET /api/v1.6/devices/dev/Level_cm/lv HTTP/1.1\r\nX-Pad: " + std::string(16000, 'a'),
       Pace::kTrickle, sim::TelemetryFault::kNone, "HTTP/1.1 408 Request Timeout", "",
       " http request not whole in time -> 408"},
      {"connection held by the silence fault", false, text_post(), Pace::kAtOnce,
       sim::TelemetryFault::kSilence, "", "", " tcp connection held by fault closed: idle"},
  };
  for (const Abuse& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SocketServerOptions options;
    options.fault = c.fault;
    options.idle_close_ms = 300;
    options.request_ms = 1500;
    options.linger_ms = 300;
    log.str("");
    start(options);
    const size_t descriptors = open_descriptors();
    const uint16_t port = c.http ? server->http_port() : server->text_port();

    const Exchange abuse = talk(port, c.bytes, c.pace);
    EXPECT_TRUE(abuse.closed);
    EXPECT_EQ(abuse.answer.substr(0, c.answer.size()), c.answer) << abuse.answer.substr(0, 200);
    if (c.answer.empty()) {
      EXPECT_EQ(abuse.answer, "");
    }
    EXPECT_NE(abuse.answer.find(c.says), std::string::npos) << abuse.answer.substr(0, 200);
    EXPECT_EQ(lines_with(c.logged).size(), 1u) << log.str();

    if (c.fault == sim::TelemetryFault::kNone) {
      EXPECT_EQ(talk(server->text_port(), text_post(), Pace::kAtOnce).answer, "OK");
    }
    expectIdle(descriptors);
  }
}

// Past the connection limit a client is answered busy at once, the connections already open go
// on being served, and the log says when the limit was reached and when it was left.
TEST_F(TelemetrySocketLimitsTest, ConnectionsPastTheLimitAreAnsweredBusy) {
  sim::SocketServerOptions options;
  options.max_connections = 4;
  start(options);
  const size_t descriptors = open_descriptors();
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(open_client(server->text_port()));
  ASSERT_TRUE(serveUntil([this] { return server->connection_count() == 4; }));

  EXPECT_EQ(talk(server->text_port(), text_post(), Pace::kAtOnce).answer, "ERROR|server busy");
  EXPECT_EQ(talk(server->http_port(), http_head("2") + "{}", Pace::kAtOnce).answer.substr(0, 32),
            "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(server->turned_away(), 2u);
  EXPECT_EQ(lines_with(" server connection limit of 4 reached").size(), 1u) << log.str();

  // The connections already open are served.
  for (int fd : held) {
    const Exchange x = talk_on(fd, text_post(), Pace::kAtOnce);
    EXPECT_EQ(x.answer, "OK");
    EXPECT_TRUE(x.closed);
    close(fd);
  }
  EXPECT_TRUE(serveUntil([this] { return server->connection_count() == 0; }));
  EXPECT_EQ(
      lines_with(" server below the connection limit again: 2 connections turned away").size(), 1u)
      << log.str();
  EXPECT_EQ(talk(server->text_port(), text_post(), Pace::kAtOnce).answer, "OK");
  expectIdle(descriptors);
}

// With no descriptor left the system refuses to accept: the server pauses accepting rather than
// trying again on every round, serves the connections it has, and accepts again once one ends.
TEST_F(TelemetrySocketLimitsTest, DescriptorsExhaustedPauseAcceptingAndServeTheOpenConnections) {
  sim::SocketServerOptions options;
  options.accept_pause_ms = 600000;  // longer than the test: only a freed descriptor ends it
  start(options);
  const int open = open_client(server->text_port());
  ASSERT_TRUE(serveUntil([this] { return server->connection_count() == 1; }));
  const int waiting = open_client(server->text_port());  // waits in the backlog

  // Every descriptor taken: the soft limit lowered to the highest in use, the gaps filled.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) fillers.push_back(fd);

  for (int i = 0; i < 50; ++i) server->poll_once(0);
  const uint64_t failures = server->accept_failures();
  const bool paused = server->accepting_paused();
  const Exchange served = talk_on(open, text_post(), Pace::kAtOnce);
  close(open);  // a descriptor comes free, on both ends

  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(failures, 1u);
  EXPECT_TRUE(paused);
  EXPECT_EQ(served.answer, "OK");
  EXPECT_EQ(lines_with(" server accept failed (Too many open files): accepting paused").size(), 1u)
      << log.str();

  const Exchange next = talk_on(waiting, text_post(), Pace::kAtOnce);
  close(waiting);
  EXPECT_EQ(next.answer, "OK");
  EXPECT_FALSE(server->accepting_paused());
  EXPECT_EQ(lines_with(" server accepting again").size(), 1u) << log.str();
}

// A burst of connections waits in the listening socket's backlog until the server accepts it:
// every one is connected before the server has accepted any.
TEST_F(TelemetrySocketLimitsTest, ABurstOfConnectionsWaitsInTheBacklog) {
  start(sim::SocketServerOptions());
  const size_t descriptors = open_descriptors();
  size_t somaxconn = 4096;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  const size_t burst = std::min<size_t>(200, somaxconn);
  std::vector<int> clients;
  for (size_t i = 0; i < burst; ++i) clients.push_back(open_client(server->text_port()));

  // Connected, with the server not running: the system completed each connection itself.
  size_t connected = 0;
  for (int round = 0; round < 50 && connected < burst; ++round) {
    std::vector<pollfd> fds;
    for (int fd : clients) fds.push_back({fd, POLLOUT, 0});
    poll(fds.data(), fds.size(), 100);
    connected = 0;
    for (const pollfd& p : fds) {
      int error = -1;
      socklen_t len = sizeof error;
      getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
      connected += (p.revents & POLLOUT) && error == 0 ? 1 : 0;
    }
  }
  EXPECT_EQ(connected, burst);

  const std::string post = text_post();
  for (int fd : clients) send(fd, post.data(), post.size(), MSG_NOSIGNAL);
  std::vector<std::string> answers(burst);
  size_t answered = 0;
  for (int round = 0; round < 2000 && answered < burst; ++round) {
    server->poll_once(5);
    answered = 0;
    for (size_t i = 0; i < burst; ++i) {
      char buf[16];
      const ssize_t n = recv(clients[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) answers[i].append(buf, static_cast<size_t>(n));
      answered += answers[i] == "OK" ? 1 : 0;
    }
  }
  EXPECT_EQ(answered, burst);
  EXPECT_EQ(server->service().point_count(), burst);
  for (int fd : clients) close(fd);
  expectIdle(descriptors);
}

// A flood of garbage datagrams: each is judged and logged, but the server keeps only the last
// lines and findings; a datagram of the client's is stored after it.
TEST_F(TelemetrySocketLimitsTest, AFloodOfDatagramsLeavesABoundedLog) {
  start(sim::SocketServerOptions());
  const sim::TelemetryLimits& limits = server->service().limits();
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->udp_port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int kFlood = 10000;
  for (int i = 0; i < kFlood; ++i) {
    const std::string junk = "garbage " + std::to_string(i) + std::string(i % 300, '\x1b');
    sendto(udp, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (i % 64 == 63) server->poll_once(0);  // the socket's buffer never overflows
  }
  const std::string post = text_post("SigS:9");
  sendto(udp, post.data(), post.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(udp);
  EXPECT_TRUE(serveUntil([this] { return server->service().point_count() == 1; }));

  const sim::TelemetryService& s = server->service();
  EXPECT_GT(s.requests_logged(), limits.log_lines);
  EXPECT_LE(s.requests_logged(), static_cast<uint64_t>(kFlood) + 1);
  EXPECT_EQ(s.findings_made(), s.requests_logged() - 1);
  EXPECT_EQ(s.log().size(), limits.log_lines);
  EXPECT_EQ(s.findings().size(), limits.findings);
  EXPECT_NE(s.log().back().find(" udp POST dev 1 dots -> stored"), std::string::npos);
}

}  // namespace
