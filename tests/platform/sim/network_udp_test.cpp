// UDP datagrams and name resolution of the simulated device over the in-memory network.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "network_test_peer.h"

namespace nettest {
namespace {

// Sends UDP datagrams through the device's UDP class and resolves names through Cellular, checking
// each result against a simulated network whose timing NetFixture sets. A send goes through
// setBuffer, begin, beginPacket, write and endPacket, and a successful one reaches the recording
// listener only when virtual time has moved on by the link latency. Tests therefore advance the
// clock before they look at what arrived. Two tables of cases drive the parameterised tests, and
// the network's counters tell a lost datagram from one that was never sent.
constexpr uint16_t kUdpPort = 9012;

class RecordingUdpPeer : public sim::UdpService {
 public:
  struct Datagram {
    uint16_t from_port;
    std::string bytes;
    sim::TimeUs at;
  };
  void on_datagram(uint16_t from_port, const uint8_t* data, size_t len) override {
    got.push_back({from_port, std::string(reinterpret_cast<const char*>(data), len),
                   sim::device().clock().now()});
  }
  std::vector<Datagram> got;
};

class Udp : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    // NetFixture::SetUp resets the device, so the listener is registered after it. The network is
    // given a plain pointer to a fixture member, which is still alive when TearDown resets the
    // device again.
    net().listen_udp(peer_ip(), kUdpPort, &listener);
  }
  RecordingUdpPeer listener;
};

