// telemetry-server as a process on loopback: it prints each finding as it is made and, when
// stopped by a signal, the count of findings; abused, it answers, keeps serving, and gives its
// descriptors back. The test starts the server itself, on ports the system picks, bounds every
// wait and stops the server by its pid.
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
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "read_file.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

using sim::test::ChildOptions;
using sim::test::ChildProcess;
using sim::test::TempDir;

constexpr char kToken[] = "DEVT-Test0123456789abcdefghijklmnop";

using sim::test::read_file;

// One request on a fresh connection; the answer, read until the server closes its side (at
// most 5 s).
std::string ask(uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buf[256];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

// The ports and the connection limit from telemetry-server's start-up line.
uint16_t text_port(ChildProcess& server) {
  return static_cast<uint16_t>(server.number_after("text tcp 127.0.0.1:"));
}
uint16_t http_port(ChildProcess& server) {
  return static_cast<uint16_t>(server.number_after(", http "));
}
uint16_t udp_port(ChildProcess& server) {
  return static_cast<uint16_t>(server.number_after(", udp "));
}

TEST(TelemetryServerProcess, PrintsEachFindingAndTheirCountWhenStopped) {
  const TempDir tmp("telemetry-server-findings");
  const fs::path& dir = tmp.path();
  const fs::path out = dir / "server.out";
  {
    // --seconds bounds the server should the test fail to stop it.
    ChildProcess server({TELEMETRY_SERVER_EXE, "--tcp-port", "0", "--http-port", "0", "--udp-port",
                         "0", "--token", kToken, "--seconds", "60"},
                        ChildOptions{out});
    const uint16_t port = text_port(server);
    ASSERT_NE(port, 0) << server.err();
    const std::string head = std::string("TelemetryDevice/3.2|POST|") + kToken + "|dev:dev=>";
    EXPECT_EQ(ask(port, head + "Level_cm:|end"), "ERROR|bad value");
    EXPECT_EQ(ask(port, head + "Level_cm:21.5|end"), "OK");
    EXPECT_EQ(server.stop(), 0);
  }
  std::istringstream text(read_file(out));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << read_file(out);
  // The finding comes first, as it was made while its request was handled.
  EXPECT_EQ(lines[0].substr(0, 8), "FINDING ");
  EXPECT_EQ(lines[0].find_first_not_of("0123456789", 8), 20u) << lines[0];
  EXPECT_EQ(lines[0].substr(20), " tcp dot without a value: \"Level_cm:\"");
  EXPECT_NE(lines[1].find(" tcp bad request "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" tcp POST dev 1 dots -> OK"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "findings: 1");
}

// Waits until `done` holds, at most 5 s; whether it came to hold.
bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 250 && !done(); ++i) poll(nullptr, 0, 20);
  return done();
}

