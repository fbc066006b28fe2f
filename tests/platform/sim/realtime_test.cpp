// Real-time mode: the device's sockets over real loopback sockets, and the pacing of virtual
// time to the wall clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device/platform.h"
#include "sim/device.h"
#include "sim/realtime.h"

namespace {

// A loopback socket of the host on an ephemeral port.
struct LoopbackSocket {
  int fd = -1;
  uint16_t port = 0;
  explicit LoopbackSocket(int type) {
    fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed sin_port asks the kernel for a free port, so parallel test runs do not collide;
    // getsockname then reads back the number it chose.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Listening from construction lets a client's connect complete in the backlog before any
    // thread calls accept. Datagram sockets have no such step.
    if (type == SOCK_STREAM) listen(fd, 1);
  }
  ~LoopbackSocket() { close(fd); }
};

class RealtimeSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset_device();
    sim::set_socket_backend(&backend);
  }
  // The device is given a pointer to a member of this fixture, so it is cleared here, before the
  // fixture and its backend are destroyed.
  void TearDown() override { sim::set_socket_backend(nullptr); }
  sim::RealSocketBackend backend;
};

TEST_F(RealtimeSockets, MappedServiceIsReachedOverARealConnection) {
  LoopbackSocket server(SOCK_STREAM);
  backend.map_service("svc.sampler.test", 80, {"127.0.0.1", server.port});
  // The server answers one request and closes; it waits at most 5 s for the device.
  std::thread peer([&] {
    pollfd p{server.fd, POLLIN, 0};
    // Giving up after the timeout lets the thread end, so that join returns even if the device
    // never connects.
    if (poll(&p, 1, 5000) != 1) return;
    const int conn = accept(server.fd, nullptr, nullptr);
    char buf[16] = {};
    pollfd q{conn, POLLIN, 0};
    if (poll(&q, 1, 5000) == 1 && recv(conn, buf, sizeof buf - 1, 0) == 4) {
      // MSG_NOSIGNAL makes a send to an already closed connection return an error instead of
      // raising SIGPIPE, which would end the whole test process.
      send(conn, "pong", 4, MSG_NOSIGNAL);
    }
    close(conn);
  });

  TCPClient client;
  ASSERT_EQ(client.connect("svc.sampler.test", 80), 1);
  EXPECT_EQ(client.write(reinterpret_cast<const uint8_t*>("ping"), 4), 4u);
  // Four of the eight zeroed bytes are filled, so the rest terminate the string compared below.
  char answer[8] = {};
  EXPECT_EQ(client.readBytes(answer, 4), 4u);
  EXPECT_EQ(std::string(answer), "pong");
  peer.join();
  // The server has closed and everything it sent is read.
  char more[4];
  // The join above guarantees that the server's close has already happened, so this read meets the
  // end of the stream.
  EXPECT_EQ(client.readBytes(more, 1), 0u);
  EXPECT_FALSE(client.connected());
}

