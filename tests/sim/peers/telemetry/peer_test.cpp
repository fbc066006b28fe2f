// The firmware's Telemetry client against the in-process Telemetry peer over the simulated
// network: delivery on every transport, the stored series, last-value reads, the client's
// result under each fault mode of the peer, and the client's requests as the peer judges them.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "Telemetry.h"
#include "TmHttp.h"
#include "TmTcp.h"
#include "TmUdp.h"
#include "deployment_config.h"
#include "sim/device.h"
#include "sim/peers/telemetry_peer.h"

namespace {

// Microseconds in a millisecond, the unit of the simulated clock and of received_us.
constexpr uint64_t kMs = 1000;
constexpr char kDeviceId[] = "e00fce68a1b2c3d4e5f60718";
// The client and the peer are both built with this one value, so requests pass the token check
// unless a test picks another. The macro must expand to a string literal to initialise an array.
constexpr char kToken[] = SAMPLER_TELEMETRY_TOKEN;

IPAddress serverIp() {
  return IPAddress(10, 1, 2, 3);
}

// Pairs the firmware's client with a fresh peer for each test. The client finds the peer by the
// configured host name, which SetUp() attaches to the simulated address after the device reset.
class TelemetryPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::DeviceProfile profile;
    profile.device_id = kDeviceId;
    sim::reset_device(profile);
    peer.attach(SAMPLER_TELEMETRY_HOST, serverIp());
  }
  // Runs after the test body, when its local clients are gone, so a connection still open here was
  // leaked by one of them. The fault tests inherit this check, which covers the failure paths too.
  void TearDown() override { EXPECT_EQ(sim::device().net().open_connections(), 0u); }

  static uint64_t now() { return sim::device().clock().now(); }
  // Gives datagrams in flight time to arrive. Call it before looking at anything sent over UDP.
  static void settle() { sim::device().clock().advance(100 * kMs); }

  // The values stored for one variable of this device.
  std::vector<double> values(const std::string& variable) const {
    std::vector<double> out;
    // A variable that was never stored has no series, and the result is then an empty vector.
    // Callers that take back() need at least one stored value.
    if (const sim::TelemetrySeries* s = peer.series(kDeviceId, variable)) {
      for (const sim::TelemetryPoint& p : *s) out.push_back(p.value);
    }
    return out;
  }

  sim::TelemetryPeer peer{kToken};
};

TEST_F(TelemetryPeerTest, LevelCycleOverTcpIsStoredWithItsReceiveTime) {
  Telemetry telemetry(kToken, TM_TCP);
  // These levels are exact in binary, so they compare equal as doubles after the trip through
  // text. 54.93 is not, which is why Rssi is checked by its text further down.
  const float levels[] = {52.5f, 51.75f, 50.0f};
  std::vector<uint64_t> sent_before;
  for (float level : levels) {
    telemetry.add("Level_cm", level);
    telemetry.add("Rssi", 54.93f);
    telemetry.add("SigS", -1.0f);
    // Taken just before the send, so the receive time must lie above it and less than one second
    // later.
    sent_before.push_back(now());
    ASSERT_TRUE(telemetry.send());
    sim::device().clock().advance(120000 * kMs);  // the next even minute
  }
  EXPECT_EQ(values("Level_cm"), (std::vector<double>{52.5, 51.75, 50.0}));
  EXPECT_EQ(values("SigS"), (std::vector<double>{-1.0, -1.0, -1.0}));
  const sim::TelemetrySeries& rssi = *peer.series(kDeviceId, "Rssi");
  ASSERT_EQ(rssi.size(), 3u);
  EXPECT_EQ(rssi[0].value_text, "54.93");
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GT(rssi[i].received_us, sent_before[i]);
    EXPECT_LT(rssi[i].received_us, sent_before[i] + 1000 * kMs);
    EXPECT_EQ(rssi[i].channel, "tcp");
  }
  EXPECT_EQ(peer.service().devices(), (std::vector<std::string>{kDeviceId}));
}