TEST_F(Udp, DatagramArrivesAfterTheLatencyFromTheBoundPort) {
  UDP udp;
  ASSERT_TRUE(udp.setBuffer(701));
  ASSERT_EQ(udp.begin(kUdpPort), 1);
  ASSERT_EQ(udp.beginPacket(peer_ip(), kUdpPort), 701);
  const std::string payload = "agent|POST|token|dev=>Level_cm:42.5|end";
  ASSERT_EQ(udp.write(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
            payload.size());
  ASSERT_EQ(udp.endPacket(), static_cast<int>(payload.size()));
  // Taken after endPacket returns, so the latency counts from the end of that call: at 29999 us
  // the datagram is still on its way, and the next microsecond delivers it.
  const sim::TimeUs sent = now();
  run_until(sent + kLatency - 1);
  EXPECT_TRUE(listener.got.empty());
  run_for(1);
  ASSERT_EQ(listener.got.size(), 1u);
  EXPECT_EQ(listener.got[0].bytes, payload);
  EXPECT_EQ(listener.got[0].from_port, kUdpPort);
  EXPECT_EQ(net().stats().datagrams, 1u);
}

// One row of the send table. begin_result is compared only when bind is set and
// begin_packet_result only when begin_packet is set; in other rows their values have no effect.
struct UdpCase {
  const char* name;
  size_t buffer;  // 0: no setBuffer
  bool bind;
  bool port_taken;  // another socket holds the port
  bool listening;
  bool write_error;
  bool begin_packet;
  std::string payload;
  uint8_t begin_result;
  int begin_packet_result;
  size_t written;
  int sent;
  const char* delivered;  // null: nothing arrives
  uint64_t lost;
};

void PrintTo(const UdpCase& c, std::ostream* os) {
  *os << c.name;
}

// Faults show up at different calls. Without a bound port or with a link write error, write still
// returns 3 for "abc" and endPacket returns -1; without a buffer or a begun packet, write already
// returns 0. In CutToTheBuffer, 12 bytes meet a buffer of 8, so write and endPacket both report 8
// and the first 8 characters arrive. An empty payload makes endPacket return 0, which is a
// success: an empty datagram is delivered.
const UdpCase kUdpCases[] = {
    {"Delivered", 64, true, false, true, false, true, "abc", 1, 64, 3, 3, "abc", 0},
    {"CutToTheBuffer", 8, true, false, true, false, true, "0123456789AB", 1, 8, 8, 8, "01234567",
     0},
    {"NoBuffer", 0, true, false, true, false, true, "abc", 1, 0, 0, -1, nullptr, 0},
    {"NoListenerIsLostButSent", 64, true, false, false, false, true, "abc", 1, 64, 3, 3, nullptr,
     1},
    {"NotBound", 64, false, false, true, false, true, "abc", 0, 64, 3, -1, nullptr, 0},
    {"PortTaken", 64, true, true, true, false, true, "abc", 0, 64, 3, -1, nullptr, 0},
    {"LinkWriteError", 64, true, false, true, true, true, "abc", 1, 64, 3, -1, nullptr, 0},
    {"NoPacketBegun", 64, true, false, true, false, false, "abc", 1, 0, 0, -1, nullptr, 0},
    {"EmptyPayload", 64, true, false, true, false, true, "", 1, 64, 0, 0, "", 0},
};

class UdpSend : public Udp, public ::testing::WithParamInterface<UdpCase> {};

TEST_P(UdpSend, ResultsAndDelivery) {
  const UdpCase& c = GetParam();
  // Declared outside the if so that it still holds the port when udp tries to bind it below.
  UDP holder;
  if (c.port_taken) {
    ASSERT_EQ(holder.begin(kUdpPort), 1);
  }
  // The fixture has already registered the listener, so rows without one take it away again.
  if (!c.listening) net().unlisten(peer_ip(), kUdpPort);
  net().link(peer_ip(), kUdpPort).write_error = c.write_error;

  UDP udp;
  if (c.buffer > 0) {
    ASSERT_TRUE(udp.setBuffer(c.buffer));
  }
  if (c.bind) {
    EXPECT_EQ(udp.begin(kUdpPort), c.begin_result);
  }
  if (c.begin_packet) {
    EXPECT_EQ(udp.beginPacket(peer_ip(), kUdpPort), c.begin_packet_result);
  }
  EXPECT_EQ(udp.write(reinterpret_cast<const uint8_t*>(c.payload.data()), c.payload.size()),
            c.written);
  EXPECT_EQ(udp.endPacket(), c.sent);
  run_for(kLatency);

  // A null pointer expects no datagram at all, while "" expects exactly one with no bytes, so the
  // two must not be merged into a test for emptiness.
  if (c.delivered != nullptr) {
    ASSERT_EQ(listener.got.size(), 1u);
    EXPECT_EQ(listener.got[0].bytes, c.delivered);
  } else {
    EXPECT_TRUE(listener.got.empty());
  }
  // Loss means a datagram that was sent but found no listener. A send that fails with -1 leaves
  // this counter at 0.
  EXPECT_EQ(net().stats().datagrams_lost, c.lost);
}

INSTANTIATE_TEST_SUITE_P(Udp, UdpSend, ::testing::ValuesIn(kUdpCases), case_name<UdpCase>);

TEST_F(Udp, SetBufferReplacesTheBuffer) {
  UDP udp;
  EXPECT_EQ(udp.beginPacket(peer_ip(), kUdpPort), 0);
  ASSERT_TRUE(udp.setBuffer(10));
  EXPECT_EQ(udp.beginPacket(peer_ip(), kUdpPort), 10);
  ASSERT_TRUE(udp.setBuffer(20));
  // The packet begun in the old buffer is gone.
  EXPECT_EQ(udp.write(reinterpret_cast<const uint8_t*>("x"), 1), 0u);
  EXPECT_EQ(udp.beginPacket(peer_ip(), kUdpPort), 20);
  // A size of 0 is refused, yet the 20-byte buffer is gone afterwards: the next beginPacket offers
  // 0 bytes.
  EXPECT_FALSE(udp.setBuffer(0));
  EXPECT_EQ(udp.beginPacket(peer_ip(), kUdpPort), 0);
}

TEST_F(Udp, StopUnbindsButKeepsTheBuffer) {
  UDP udp;
  ASSERT_TRUE(udp.setBuffer(32));
  ASSERT_EQ(udp.begin(kUdpPort), 1);
  udp.stop();
  EXPECT_EQ(udp.beginPacket(peer_ip(), kUdpPort), 32);
  EXPECT_EQ(udp.write(reinterpret_cast<const uint8_t*>("abc"), 3), 3u);
  // Filling the packet needs only the buffer, which survived stop(); sending needs the bound port,
  // so the failure appears here.
  EXPECT_EQ(udp.endPacket(), -1);
  UDP other;
  EXPECT_EQ(other.begin(kUdpPort), 1);  // the port is free again
  run_for(kLatency);
  EXPECT_TRUE(listener.got.empty());
}

TEST_F(Udp, TheListenerIsTheOneThereWhenTheDatagramArrives) {
  UDP udp;
  ASSERT_TRUE(udp.setBuffer(16));
  ASSERT_EQ(udp.begin(kUdpPort), 1);
  ASSERT_EQ(udp.beginPacket(peer_ip(), kUdpPort), 16);
  udp.write(reinterpret_cast<const uint8_t*>("abc"), 3);
  ASSERT_EQ(udp.endPacket(), 3);
  // endPacket has already reported success and the datagram is in flight. Removing the listener
  // now turns it into a loss, since the lookup happens on arrival.
  net().unlisten(peer_ip(), kUdpPort);
  run_for(kLatency);
  EXPECT_TRUE(listener.got.empty());
  EXPECT_EQ(net().stats().datagrams_lost, 1u);
}

struct ResolveCase {
  const char* name;
  std::function<void(sim::Network&)> arrange;
  const char* host;
  IPAddress expected;
};

void PrintTo(const ResolveCase& c, std::ostream* os) {
  *os << c.name;
}

void no_change(sim::Network&) {}

// An expected value of IPAddress() stands for a failed lookup.
const ResolveCase kResolveCases[] = {
    {"Registered", no_change, kHost, peer_ip()},
    {"Unknown", no_change, "nowhere.test", IPAddress()},
    {"MadeUnresolvable", [](sim::Network& n) { n.set_resolvable(kHost, false); }, kHost,
     IPAddress()},
    {"ResolvableAgain",
     [](sim::Network& n) {
       n.set_resolvable(kHost, false);
       n.set_resolvable(kHost, true);
     },
     kHost, peer_ip()},
    {"ReRegistered", [](sim::Network& n) { n.add_host(kHost, IPAddress(192, 168, 1, 9)); }, kHost,
     IPAddress(192, 168, 1, 9)},
    {"UnresolvableBeforeRegistered",
     [](sim::Network& n) {
       // The mark is kept by name, even for a host not yet known, and add_host does not clear it.
       n.set_resolvable("late.test", false);
       n.add_host("late.test", IPAddress(1, 2, 3, 4));
     },
     "late.test", IPAddress()},
    {"DottedText", no_change, "172.16.0.1", IPAddress(172, 16, 0, 1)},
    {"DottedTooFewParts", no_change, "10.0.0", IPAddress()},
    {"DottedOctetTooLarge", no_change, "10.0.0.256", IPAddress()},
    {"DottedTrailingText", no_change, "10.0.0.5x", IPAddress()},
    {"Empty", no_change, "", IPAddress()},
    {"Null", no_change, nullptr, IPAddress()},
};

class Resolve : public NetFixture, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(Resolve, AddressAndCost) {
  const ResolveCase& c = GetParam();
  c.arrange(net());
  // Read after arrange, so that only the lookup is measured.
  const sim::TimeUs t0 = now();
  const IPAddress got = Cellular.resolve(c.host);
  EXPECT_EQ(got, c.expected);
  // Failed lookups, dotted addresses and null cost the same 50000 us as a registered name, with no
  // 11 us call cost on top.
  EXPECT_EQ(now() - t0, kResolve);
  // An empty IPAddress converts to false, so the expected address also decides whether one failure
  // should have been counted.
  EXPECT_EQ(net().stats().resolve_failures, c.expected ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Names, Resolve, ::testing::ValuesIn(kResolveCases),
                         case_name<ResolveCase>);

}  // namespace
}  // namespace nettest
