// The standalone server's socket loop on the loopback interface: a text POST, an HTTP last-value
// read and a datagram are handled and logged. The test drives the server's poll loop itself and
// asserts nothing about time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/peers/telemetry_socket_server.h"

namespace {

constexpr char kToken[] = "DEVT-Test0123456789abcdefghijklmnop";

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

class TelemetrySocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SocketServerOptions options;
    options.text_port = 0;
    options.http_port = 0;
    options.udp_port = 0;
    options.token = kToken;
    server = std::make_unique<sim::TelemetrySocketServer>(options, &log);
    ASSERT_TRUE(server->open()) << server->error();
  }

  // A connected client socket; reads give up after a safety limit so a fault cannot hang.
  int connectTo(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr = loopback(port);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // Runs the server until `done` holds (at most a bounded number of rounds).
  void serveUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) server->poll_once(10);
  }

  // Reads until the server closes its side.
  std::string readAll(int fd) {
    std::string out;
    char buf[512];
    for (;;) {
      serveUntil([] { return true; });
      server->poll_once(10);
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return out;
    }
  }

  std::ostringstream log;
  std::unique_ptr<sim::TelemetrySocketServer> server;
};

TEST_F(TelemetrySocketServerTest, StoresAPostAndAnswersTheLastValue) {
  const std::string post =
      std::string("TelemetryDevice/3.2|POST|") + kToken + "|dev:dev=>Level_cm:21.5,Rssi:40|end";
  int fd = connectTo(server->text_port());
  ASSERT_EQ(send(fd, post.data(), post.size(), 0), static_cast<ssize_t>(post.size()));
  EXPECT_EQ(readAll(fd), "OK");
  close(fd);
  EXPECT_EQ(server->service().point_count(), 2u);

  const std::string get = std::string("GET /api/v1.6/devices/dev/Level_cm/lv HTTP/1.1\r\n") +
                          "Host: x\r\nX-Auth-Token: " + kToken + "\r\n\r\n";
  fd = connectTo(server->http_port());
  ASSERT_EQ(send(fd, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
  const std::string answer = readAll(fd);
  close(fd);
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "4\r\n21.5\r\n0\r\n\r\n");

  const std::string datagram =
      std::string("TelemetryDevice/3.2|POST|") + kToken + "|dev:dev=>SigS:9|end";
  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = loopback(server->udp_port());
  sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(udp);
  serveUntil([this] { return server->service().point_count() == 3u; });
  EXPECT_EQ(server->service().point_count(), 3u);

  // Every request is logged on the server's output, one line each.
  const std::string text = log.str();
  EXPECT_NE(text.find(" tcp POST dev 2 dots -> OK\n"), std::string::npos);
  EXPECT_NE(text.find(" http LV dev:Level_cm -> 200 21.5\n"), std::string::npos);
  EXPECT_NE(text.find(" udp POST dev 1 dots -> stored\n"), std::string::npos);
  // Each request keeps the formats.
  EXPECT_EQ(text.find("FINDING"), std::string::npos) << text;
  EXPECT_TRUE(server->service().findings().empty());
}

// A malformed request on each socket is answered as ever and printed as a FINDING line with
// the log's time column; a datagram larger than any the client sends is judged whole.
TEST_F(TelemetrySocketServerTest, PrintsAFindingLineForEachMalformedRequest) {
  const std::string post =
      std::string("TelemetryDevice/3.2|POST|") + kToken + "|dev:dev=>Level_cm:|end";
  int fd = connectTo(server->text_port());
  ASSERT_EQ(send(fd, post.data(), post.size(), 0), static_cast<ssize_t>(post.size()));
  EXPECT_EQ(readAll(fd), "ERROR|bad value");
  close(fd);

  const std::string datagram = std::string("TelemetryDevice/3.2|POST|") + kToken + "|dev:dev=>" +
                               std::string(3000, 'L') + ":1|end";
  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = loopback(server->udp_port());
  sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(udp);
  serveUntil([this] { return server->service().findings().size() == 2u; });

  const std::string nonsense = "NONSENSE\r\n\r\n";
  fd = connectTo(server->http_port());
  ASSERT_EQ(send(fd, nonsense.data(), nonsense.size(), 0), static_cast<ssize_t>(nonsense.size()));
  EXPECT_EQ(readAll(fd).substr(0, 24), "HTTP/1.1 400 Bad Request");
  close(fd);

  const std::vector<sim::TelemetryFinding>& findings = server->service().findings();
  ASSERT_EQ(findings.size(), 3u);
  const std::string expected[] = {
      " tcp dot without a value: \"Level_cm:\"",
      " udp over-long payload: " + std::to_string(datagram.size()) + " bytes, at most 699: ",
      " http unreadable HTTP request: \"NONSENSE\\r\\n\\r\\n\"",
  };
  std::istringstream lines(log.str());
  std::vector<std::string> printed;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("FINDING ", 0) == 0) printed.push_back(line);
  }
  ASSERT_EQ(printed.size(), 3u) << log.str();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(printed[i], "FINDING " + sim::finding_line(findings[i]));
    // "FINDING " then the twelve digits of the log's time column.
    EXPECT_EQ(printed[i].find_first_not_of("0123456789", 8), 20u) << printed[i];
    EXPECT_EQ(printed[i].find(expected[i]), 20u) << printed[i];
  }
}

}  // namespace
