// The dot buffer, the facade and the transport factory on the simulated device: what each
// transport kind is handed, the buffer's life cycle, the refusal of an oversized payload,
// tracing, and the ownership of every block over thousands of sends.
#include <gtest/gtest.h>

#include <string>

#include "Telemetry.h"
#include "TmBuilder.h"
#include "TmCloud.h"
#include "TmConstants.h"
#include "TmProtocolHandler.h"
#include "TmTcp.h"
#include "TmUdp.h"
#include "deployment_config.h"
#include "tm_sim_support.h"

namespace {

using tmtest::kMs;
using tmtest::kToken;
using tmtest::serverIp;

constexpr char kDeviceId[] = "e00fce68a1b2c3d4e5f60718";

// The deployment's server answers on every transport: the plain-TCP and UDP port, HTTP and the
// cloud.
class TmClientTest : public tmtest::QuietDeviceTest {
 protected:
  void SetUp() override {
    sim::DeviceProfile profile;
    profile.device_id = kDeviceId;
    profile.cost.net_call_us = 0;
    profile.cost.console_call_us = 0;
    sim::reset_device(profile);
    net().resolve_us = 0;
    net().default_link.latency_us = 0;
    net().default_link.connect_us = 0;
    net().add_host(SAMPLER_TELEMETRY_HOST, serverIp());
    net().listen_tcp(serverIp(), TELEMETRY_TCP_PORT, &tcp_peer);
    net().listen_udp(serverIp(), TELEMETRY_TCP_PORT, &udp_peer);
    net().listen_tcp(serverIp(), TELEMETRY_HTTP_PORT, &http_peer);
    tcp_peer.answer("OK");
    // A send with no dots ends its payload at "=>".
    tcp_peer.complete = [](const std::string& r) {
      return r.size() >= 2 &&
             (r.compare(r.size() - 2, 2, "=>") == 0 || r.compare(r.size() - 2, 2, "nd") == 0);
    };
    http_peer.complete = [](const std::string& r) {
      return r.size() > 4 && r.find("}\r\n") != std::string::npos;
    };
    http_peer.answer("HTTP/1.1 200 OK\r\n\r\n");
  }

  // What the server received last over the given kind (datagrams arrive after a moment).
  std::string lastReceived(IotProtocol kind) {
    sim::device().clock().advance(1);
    switch (kind) {
      case TM_TCP:
        return tcp_peer.requests.empty() ? "" : tcp_peer.requests.back();
      case TM_UDP:
        return udp_peer.received.empty() ? "" : udp_peer.received.back().bytes;
      case TM_HTTP: {
        if (http_peer.requests.empty()) return "";
        const std::string& r = http_peer.requests.back();
        const size_t body = r.find("\r\n\r\n") + 4;
        return r.substr(body, r.size() - body - 2);
      }
      case TM_CLOUD:
        return sim::device().cloud().events.empty() ? "" : sim::device().cloud().events.back().data;
    }
    return "";
  }
  size_t deliveries() {
    sim::device().clock().advance(1);
    return tcp_peer.requests.size() + udp_peer.received.size() + http_peer.requests.size() +
           sim::device().cloud().events.size();
  }

  static std::string textHead() {
    return std::string("TelemetryDevice/3.2|POST|") + kToken + "|" + kDeviceId + ":" + kDeviceId +
           "=>";
  }

