// What crosses the air for known exchanges on the in-memory network, and the modem's connected
// and transmitting time from a scripted pattern of packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/net.h"
#include "network_test_peer.h"
#include "sim/air_meter.h"

namespace nettest {
namespace {

constexpr sim::TimeUs kS = 1000000;

sim::AirMeter::Address address(IPAddress ip) {
  return (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) | (uint32_t{ip[2]} << 8) | ip[3];
}

class AirTest : public NetFixture {
 protected:
  const sim::AirCounts& peer_air() { return net().air().counts().at(address(peer_ip())); }
};

// Connect, 100 B up, 50 B down, the device closes: every packet with its 40 B header.
TEST_F(AirTest, CountsAKnownExchangeSegmentBySegment) {
  peer.greeting = std::string(50, 'g');
  TCPClient client;
  ASSERT_EQ(client.connect(peer_ip(), kPort), 1);
  const std::string up(100, 'u');
  ASSERT_EQ(client.write(reinterpret_cast<const uint8_t*>(up.data()), up.size()), 100u);
  run_for(kLatency * 2);
  client.stop();
  run_for(kLatency * 2);
  peer.last().link->close();  // after the device's close: nothing more on the air

  const sim::AirCounts& c = peer_air();
  EXPECT_EQ(c.payload_up, 100u);
  EXPECT_EQ(c.payload_down, 50u);
  EXPECT_EQ(c.handshake_bytes, 3u * 40);  // SYN, SYN-ACK, ACK
  EXPECT_EQ(c.close_bytes, 4u * 40);      // FIN and ACK each way
  // Up: SYN, ACK, the data segment, the ACK of the greeting, FIN, ACK.
  EXPECT_EQ(c.header_up, 6u * 40);
  EXPECT_EQ(c.header_down, 5u * 40);
  EXPECT_EQ(c.total(), 100u + 50u + 11u * 40);
  EXPECT_EQ(c.connections, 1u);
  EXPECT_EQ(c.billed, c.total());  // no minimum set
}

TEST_F(AirTest, SplitsLongWritesIntoSegmentsAndAcksThemAsSet) {
  sim::AirConfig cfg;
  cfg.segment_bytes = 500;
  cfg.segments_per_ack = 2;
  net().air().configure(cfg);
  TCPClient client;
  ASSERT_EQ(client.connect(peer_ip(), kPort), 1);
  const std::string up(1201, 'u');  // three segments, two ACKs
  ASSERT_EQ(client.write(reinterpret_cast<const uint8_t*>(up.data()), up.size()), up.size());
  const sim::AirCounts& c = peer_air();
  EXPECT_EQ(c.header_up, 2u * 40 + 3u * 40);
  EXPECT_EQ(c.header_down, 1u * 40 + 2u * 40);
}

TEST_F(AirTest, RefusedConnectsAreRetriesOnTheAirAndBilledEachAtTheMinimum) {
  sim::AirConfig cfg;
  cfg.billed_minimum_bytes = 1000;
  net().air().configure(cfg);
  link().refuse = true;
  TCPClient client;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.connect(peer_ip(), kPort), 0);
  const sim::AirCounts& c = peer_air();
  EXPECT_EQ(c.refused, 3u);
  EXPECT_EQ(c.total(), 3u * 80);  // a SYN and a reset each
  EXPECT_EQ(c.billed, 3u * 1000);
  // A name that does not resolve sends nothing to the server.
  net().set_resolvable(kHost, false);
  EXPECT_EQ(client.connect(kHost, kPort), 0);
  EXPECT_EQ(peer_air().refused, 3u);
}

TEST_F(AirTest, BillsAConnectionAboveTheMinimumAtWhatCrossed) {
  sim::AirConfig cfg;
  cfg.billed_minimum_bytes = 200;
  net().air().configure(cfg);
  TCPClient client;
  ASSERT_EQ(client.connect(peer_ip(), kPort), 1);  // 120 B so far
  EXPECT_EQ(peer_air().billed, 200u);
  const std::string up(100, 'u');
  // 100 B, its segment's header and the ACK: 300 B.
  client.write(reinterpret_cast<const uint8_t*>(up.data()), up.size());
  EXPECT_EQ(peer_air().billed, 300u);
}

TEST_F(AirTest, CountsNameLookupsAndDatagrams) {
  // "peer.test": a 12 B header, the name as labels (11 B), type and class: 27 B; the answer
  // adds a 16 B address record. Each in a 28 B UDP/IP datagram.
  ASSERT_TRUE(static_cast<bool>(Cellular.resolve(kHost)));
  net().set_resolvable(kHost, false);
  ASSERT_FALSE(static_cast<bool>(Cellular.resolve(kHost)));
  Cellular.resolve("10.0.0.5");  // an address is asked of nobody
  const sim::AirCounts& dns = net().air().counts().at(sim::AirMeter::kLookups);
  EXPECT_EQ(dns.payload_up, 2u * 27);
  EXPECT_EQ(dns.payload_down, 27u + 16 + 27);
  EXPECT_EQ(dns.header_up + dns.header_down, 4u * 28);
  EXPECT_EQ(dns.datagrams, 4u);

  UDP udp;
  ASSERT_TRUE(udp.setBuffer(64));
  ASSERT_EQ(udp.begin(7001), 1);
  ASSERT_GT(udp.beginPacket(peer_ip(), 7002), 0);
  const std::string payload(20, 'd');
  udp.write(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  ASSERT_EQ(udp.endPacket(), 20);
  const sim::AirCounts& c = net().air().counts().at(address(peer_ip()));
  EXPECT_EQ(c.total(), 48u);
  EXPECT_EQ(c.datagrams, 1u);
}

TEST_F(AirTest, ALostPowerSendsNoClose) {
  TCPClient client;
  ASSERT_EQ(client.connect(peer_ip(), kPort), 1);
  net().close_device_sockets();
  EXPECT_EQ(peer_air().close_bytes, 0u);
}

// Packets at scripted times with a 10 s tail: connected from each packet to 10 s after the
// last one of its run.
TEST(ModemTime, ConnectedFromEachPacketUntilTheTailRunsOut) {
  sim::AirMeter m;
  sim::AirConfig cfg;
  cfg.uplink_bits_per_s = 8000;  // 1 B a millisecond
  m.configure(cfg);
  const sim::AirMeter::Address a = 1;
  uint64_t session = 0;
  m.data(a, true, 60, session, 0);        // 100 B on the air up: 100 ms
  m.data(a, false, 10, session, 5 * kS);  // down: its ACK up, 40 B
  m.data(a, true, 60, session, 30 * kS);  // after a gap longer than the tail
  struct Case {
    sim::TimeUs at;
    sim::TimeUs connected_us;
  };
  for (const Case& c : std::vector<Case>{
           {30 * kS, 15 * kS}, {33 * kS, 18 * kS}, {40 * kS, 25 * kS}, {100 * kS, 25 * kS}}) {
    EXPECT_EQ(m.modem_until(c.at).connected_us, c.connected_us) << c.at;
  }
  EXPECT_EQ(m.modem_until(100 * kS).transmitting_us, 240000u);
  // A heartbeat within every tail keeps it connected throughout.
  sim::AirMeter beat;
  beat.configure(cfg);
  for (sim::TimeUs t = 0; t <= 3600 * kS; t += 10 * kS) beat.data(a, true, 20, session, t);
  EXPECT_EQ(beat.modem_until(3610 * kS).connected_us, 3610 * kS);
}

}  // namespace
}  // namespace nettest
