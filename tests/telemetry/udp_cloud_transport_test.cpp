// The send-only transports: one UDP datagram to port 9012 (with the fallback address when the
// name does not resolve) and the cloud event, in virtual time.
#include <gtest/gtest.h>

#include <string>

#include "TmCloud.h"
#include "TmConstants.h"
#include "TmUdp.h"
#include "tm_sim_support.h"

namespace {

using tmtest::kHost;
using tmtest::kToken;
using tmtest::serverIp;

// Carries the literal word TOKEN instead of kToken, so comparing the received bytes shows that the
// transport passes the payload on unchanged.
constexpr char kPayload[] = "TelemetryDevice/3.2|POST|TOKEN|dev:dev=>Rssi:37.5|end";

// Two recorders listen on the same port at different addresses, the server's and the fallback's,
// so a test can tell which address a datagram went to by which recorder holds it.
class TmUdpTest : public tmtest::QuietDeviceTest {
 protected:
  void SetUp() override {
    QuietDeviceTest::SetUp();
    net().listen_udp(serverIp(), TELEMETRY_TCP_PORT, &server);
    // The address is taken from the transport itself, so the tests need no copy of it to keep in
    // step.
    net().listen_udp(TmUDP::fallbackIp(), TELEMETRY_TCP_PORT, &fallback);
  }
  tmtest::DatagramRecorder server;
  tmtest::DatagramRecorder fallback;
  TmUDP udp{kHost, TELEMETRY_TCP_PORT, USER_AGENT, kToken};
};

TEST_F(TmUdpTest, SendsThePayloadAsOneDatagramFromAndToPort9012) {
  EXPECT_TRUE(udp.sendData("dev", "dev", kPayload, nullptr));
  // Delivery happens as the virtual clock moves; with zero link latency one microsecond is enough.
  sim::device().clock().advance(1);
  ASSERT_EQ(server.received.size(), 1u);
  EXPECT_EQ(server.received[0].bytes, kPayload);
  EXPECT_EQ(server.received[0].from_port, TELEMETRY_TCP_PORT);
  EXPECT_TRUE(fallback.received.empty());
  // The socket is closed again: the next send can bind the port afresh.
  EXPECT_TRUE(udp.sendData("dev", "dev", kPayload, nullptr));
  sim::device().clock().advance(1);
  EXPECT_EQ(server.received.size(), 2u);
}

TEST_F(TmUdpTest, UnresolvableNameSendsToTheFallbackAddress) {
  TmUDP lost("nowhere.test", TELEMETRY_TCP_PORT, USER_AGENT, kToken);
  lost.setDebug(true);
  // A failed name lookup is not a failed send: the datagram goes to the fallback address and the
  // call reports success.
  EXPECT_TRUE(lost.sendData("dev", "dev", kPayload, nullptr));
  sim::device().clock().advance(1);
  ASSERT_EQ(fallback.received.size(), 1u);
  EXPECT_EQ(fallback.received[0].bytes, kPayload);
  EXPECT_TRUE(server.received.empty());
  const IPAddress ip = TmUDP::fallbackIp();
  const std::string dotted = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                             std::to_string(ip[2]) + "." + std::to_string(ip[3]);
  // The trailing spaces belong to the expected text, because consoleCount matches the line
  // exactly.
  EXPECT_EQ(consoleCount("[Warning] Could not solve IP Address of the remote host, with your "
                         "DNS setup.           "),
            1);
  EXPECT_EQ(consoleCount("Using default telemetry server IP: " + dotted), 1);
}

TEST_F(TmUdpTest, NothingToSendOrAFailedSendIsAFailure) {
  // Null and empty payloads are both rejected while the link still works; the write error is set
  // only afterwards, to make a valid payload fail.
  EXPECT_FALSE(udp.sendData("dev", "dev", nullptr, nullptr));
  EXPECT_FALSE(udp.sendData("dev", "dev", "", nullptr));
  net().link(serverIp(), TELEMETRY_TCP_PORT).write_error = true;
  udp.setDebug(true);
  EXPECT_FALSE(udp.sendData("dev", "dev", kPayload, nullptr));
  EXPECT_EQ(consoleCount("ERROR sending values with UDP"), 1);
  // Time must pass before the check, or a datagram still on its way would go unnoticed.
  sim::device().clock().advance(1);
  EXPECT_TRUE(server.received.empty());
}

TEST_F(TmUdpTest, ReadsNothingBack) {
  EXPECT_EQ(udp.get("dev", "var"), ERROR_VALUE);
  EXPECT_TRUE(udp.getMultipleValues("dev", "a,b").empty());
  // The reads return their failure values without putting a datagram on the network.
  EXPECT_EQ(net().stats().datagrams, 0u);
}

// The cloud state is fetched from the device on each use, since the base SetUp resets the device
// after the fixture's members have been built. Tests set that state first, then publish and
// inspect the recorded events.
class TmCloudTest : public tmtest::QuietDeviceTest {
 protected:
  sim::CloudState& cloud() { return sim::device().cloud(); }
  TmCloud transport{kHost, 0, nullptr, kToken};
};

TEST_F(TmCloudTest, PublishesTheBodyUnderTheDeviceLabelAndWaitsForTheOutcome) {
  TmFlags flags;
  flags.cloud_flag = PRIVATE;
  // The event name comes from the first argument; the second, "unused", appears nowhere in the
  // event.
  EXPECT_TRUE(transport.sendData("dev-1", "unused", R"({"a":{"value":1}})", &flags));
  ASSERT_EQ(cloud().events.size(), 1u);
  const sim::PublishedEvent& ev = cloud().events[0];
  EXPECT_EQ(ev.name, "dev-1");
  EXPECT_EQ(ev.data, R"({"a":{"value":1}})");
  EXPECT_EQ(ev.ttl, 60);
  EXPECT_EQ(ev.flags, PRIVATE);
  // The outcome comes after the publish latency, waited for with the processing step.
  EXPECT_GE(now(), cloud().publish_latency_us);
  EXPECT_GT(cloud().system_process_calls, 0u);
}

TEST_F(TmCloudTest, DefaultFlagsArePublic) {
  EXPECT_EQ(TmFlags().cloud_flag, PUBLIC);
  // A null flags pointer gives the same public event as a default TmFlags. The body "{" is not
  // complete JSON, yet it is published, so the transport does not check it.
  EXPECT_TRUE(transport.sendData("dev", "dev", "{", nullptr));
  EXPECT_EQ(cloud().events.at(0).flags, PUBLIC);
}

TEST_F(TmCloudTest, DisconnectedCloudFailsAtOnce) {
  cloud().connected = false;
  TmFlags flags;
  EXPECT_FALSE(transport.sendData("dev", "dev", "{}", &flags));
  // The clock counts microseconds, so this allows less than 1 ms; together with zero processing
  // calls it shows that no outcome was waited for.
  EXPECT_LT(now(), 1000u);
  EXPECT_EQ(cloud().system_process_calls, 0u);
}

TEST_F(TmCloudTest, RefusedPublishIsAFailure) {
  cloud().publish_succeeds = false;
  TmFlags flags;
  EXPECT_FALSE(transport.sendData("dev", "dev", "{}", &flags));
  // The event was recorded and its outcome reached, so the failure is the cloud's refusal and not
  // an early return as in the disconnected case.
  EXPECT_TRUE(cloud().events.at(0).done);
}

TEST_F(TmCloudTest, ReadsNothingBack) {
  EXPECT_EQ(transport.get("dev", "var"), ERROR_VALUE);
  EXPECT_TRUE(transport.getMultipleValues("dev", "a").empty());
  // Reading must not publish anything as a side effect.
  EXPECT_TRUE(cloud().events.empty());
}

}  // namespace