  tmtest::ScriptedTcpPeer tcp_peer;
  tmtest::ScriptedTcpPeer http_peer;
  tmtest::DatagramRecorder udp_peer;
};

TEST_F(TmClientTest, EachKindHandsItsTransportTheMatchingEncoding) {
  struct Case {
    IotProtocol kind;
    std::string payload;
  };
  const Case cases[] = {
      {TM_TCP, textHead() + "Level_cm:123.456,Rssi:37.5,SigS:50|end"},
      {TM_UDP, textHead() + "Level_cm:123.456,Rssi:37.5,SigS:50|end"},
      {TM_HTTP, R"({"Level_cm":{"value":123.456},"Rssi":{"value":37.5},"SigS":{"value":50}})"},
      {TM_CLOUD, R"({"Level_cm":{"value":123.456},"Rssi":{"value":37.5},"SigS":{"value":50}})"},
  };
  for (const Case& c : cases) {
    Telemetry telemetry(kToken, c.kind);
    telemetry.add("Level_cm", 123.456f);
    telemetry.add("Rssi", 37.5f);
    telemetry.add("SigS", 50.0f);
    EXPECT_TRUE(telemetry.send()) << int(c.kind);
    EXPECT_EQ(lastReceived(c.kind), c.payload) << int(c.kind);
  }
  // send() names the device by its identifier: the cloud event and the HTTP resource.
  EXPECT_EQ(sim::device().cloud().events.back().name, kDeviceId);
  EXPECT_EQ(sim::device().cloud().events.back().flags, PUBLIC);
  EXPECT_EQ(
      http_peer.requests.back().rfind(std::string("POST /api/v1.6/devices/") + kDeviceId + " ", 0),
      0u);
}

TEST_F(TmClientTest, ContextAndTimestampTravelInEachEncodingsOrder) {
  TmProtocolHandler udp(kToken, SAMPLER_TELEMETRY_HOST, TM_UDP);
  udp.add("Level_cm", 12.5f, "CONTEXT_TEXT", 1700000000, 42);
  EXPECT_TRUE(udp.send("LABEL", "NAME", new TmFlags()));
  EXPECT_EQ(lastReceived(TM_UDP), std::string("TelemetryDevice/3.2|POST|") + kToken +
                                      "|LABEL:NAME=>Level_cm:12.5$CONTEXT_TEXT@1700000000042|end");
  TmProtocolHandler cloud(kToken, SAMPLER_TELEMETRY_HOST, TM_CLOUD);
  cloud.add("Level_cm", 12.5f, "CONTEXT_TEXT", 1700000000, 42);
  EXPECT_TRUE(cloud.send("LABEL", "NAME", new TmFlags()));
  EXPECT_EQ(lastReceived(TM_CLOUD),
            R"({"Level_cm":{"value":12.5,"timestamp":1700000000042,"context": {CONTEXT_TEXT}}})");
  EXPECT_EQ(sim::device().cloud().events.back().name, "LABEL");
}

TEST_F(TmClientTest, TenDotsAreSentAndTheEleventhIsDropped) {
  Telemetry telemetry(kToken, TM_UDP);
  telemetry.setDebug(true);
  const char* labels[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
  for (int i = 0; i < 12; ++i) telemetry.add(labels[i], static_cast<float>(i));
  EXPECT_EQ(consoleCount("You are sending more than the maximum of consecutive variables"), 2);
  EXPECT_TRUE(telemetry.send());
  EXPECT_EQ(lastReceived(TM_UDP), textHead() + "a:0,b:1,c:2,d:3,e:4,f:5,g:6,h:7,i:8,j:9|end");
  // The buffer is empty again and takes ten new dots.
  for (int i = 0; i < 10; ++i) telemetry.add(labels[i], 1.0f);
  EXPECT_EQ(consoleCount("You are sending more than the maximum of consecutive variables"), 2);
}

TEST_F(TmClientTest, SendWithNoDotsHandsOnlyTheOpeningOfTheEncoding) {
  Telemetry text(kToken, TM_UDP);
  EXPECT_TRUE(text.send());
  EXPECT_EQ(lastReceived(TM_UDP), textHead());
  Telemetry json(kToken, TM_CLOUD);
  EXPECT_TRUE(json.send());
  EXPECT_EQ(lastReceived(TM_CLOUD), "{");
}

TEST_F(TmClientTest, FailedSendForgetsItsDots) {
  Telemetry telemetry(kToken, TM_CLOUD);
  sim::device().cloud().connected = false;
  telemetry.add("Level_cm", 1.0f);
  EXPECT_FALSE(telemetry.send());
  sim::device().cloud().connected = true;
  EXPECT_TRUE(telemetry.send());
  EXPECT_EQ(lastReceived(TM_CLOUD), "{");

  Telemetry tcp(kToken, TM_TCP);
  tcp_peer.answer("ERROR|bad token");
  tcp.add("Level_cm", 1.0f);
  EXPECT_FALSE(tcp.send());
  tcp_peer.answer("OK");
  EXPECT_TRUE(tcp.send());
  EXPECT_EQ(lastReceived(TM_TCP), textHead());
}

TEST_F(TmClientTest, OversizedPayloadIsRefusedAndTheBufferEmptied) {
  const std::string context(70, 'c');
  for (IotProtocol kind : {TM_TCP, TM_UDP, TM_HTTP, TM_CLOUD}) {
    Telemetry telemetry(kToken, kind);
    telemetry.setDebug(true);
    const size_t before = deliveries();
    const char* labels[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    for (const char* label : labels) telemetry.add(label, 1.0f, context.c_str(), 1700000000, 1);
    EXPECT_FALSE(telemetry.send()) << int(kind);
    EXPECT_EQ(deliveries(), before) << "nothing may be sent, kind " << int(kind);
    // The refused dots are gone; the next send carries only the new one.
    telemetry.add("z", 2.0f);
    EXPECT_TRUE(telemetry.send()) << int(kind);
    EXPECT_EQ(deliveries(), before + 1);
    const std::string last = lastReceived(kind);
    EXPECT_EQ(last.find("$cc"), std::string::npos);
    EXPECT_NE(last.find("z"), std::string::npos);
  }
  EXPECT_EQ(consoleCount("Payload too long, nothing sent"), 4);
}

TEST_F(TmClientTest, TracingShowsThePayloadWithTheTokenMasked) {
  Telemetry telemetry(kToken, TM_TCP);
  telemetry.setDebug(true);
  telemetry.add("Level_cm", 12.5f);
  EXPECT_TRUE(telemetry.send());
  const std::string shown = std::string("TelemetryDevice/3.2|POST|DEVT****|") + kDeviceId + ":" +
                            kDeviceId + "=>Level_cm:12.5|end";
  const auto& lines = sim::device().console().lines();
  std::vector<std::string> texts;
  for (const auto& line : lines) texts.push_back(line.text);
  const std::vector<std::string> expected_start = {"----------", "payload:", shown,
                                                   "----------", "",         "Sending data..."};
  ASSERT_GE(texts.size(), expected_start.size());
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 6), expected_start);
  EXPECT_FALSE(consoleContains(kToken));
  // Without tracing only the reconnect line reaches the console.
  sim::device().console().reset();
  telemetry.setDebug(false);
  EXPECT_TRUE(telemetry.send());
  ASSERT_EQ(sim::device().console().lines().size(), 1u);
  EXPECT_EQ(sim::device().console().lines()[0].text, "Attempting to reconnect");
}

TEST_F(TmClientTest, ThreeArgumentSendReleasesTheFlagsAlsoOnFailure) {
  TmProtocolHandler handler(kToken, SAMPLER_TELEMETRY_HOST, TM_CLOUD);
  sim::device().cloud().connected = false;
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(handler.send("d", "d", new TmFlags()));
  EXPECT_FALSE(handler.send("d", "d", nullptr));
  sim::device().cloud().connected = true;
  EXPECT_TRUE(handler.send("d", "d", nullptr));
}

// Leaks, double frees and mismatched deletes of any block show under AddressSanitizer.
TEST_F(TmClientTest, ThousandsOfSendsAndClientsOwnEveryBlockOnce) {
  Telemetry udp(kToken, TM_UDP);
  for (int i = 0; i < 5000; ++i) {
    udp.add("Level_cm", static_cast<float>(i));
    udp.add("Rssi", -1.0f);
    udp.add("SigS", 50.0f);
    ASSERT_TRUE(udp.send());
  }
  Telemetry tcp(kToken, TM_TCP);
  for (int i = 0; i < 500; ++i) {
    tcp.add("Level_cm", static_cast<float>(i));
    ASSERT_TRUE(tcp.send());
  }
  for (int i = 0; i < 500; ++i) {
    Telemetry made(kToken, static_cast<IotProtocol>(i % 4));
    made.add("x", 1.0f);
  }
  EXPECT_EQ(deliveries(), 5500u);
}

TEST_F(TmClientTest, FactoryBindsEachKindToTheHostTokenAndPort) {
  const std::string token2 = "DEVT-Other456789abcdefghijklmnopqrs";
  net().add_host("other.test", IPAddress(10, 0, 0, 77));
  tmtest::ScriptedTcpPeer other_http;
  other_http.complete = [](const std::string& r) { return r.find("}\r\n") != std::string::npos; };
  other_http.answer("HTTP/1.1 200 OK\r\n\r\n");
  net().listen_tcp(IPAddress(10, 0, 0, 77), TELEMETRY_HTTP_PORT, &other_http);

  TmBuilder first(SAMPLER_TELEMETRY_HOST, kToken, TM_HTTP);
  TmProtocol* bound_first = first.builder();
  // A later factory changes what every factory builds from then on.
  TmBuilder second("other.test", token2.c_str(), TM_TCP);
  TmProtocol* bound_second = first.builder();
  ASSERT_NE(bound_first, nullptr);
  ASSERT_NE(bound_second, nullptr);
  EXPECT_TRUE(bound_first->sendData("dev", "dev", "{}", nullptr));
  EXPECT_TRUE(bound_second->sendData("dev", "dev", "{}", nullptr));
  ASSERT_EQ(http_peer.requests.size(), 1u);
  ASSERT_EQ(other_http.requests.size(), 1u);
  EXPECT_NE(http_peer.requests[0].find(std::string("X-Auth-Token: ") + kToken), std::string::npos);
  EXPECT_NE(other_http.requests[0].find("Host: other.test\r\n"), std::string::npos);
  EXPECT_NE(other_http.requests[0].find("X-Auth-Token: " + token2), std::string::npos);
  EXPECT_NE(other_http.requests[0].find("User-Agent: TelemetryDevice/3.2\r\n"), std::string::npos);
  delete bound_first;
  delete bound_second;

  // The other kinds reach their own ports.
  TmBuilder tcp_kind(SAMPLER_TELEMETRY_HOST, kToken, TM_TCP);
  TmProtocol* tcp = tcp_kind.builder();
  EXPECT_TRUE(tcp->sendData("d", "d", "ping|end", nullptr));
  EXPECT_EQ(lastReceived(TM_TCP), "ping|end");
  TmBuilder udp_kind(SAMPLER_TELEMETRY_HOST, kToken, TM_UDP);
  TmProtocol* udp = udp_kind.builder();
  EXPECT_TRUE(udp->sendData("d", "d", "datagram", nullptr));
  EXPECT_EQ(lastReceived(TM_UDP), "datagram");
  TmBuilder cloud_kind(SAMPLER_TELEMETRY_HOST, kToken, TM_CLOUD);
  TmProtocol* cloud = cloud_kind.builder();
  EXPECT_TRUE(cloud->sendData("d", "d", "{}", nullptr));
  EXPECT_EQ(lastReceived(TM_CLOUD), "{}");
  delete tcp;
  delete udp;
  delete cloud;
}

// Each kind is made with a host and token of its own, unlike each other and unlike the
// deployment's, so that a swapped or misplaced argument in the factory shows: in where the
// transport sends, in what it writes, and in what it was bound to.
TEST_F(TmClientTest, FactoryGivesEachKindItsHostTokenPortAndUserAgent) {
  const char host[] = "factory.test";
  const IPAddress host_ip(10, 0, 0, 55);
  const std::string token = "DEVT-Factory6789abcdefghijklmnopqrs";
  net().add_host(host, host_ip);
  tmtest::ScriptedTcpPeer tcp_at_host;
  tmtest::DatagramRecorder udp_at_host;
  tmtest::DatagramRecorder udp_at_fallback;
  net().listen_tcp(host_ip, TELEMETRY_TCP_PORT, &tcp_at_host);
  net().listen_udp(host_ip, TELEMETRY_TCP_PORT, &udp_at_host);
  net().listen_udp(TmUDP::fallbackIp(), TELEMETRY_TCP_PORT, &udp_at_fallback);
  tcp_at_host.answer("OK|4");

  // TCP: the last-value request goes to the host's port 9012 and carries the user agent and
  // the token.
  TmBuilder tcp_kind(host, token.c_str(), TM_TCP);
  TmProtocol* tcp = tcp_kind.builder();
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->get("dev", "var"), 4.0f);
  ASSERT_EQ(tcp_at_host.requests.size(), 1u);
  EXPECT_EQ(tcp_at_host.requests[0], "TelemetryDevice/3.2|LV|" + token + "|dev:var|end");
  EXPECT_EQ(static_cast<TmTCP*>(tcp)->port(), TELEMETRY_TCP_PORT);
  delete tcp;

