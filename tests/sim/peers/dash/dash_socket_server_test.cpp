// The Dash server on real sockets, on loopback: a plain socket client logs in, pings and writes
// a virtual pin. Every wait is bounded; nothing here measures time.
#include "sim/peers/dash_socket_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "sim/peers/dash_wire.h"

namespace sim {
namespace {

constexpr char kToken[] = "0123456789abcdef0123456789ABCDEF";

class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Lets the server work until `n` bytes have come back (at most 200 rounds of 10 ms).
  std::string receive(DashSocketServer& server, size_t n) {
    std::string got;
    for (int round = 0; round < 200 && got.size() < n; ++round) {
      server.poll_once(10);
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        char buf[256];
        const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
      }
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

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

TEST(DashSocketServer, ReportsAPortItCannotTake) {
  DashSocketOptions sock;
  sock.bind_address = "not-an-address";
  DashSocketServer server(DashPeerOptions{}, sock, nullptr);
  EXPECT_FALSE(server.open());
  EXPECT_NE(server.error().find("not an IPv4 address"), std::string::npos);
}

}  // namespace
}  // namespace sim