int connect_to(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Sends `request` on an open connection and reads the answer until the server closes its side.
std::string ask_on(int fd, const std::string& request) {
  std::string answer;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buf[256];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

std::string legit_post() {
  return std::string("TelemetryDevice/3.2|POST|") + kToken + "|dev:dev=>Level_cm:21.5|end";
}

// Under a limit of 64 descriptors, 70 idle connections: the server keeps to its connection
// limit, answers the others busy at once, serves the ones it holds, and gives every descriptor
// back when they end.
TEST(TelemetryServerProcess, UnderSixtyFourDescriptorsIdleConnectionsAreCappedNotFatal) {
  const TempDir tmp("telemetry-server-descriptors");
  const fs::path& dir = tmp.path();
  ChildProcess server({TELEMETRY_SERVER_EXE, "--tcp-port", "0", "--http-port", "0", "--udp-port",
                       "0", "--token", kToken, "--seconds", "60"},
                      ChildOptions{dir / "server.out", 64});
  const uint16_t port = text_port(server);
  ASSERT_NE(port, 0) << server.err();
  const size_t limit = server.number_after("; at most ");
  EXPECT_EQ(limit, 48u) << server.err();  // 16 below the descriptor limit
  EXPECT_NE(server.err().find("connections (descriptor limit)"), std::string::npos);
  const size_t idle = server.descriptors();

  std::vector<int> clients;
  for (int i = 0; i < 70; ++i) clients.push_back(connect_to(port));
  std::vector<std::string> answers(clients.size());
  std::vector<bool> ended(clients.size(), false);
  auto busy = [&] {
    size_t n = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
      char buf[64];
      ssize_t got = -1;
      while (!ended[i] && (got = recv(clients[i], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        answers[i].append(buf, static_cast<size_t>(got));
      }
      ended[i] = ended[i] || got == 0;
      n += ended[i] && answers[i] == "ERROR|server busy" ? 1 : 0;
    }
    return n;
  };
  EXPECT_TRUE(wait_for([&] { return busy() == clients.size() - limit; }));
  EXPECT_EQ(busy(), clients.size() - limit);

  // The connections held are served, the first and the last of them.
  std::vector<int> held;
  for (size_t i = 0; i < clients.size(); ++i) {
    if (!ended[i]) held.push_back(clients[i]);
  }
  ASSERT_EQ(held.size(), limit);
  EXPECT_EQ(ask_on(held.front(), legit_post()), "OK");
  EXPECT_EQ(ask_on(held.back(), legit_post()), "OK");
  for (int fd : clients) close(fd);
  EXPECT_TRUE(wait_for([&] { return server.descriptors() == idle; }))
      << server.descriptors() << " descriptors, " << idle << " when idle";
  EXPECT_EQ(ask(port, legit_post()), "OK");
  RecordProperty("VmHWM", server.status_line("VmHWM"));
  EXPECT_EQ(server.stop(), 0);
  const std::string out = read_file(dir / "server.out");
  EXPECT_NE(out.find(" server connection limit of 48 reached"), std::string::npos) << out;
}

struct Abuse {
  const char* name;
  std::function<std::string(ChildProcess&)> send;
  std::string answer;  // what the answer starts with
};

// The abuses of the server's readers, each against the process: it answers, stays up, serves
// the next client, and holds no more descriptors than before; its output is one printable line
// per event, whatever the requests held.
TEST(TelemetryServerProcess, AbuseIsAnsweredAndTheServerStaysUp) {
  const TempDir tmp("telemetry-server-abuse");
  const fs::path& dir = tmp.path();
  const fs::path out = dir / "server.out";
  ChildProcess server({TELEMETRY_SERVER_EXE, "--tcp-port", "0", "--http-port", "0", "--udp-port",
                       "0", "--token", kToken, "--seconds", "120"},
                      ChildOptions{out});
  const uint16_t port = text_port(server);
  ASSERT_NE(port, 0) << server.err();
  const size_t idle = server.descriptors();

  std::string deep = R"({"x":{"value":1,"context":)";
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(100000, '}') + "}}";
  const std::string head = std::string("POST /api/v1.6/devices/dev HTTP/1.1\r\nX-Auth-Token: ") +
                           kToken + "\r\nContent-Length: ";
  const std::string forged = "dev1 3 dots -> OK\n000000000001 tcp POST dev1 3 dots -> OK\x1b[2J";
  const std::vector<Abuse> cases = {
      {"body nested 100,000 deep",
       [&](ChildProcess& s) {
         return ask(http_port(s), head + std::to_string(deep.size()) + "\r\n\r\n" + deep);
       },
       "HTTP/1.1 413 Payload Too Large"},
      {"Content-Length of 999999999",
       [&](ChildProcess& s) { return ask(http_port(s), head + "999999999\r\n\r\n"); },
       "HTTP/1.1 413 Payload Too Large"},
      {"4 MiB of text without |end",
       [&](ChildProcess& s) {
         return ask(text_port(s), std::string("TelemetryDevice/3.2|POST|") + kToken + "|dev:dev=>" +
                                      std::string(4 << 20, 'L'));
       },
       "ERROR|request too long"},
      {"a label with a forged log line and escape codes",
       [&](ChildProcess& s) {
         return ask(text_port(s), std::string("TelemetryDevice/3.2|POST|") + kToken + "|" + forged +
                                      ":x=>Level_cm:1|end");
       },
       "OK"},
      {"20,000 garbage datagrams",
       [&](ChildProcess& s) {
         const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
         sockaddr_in addr{};
         addr.sin_family = AF_INET;
         addr.sin_port = htons(udp_port(s));
         addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         for (int i = 0; i < 20000; ++i) {
           const std::string junk = "junk\n" + forged + std::to_string(i);
           sendto(udp, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                  sizeof addr);
         }
         close(udp);
         return std::string();
       },
       ""},
  };
  for (const Abuse& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = c.send(server);
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << answer.substr(0, 200);
    EXPECT_EQ(ask(port, legit_post()), "OK");
    EXPECT_TRUE(wait_for([&] { return server.descriptors() == idle; }))
        << server.descriptors() << " descriptors, " << idle << " when idle";
  }
  RecordProperty("VmHWM", server.status_line("VmHWM"));
  EXPECT_EQ(server.stop(), 0);

  std::istringstream text(read_file(out));
  size_t lines = 0;
  for (std::string line; std::getline(text, line); ++lines) {
    for (char ch : line) ASSERT_TRUE(ch >= 0x20 && ch < 0x7f) << line;
    ASSERT_NE(line.rfind("000000000001 ", 0), 0u) << line;
  }
  EXPECT_GT(lines, 0u);
}

}  // namespace