TEST_F(TelemetryPeerTest, EveryTransportDeliversContextsAndTimestamps) {
  for (IotProtocol kind : {TM_TCP, TM_HTTP, TM_UDP, TM_CLOUD}) {
    Telemetry telemetry(kToken, kind);
    // The transport's own number is the value, so a point stored under the wrong channel shows up.
    // The time is given as seconds and milliseconds: 1700000000 and 42 become 1700000000042 ms.
    telemetry.add("Temp", static_cast<float>(kind), "\"site\":\"lake\"", 1700000000, 42);
    EXPECT_TRUE(telemetry.send()) << int(kind);
  }
  // The datagram has to land before the cloud event is collected, or the series would not be in
  // the order tcp, http, udp, cloud that the loop below expects.
  settle();
  // A published event is not in the store until the peer collects it. One of the four transports
  // publishes, so the count is 1.
  EXPECT_EQ(peer.collect_cloud_events(), 1u);
  const sim::TelemetrySeries& temp = *peer.series(kDeviceId, "Temp");
  ASSERT_EQ(temp.size(), 4u);
  const char* channels[] = {"tcp", "http", "udp", "cloud"};
  const double kinds[] = {TM_TCP, TM_HTTP, TM_UDP, TM_CLOUD};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(temp[i].channel, channels[i]);
    EXPECT_EQ(temp[i].value, kinds[i]);
    EXPECT_TRUE(temp[i].has_timestamp);
    EXPECT_EQ(temp[i].timestamp_ms, 1700000000042u);
    EXPECT_EQ(temp[i].context, "\"site\":\"lake\"");
  }
}