// A server that sends far more than the device reads: the backend holds no more than its
// receive window, the rest waits on the server's side, and every byte still arrives in order.
TEST_F(RealtimeSockets, ReceivedBytesBeyondTheWindowWaitAtTheServer) {
  LoopbackSocket server(SOCK_STREAM);
  backend.map_service("svc.sampler.test", 80, {"127.0.0.1", server.port});
  constexpr size_t kSent = 32 * 1024 * 1024;  // more than the host's socket buffers hold
  std::atomic<size_t> sent{0};
  std::thread peer([&] {
    pollfd p{server.fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;
    const int conn = accept(server.fd, nullptr, nullptr);
    std::string bytes(kSent, '\0');
    for (size_t i = 0; i < kSent; ++i) bytes[i] = static_cast<char>(i % 251);
    timeval limit{10, 0};  // a device that stops reading ends the test, not this thread
    setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    while (sent < kSent) {
      const ssize_t n = send(conn, bytes.data() + sent, kSent - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    close(conn);
  });

  TCPClient client;
  ASSERT_EQ(client.connect("svc.sampler.test", 80), 1);
  const int32_t handle = 1;  // the backend's first connection
  // Bounded wait for the server to fill every buffer it can.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!backend.tcp_held_back(handle) && std::chrono::steady_clock::now() < deadline) {
    EXPECT_LE(backend.tcp_readable(handle), backend.receive_window);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(backend.tcp_held_back(handle));
  EXPECT_EQ(backend.tcp_readable(handle), backend.receive_window);
  EXPECT_LT(sent.load(), kSent) << "the server was never held back";

  std::vector<uint8_t> got(kSent + 1);
  EXPECT_EQ(client.readBytes(reinterpret_cast<char*>(got.data()), got.size()), kSent);
  bool in_order = true;
  for (size_t i = 0; i < kSent; ++i) in_order &= got[i] == static_cast<uint8_t>(i % 251);
  EXPECT_TRUE(in_order);
  peer.join();
}

TEST_F(RealtimeSockets, UnmappedNamesDoNotResolveAndUnmappedPortsRefuse) {
  LoopbackSocket server(SOCK_STREAM);
  backend.map_service("svc.sampler.test", 80, {"127.0.0.1", server.port});
  EXPECT_FALSE(static_cast<bool>(Cellular.resolve("other.sampler.test")));
  EXPECT_TRUE(static_cast<bool>(Cellular.resolve("svc.sampler.test")));
  TCPClient client;
  // The name resolves, but only its port 80 is mapped, so the connection fails at the port.
  EXPECT_EQ(client.connect("svc.sampler.test", 81), 0);
  EXPECT_EQ(client.connect("other.sampler.test", 80), 0);
}

// Redirects from address to address: the backend reaches the first addresses it was sent to,
// and refuses new ones past them (counted) while the known ones still resolve.
TEST_F(RealtimeSockets, UnmappedAddressesPastTheLimitDoNotResolve) {
  const auto address = [](size_t i) {
    return "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
  };
  constexpr size_t kLimit = sim::RealSocketBackend::kMaxUnmappedAddresses;
  for (size_t i = 0; i < kLimit; ++i) {
    ASSERT_TRUE(static_cast<bool>(backend.resolve_unmapped(address(i).c_str()))) << address(i);
  }
  EXPECT_FALSE(static_cast<bool>(backend.resolve_unmapped(address(kLimit).c_str())));
  EXPECT_FALSE(backend.reaches(IPAddress(10, 0, 1, 7)));  // address(kLimit)
  EXPECT_EQ(backend.unmapped_refused(), 1u);
  const IPAddress known = backend.resolve_unmapped(address(0).c_str());
  EXPECT_EQ(known, IPAddress(10, 0, 0, 1));
  EXPECT_TRUE(backend.reaches(known));
  EXPECT_EQ(backend.unmapped_refused(), 1u);
}

TEST_F(RealtimeSockets, DatagramReachesTheMappedService) {
  LoopbackSocket server(SOCK_DGRAM);
  backend.map_service("svc.sampler.test", 9012, {"127.0.0.1", server.port});
  UDP udp;
  ASSERT_TRUE(udp.setBuffer(64));
  ASSERT_EQ(udp.begin(9012), 1);
  ASSERT_GT(udp.beginPacket(Cellular.resolve("svc.sampler.test"), 9012), 0);
  udp.write(reinterpret_cast<const uint8_t*>("dots"), 4);
  EXPECT_EQ(udp.endPacket(), 4);

  // Waiting with a limit keeps a lost datagram from blocking recv forever.
  pollfd p{server.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char buf[16] = {};
  EXPECT_EQ(recv(server.fd, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf), "dots");
}

TEST(RealtimePacer, VirtualTimeNeverRunsAheadOfTheWallClock) {
  sim::reset_device();
  sim::RealtimePacer pacer(std::chrono::milliseconds(1));
  // Taken before the pacer starts, so the measured span can only be longer than the paced one.
  const auto wall_start = std::chrono::steady_clock::now();
  pacer.start();
  delay(30);
  const auto wall = std::chrono::steady_clock::now() - wall_start;
  // Only a lower bound is checked, so a slow host cannot fail the test: 30 ms of virtual delay
  // must take at least 29 ms of real time.
  EXPECT_GE(wall, std::chrono::milliseconds(29));
}

}  // namespace