  // UDP: the datagram reaches the named host on port 9012 (a host name that does not resolve
  // would send it to the fallback address instead).
  TmBuilder udp_kind(host, token.c_str(), TM_UDP);
  TmProtocol* made_udp = udp_kind.builder();
  ASSERT_NE(made_udp, nullptr);
  EXPECT_TRUE(made_udp->sendData("d", "d", "datagram", nullptr));
  sim::device().clock().advance(1);
  ASSERT_EQ(udp_at_host.received.size(), 1u);
  EXPECT_EQ(udp_at_host.received[0].bytes, "datagram");
  EXPECT_TRUE(udp_at_fallback.received.empty());
  EXPECT_TRUE(udp_peer.received.empty());
  // Its datagram showed its kind; the texts it keeps only are checked where it keeps them.
  const TmUDP* udp = static_cast<TmUDP*>(made_udp);
  EXPECT_STREQ(udp->host(), host);
  EXPECT_STREQ(udp->token(), token.c_str());
  EXPECT_STREQ(udp->userAgent(), USER_AGENT);
  EXPECT_EQ(udp->port(), TELEMETRY_TCP_PORT);
  delete made_udp;

  // Cloud: the event is published under the device label; host and token are kept, with no
  // user agent.
  TmBuilder cloud_kind(host, token.c_str(), TM_CLOUD);
  TmProtocol* made_cloud = cloud_kind.builder();
  ASSERT_NE(made_cloud, nullptr);
  EXPECT_TRUE(made_cloud->sendData("dev-9", "d", "{}", nullptr));
  ASSERT_EQ(sim::device().cloud().events.size(), 1u);
  EXPECT_EQ(sim::device().cloud().events[0].name, "dev-9");
  const TmCloud* cloud = static_cast<TmCloud*>(made_cloud);
  EXPECT_STREQ(cloud->host(), host);
  EXPECT_STREQ(cloud->token(), token.c_str());
  EXPECT_EQ(cloud->userAgent(), nullptr);
  delete made_cloud;
}

TEST_F(TmClientTest, UnknownKindBuildsNoTransportAndSendsFail) {
  const auto unknown = static_cast<IotProtocol>(7);
  TmBuilder factory(SAMPLER_TELEMETRY_HOST, kToken, unknown);
  EXPECT_EQ(factory.builder(), nullptr);
  Telemetry telemetry(kToken, unknown);
  telemetry.add("Level_cm", 1.0f);
  EXPECT_FALSE(telemetry.send());
  EXPECT_EQ(deliveries(), 0u);
}

}  // namespace