// The client's own requests keep the formats the peer judges by, on every transport: the
// level cycle, a full buffer of ten dots with each mix of context and timestamp, the
// formatter's special spellings where the encoding carries them, a send with no dots, and the
// last-value reads.
TEST_F(TelemetryPeerTest, ClientRequestsOnEveryTransportGiveNoFinding) {
  constexpr char kContext[] = "\"site\":\"lake\"";
  // Ten values to fill the buffer, picked for their spelling: negative zero, large and tiny
  // exponents, rounding. ERROR_VALUE is sent here as a plain number.
  const float finite[] = {52.5f,       -0.0f,  1e6f, 1.234e-05f, 99999.95f,
                          3.14159265f, -71.0f, 0.0f, 1234567.0f, ERROR_VALUE};
  const float special[] = {NAN, INFINITY, -INFINITY};
  const char* labels[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  size_t dots = 0;
  for (IotProtocol kind : {TM_TCP, TM_HTTP, TM_UDP, TM_CLOUD}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Telemetry telemetry(kToken, kind);
    telemetry.add("Level_cm", 52.5f);
    telemetry.add("Rssi", 54.93f);
    telemetry.add("SigS", -1.0f);
    EXPECT_TRUE(telemetry.send());
    for (int i = 0; i < 10; ++i) {
      // Odd dots get a context and those not divisible by 3 get a timestamp, which covers all four
      // mixes: dot 0 has neither, 1 both, 2 a timestamp only, 3 a context only. The milliseconds
      // run from 0 to 999, so they stay below a full second.
      telemetry.add(labels[i], finite[i], i % 2 == 1 ? kContext : nullptr,
                    i % 3 == 0 ? 0 : 1700000000u + i, static_cast<unsigned>(i * 111));
    }
    EXPECT_TRUE(telemetry.send());
    // Three dots of the level cycle and ten of the full buffer. With the three special values on
    // TCP and UDP, the total comes to 16 + 13 + 16 + 13 = 58.
    dots += 13;
    // NaN and infinities are not JSON numbers: only the text payload can carry them.
    if (kind == TM_TCP || kind == TM_UDP) {
      for (float v : special) telemetry.add("Special", v);
      EXPECT_TRUE(telemetry.send());
      dots += 3;
    }
    // The result is ignored, as the point here is the shape of the request and not its answer.
    telemetry.send();  // no dots
    sim::device().clock().advance(1000 * kMs);
  }
  TmTCP tcp(SAMPLER_TELEMETRY_HOST, TELEMETRY_TCP_PORT, USER_AGENT, kToken);
  EXPECT_EQ(tcp.get(kDeviceId, "Level_cm"), 52.5f);
  // The empty item between the commas is left out, so four items give three results.
  EXPECT_EQ(tcp.getMultipleValues(kDeviceId, "Level_cm,Never,,SigS").size(), 3u);
  TmHTTP http(SAMPLER_TELEMETRY_HOST, TELEMETRY_HTTP_PORT, USER_AGENT, kToken);
  EXPECT_EQ(http.get(kDeviceId, "Rssi"), 54.93f);
  settle();
  // The cloud transport sent three times: the level cycle, the full buffer and the send with no
  // dots, which is published as well.
  EXPECT_EQ(peer.collect_cloud_events(), 3u);
  EXPECT_EQ(peer.service().point_count(), dots);
  std::string findings;
  for (const sim::TelemetryFinding& f : peer.findings()) findings += sim::finding_line(f) + "\n";
  // Comparing text with text, and not a count with 0, makes a failure print the findings.
  EXPECT_EQ(findings, "");
}

// The JSON body spells a NaN as the formatter does, which is no JSON: the peer says so.
TEST_F(TelemetryPeerTest, NanInTheJsonBodyIsAFinding) {
  // The two transports that carry JSON. The text payload can spell NaN, so TCP and UDP are left
  // out.
  for (IotProtocol kind : {TM_HTTP, TM_CLOUD}) {
    Telemetry telemetry(kToken, kind);
    telemetry.add("Level_cm", NAN);
    telemetry.send();
  }
  settle();
  // The event is judged when it is collected, after the HTTP request, which fixes the order of the
  // two findings below.
  peer.collect_cloud_events();
  ASSERT_EQ(peer.findings().size(), 2u);
  EXPECT_EQ(peer.findings()[0].channel, "http");
  EXPECT_EQ(peer.findings()[1].channel, "cloud");
  for (const sim::TelemetryFinding& f : peer.findings()) {
    EXPECT_EQ(f.rule, "fields");
    EXPECT_EQ(f.message, "body is not a JSON object: \"{\\\"Level_cm\\\":{\\\"value\\\":nan}}\"");
  }
  EXPECT_EQ(peer.service().point_count(), 0u);
}

TEST_F(TelemetryPeerTest, LastValuesComeBackOverTcpAndHttp) {
  Telemetry telemetry(kToken, TM_TCP);
  telemetry.add("Level_cm", 21.5f);
  telemetry.add("Rssi", 0.0f);
  ASSERT_TRUE(telemetry.send());

  TmTCP tcp(SAMPLER_TELEMETRY_HOST, TELEMETRY_TCP_PORT, USER_AGENT, kToken);
  EXPECT_EQ(tcp.get(kDeviceId, "Level_cm"), 21.5f);
  // A stored zero must come back as zero and not be taken for a missing value, which reads as
  // ERROR_VALUE.
  EXPECT_EQ(tcp.get(kDeviceId, "Rssi"), 0.0f);
  EXPECT_EQ(tcp.get(kDeviceId, "Never"), ERROR_VALUE);
  // The keys are positions in the request, so a variable without a value keeps its place with
  // ERROR_VALUE and the ones after it do not move up.
  EXPECT_EQ(tcp.getMultipleValues(kDeviceId, "Level_cm,Never,Rssi"),
            (tcpMap{{0, 21.5f}, {1, ERROR_VALUE}, {2, 0.0f}}));
  TmTCP wrong_token(SAMPLER_TELEMETRY_HOST, TELEMETRY_TCP_PORT, USER_AGENT, "DEVT-wrong");
  // A refused token and a variable without a value give the caller the same result.
  EXPECT_EQ(wrong_token.get(kDeviceId, "Level_cm"), ERROR_VALUE);

  TmHTTP http(SAMPLER_TELEMETRY_HOST, TELEMETRY_HTTP_PORT, USER_AGENT, kToken);
  EXPECT_EQ(http.get(kDeviceId, "Level_cm"), 21.5f);
  EXPECT_EQ(http.get(kDeviceId, "Never"), ERROR_VALUE);
  TmHTTP http_wrong(SAMPLER_TELEMETRY_HOST, TELEMETRY_HTTP_PORT, USER_AGENT, "DEVT-wrong");
  EXPECT_EQ(http_wrong.get(kDeviceId, "Level_cm"), ERROR_VALUE);
}

TEST_F(TelemetryPeerTest, WrongTokenIsRefusedOnEveryChannelAndNothingStored) {
  const char wrong[] = "DEVT-Wrong0123456789abcdefghijklmn";
  for (IotProtocol kind : {TM_TCP, TM_HTTP}) {
    Telemetry telemetry(wrong, kind);
    telemetry.add("Level_cm", 1.0f);
    EXPECT_FALSE(telemetry.send()) << int(kind);
  }
  Telemetry udp(wrong, TM_UDP);
  udp.add("Level_cm", 1.0f);
  EXPECT_TRUE(udp.send());  // a datagram cannot be refused, only dropped
  settle();
  EXPECT_EQ(peer.service().point_count(), 0u);
  // One log line per request, in the order sent. The ASSERT protects the three indexes that
  // follow.
  ASSERT_EQ(peer.log().size(), 3u);
  EXPECT_NE(peer.log()[0].find("-> ERROR|invalid token"), std::string::npos);
  EXPECT_NE(peer.log()[1].find("-> 401"), std::string::npos);
  EXPECT_NE(peer.log()[2].find("dropped: invalid token"), std::string::npos);
}

TEST_F(TelemetryPeerTest, EmptySendIsAnsweredAfterTheLineGoesQuiet) {
  Telemetry telemetry(kToken, TM_TCP);
  // A send with no dots counts as a success for the client although the peer stores nothing.
  EXPECT_TRUE(telemetry.send());
  EXPECT_EQ(peer.service().point_count(), 0u);
  EXPECT_NE(peer.log().at(0).find("POST " + std::string(kDeviceId) + " 0 dots -> OK"),
            std::string::npos);
}

// One fault and what it must lead to. The delivered flags are the client's view and stored is the
// peer's. They part ways when the answer is lost, late or garbled: the peer has kept the dots
// while the client reports a failure.
struct FaultCase {
  sim::TelemetryFault fault;
  uint32_t slow_ms;
  bool tcp_delivered;
  bool http_delivered;
  bool stored;  // the peer kept the dots
  const char* name;
};

// GoogleTest calls this to show the parameter in its output, which would otherwise be a dump of
// the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class TelemetryPeerFaultTest : public TelemetryPeerTest,
                               public ::testing::WithParamInterface<FaultCase> {};

TEST_P(TelemetryPeerFaultTest, ClientResultMatchesTheFault) {
  const FaultCase& c = GetParam();
  peer.set_fault(c.fault);
  // Milliseconds to microseconds: 6000 becomes 6000000. The multiplication is done in 64 bits
  // because of the type of kMs.
  peer.options().slow_answer_us = c.slow_ms * kMs;
  size_t expected_points = 0;
  for (IotProtocol kind : {TM_TCP, TM_HTTP}) {
    Telemetry telemetry(kToken, kind);
    telemetry.add("Level_cm", 33.0f);
    const bool delivered = kind == TM_TCP ? c.tcp_delivered : c.http_delivered;
    EXPECT_EQ(telemetry.send(), delivered) << c.name << " kind " << int(kind);
    sim::device().clock().advance(10000 * kMs);  // late answers reach a closed socket
    // Counted from the peer's side, whatever the client reported, so a fault that stores leaves
    // one point after TCP and two after HTTP.
    if (c.stored) ++expected_points;
    EXPECT_EQ(peer.service().point_count(), expected_points) << c.name << " kind " << int(kind);
  }
  TmTCP tcp(SAMPLER_TELEMETRY_HOST, TELEMETRY_TCP_PORT, USER_AGENT, kToken);
  const float last = tcp.get(kDeviceId, "Level_cm");
  // The read goes through the same fault, so it follows tcp_delivered and not stored. Under
  // silence the peer holds 33.0, yet the client gets no answer and returns ERROR_VALUE.
  if (c.tcp_delivered) {
    EXPECT_EQ(last, 33.0f) << c.name;
  } else {
    EXPECT_EQ(last, ERROR_VALUE) << c.name;
  }
  sim::device().clock().advance(10000 * kMs);
  // Datagrams are not answered, so no fault keeps them from being stored.
  Telemetry udp(kToken, TM_UDP);
  // A value different from 33.0, so that back() proves the datagram itself was stored.
  udp.add("Level_cm", 34.0f);
  EXPECT_TRUE(udp.send());
  settle();
  EXPECT_EQ(values("Level_cm").back(), 34.0) << c.name;
}

// The two slow rows lie on either side of the client's wait: an answer after 2000 ms still counts,
// one after 6000 ms does not. The names become test names, so they must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    TelemetryPeerFaults, TelemetryPeerFaultTest,
    ::testing::Values(FaultCase{sim::TelemetryFault::kNone, 0, true, true, true, "none"},
                      FaultCase{sim::TelemetryFault::kSilence, 0, false, false, true, "silence"},
                      FaultCase{sim::TelemetryFault::kRefuse, 0, false, false, false, "refuse"},
                      FaultCase{sim::TelemetryFault::kError, 0, false, false, false, "error"},
                      FaultCase{sim::TelemetryFault::kSlow, 6000, false, false, true, "slow"},
                      FaultCase{sim::TelemetryFault::kSlow, 2000, true, true, true,
                                "slow_within_wait"},
                      FaultCase{sim::TelemetryFault::kGarbled, 0, false, false, true, "garbled"}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

TEST_F(TelemetryPeerTest, RefusedConnectionsCostTheClientItsSixTries) {
  peer.set_fault(sim::TelemetryFault::kRefuse);
  Telemetry telemetry(kToken, TM_TCP);
  telemetry.add("Level_cm", 1.0f);
  const uint64_t start = now();
  EXPECT_FALSE(telemetry.send());
  const uint64_t elapsed = now() - start;
  // Six tries have five gaps between them, and the bounds leave about a second for each. This is
  // virtual time, so the test does not really wait.
  EXPECT_GE(elapsed, 5000 * kMs);
  EXPECT_LT(elapsed, 7000 * kMs);
  int refused = 0;
  for (const std::string& line : peer.log())
    refused += line.find("connection refused") != std::string::npos;
  EXPECT_EQ(refused, 6);
}

// Runs one fixed exchange sequence and returns the peer's log.
std::vector<std::string> scriptedRun() {
  // Builds its own device and peer, because it runs twice within one test and both runs must start
  // from the same state. The log is returned by value, as the peer ends with this function.
  sim::DeviceProfile profile;
  profile.device_id = kDeviceId;
  sim::reset_device(profile);
  sim::TelemetryPeer peer(kToken);
  peer.attach(SAMPLER_TELEMETRY_HOST, serverIp());
  for (IotProtocol kind : {TM_TCP, TM_HTTP, TM_UDP, TM_CLOUD}) {
    Telemetry telemetry(kToken, kind);
    telemetry.add("Level_cm", 12.5f);
    telemetry.add("Rssi", 40.0f, nullptr, 1700000000, 7);
    telemetry.send();
    sim::device().clock().advance(1000 * kMs);
  }
  // Set after the four sends, so just the read below is garbled.
  peer.set_fault(sim::TelemetryFault::kGarbled);
  TmTCP tcp(SAMPLER_TELEMETRY_HOST, TELEMETRY_TCP_PORT, USER_AGENT, kToken);
  tcp.get(kDeviceId, "Level_cm");
  // Collected last, which puts the cloud event at the end of the log although it was published
  // before the read.
  peer.collect_cloud_events();
  return peer.log();
}

TEST(TelemetryPeerLog, SameRunGivesTheSameLog) {
  const std::vector<std::string> first = scriptedRun();
  const std::vector<std::string> second = scriptedRun();
  // Four sends and one read give six lines, as the garbled read logs both its answer and the
  // fault.
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first, second);
  // Cuts off the text before the first space and compares all the rest. The comparison of the two
  // runs above covers the lines in full.
  EXPECT_EQ(first[0].substr(first[0].find(' ')),
            " tcp POST " + std::string(kDeviceId) + " 2 dots -> OK");
  EXPECT_NE(first[1].find(" http POST " + std::string(kDeviceId) + " 2 dots -> 200 "),
            std::string::npos);
  EXPECT_NE(first[3].find(" tcp LV " + std::string(kDeviceId) + ":Level_cm -> OK|12.5"),
            std::string::npos);
  EXPECT_NE(first[4].find(" tcp answer garbled by fault -> (none)"), std::string::npos);
  EXPECT_NE(first[5].find(" cloud event "), std::string::npos);
  // This test has no fixture whose TearDown() would check for connections left open.
  EXPECT_EQ(sim::device().net().open_connections(), 0u);
}

}  // namespace
