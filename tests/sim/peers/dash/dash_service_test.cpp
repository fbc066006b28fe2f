// DashService on its own: fed bytes and times by the test, its output captured.
#include "sim/peers/dash_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/peers/dash_wire.h"

namespace sim {
namespace {

using dash::encode;
using dash::list;
using dash::response;

constexpr char kToken[] = "0123456789abcdef0123456789ABCDEF";

struct Capture : DashServiceLink {
  struct Sent {
    uint64_t conn;
    std::string bytes;
  };
  std::vector<Sent> sent;
  std::vector<uint64_t> closed;
  void send(uint64_t conn, const std::string& bytes) override { sent.push_back({conn, bytes}); }
  void close(uint64_t conn) override { closed.push_back(conn); }
};

class DashServiceTest : public ::testing::Test {
 protected:
  DashServiceTest() : service(Options()) { service.set_link(&link); }
  static DashPeerOptions Options() {
    DashPeerOptions o;
    o.token = kToken;
    o.ping_interval_ms = 0;
    return o;
  }
  void Feed(uint64_t conn, const std::string& bytes, uint64_t at_us) {
    service.on_data(conn, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), at_us);
  }
  void LogIn(uint64_t conn, uint64_t at_us) {
    service.on_open(conn, at_us);
    Feed(conn, encode(dash::kHwLogin, 1, kToken), at_us);
  }
  Capture link;
  DashService service;
};

TEST_F(DashServiceTest, LoginIsAnsweredByTheToken) {
  LogIn(1, 1000);
  service.on_open(2, 2000);
  Feed(2, encode(dash::kHwLogin, 1, "wrong-token-wrong-token-wrong-to"), 2000);
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(link.sent[0].bytes, response(1, 200));
  EXPECT_EQ(link.sent[1].bytes, response(1, 9));
  EXPECT_EQ(service.logins_accepted(), 1u);
  EXPECT_EQ(service.logins_refused(), 1u);
  EXPECT_TRUE(service.device_online());
}

TEST_F(DashServiceTest, LoginAnswerCanBeForcedOrWithheld) {
  struct Case {
    DashLoginAnswer mode;
    uint16_t status;
    std::vector<std::string> expected;
    bool online;
  };
  const Case cases[] = {
      {DashLoginAnswer::kStatus, 4, {response(1, 4)}, true},
      {DashLoginAnswer::kStatus, 9, {response(1, 9)}, false},
      {DashLoginAnswer::kStatus, 3, {response(1, 3)}, false},
      {DashLoginAnswer::kSilent, 0, {}, false},
  };
  for (const Case& c : cases) {
    Capture out;
    DashPeerOptions o = Options();
    o.login = c.mode;
    o.login_status = c.status;
    DashService s(o);
    s.set_link(&out);
    s.on_open(1, 0);
    const std::string login = encode(dash::kHwLogin, 1, kToken);
    s.on_data(1, reinterpret_cast<const uint8_t*>(login.data()), login.size(), 0);
    std::vector<std::string> sent;
    for (const auto& x : out.sent) sent.push_back(x.bytes);
    EXPECT_EQ(sent, c.expected) << c.status;
    EXPECT_EQ(s.device_online(), c.online) << c.status;
  }
}

TEST_F(DashServiceTest, PingsAreAnsweredAndFramesMaySplitAnywhere) {
  LogIn(1, 0);
  const std::string ping = encode(dash::kPing, 0x1234, "");
  Feed(1, ping.substr(0, 2), 10);
  EXPECT_EQ(link.sent.size(), 1u);
  Feed(1, ping.substr(2), 20);
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(dash::hex(link.sent[1].bytes), "00 12 34 00 C8");
}

TEST_F(DashServiceTest, StoresPinValuesAndKeepsTheTerminalLog) {
  LogIn(1, 0);
  for (const char* text : {"clr", "WiFi connected\n", "From A to B", "\n"}) {
    Feed(1, encode(dash::kHardware, 5, list({"vw", "2", text})), 100);
  }
  Feed(1, encode(dash::kHardware, 6, list({"vw", "12", "250"})), 100);
  EXPECT_EQ(service.terminal(), "WiFi connected\nFrom A to B\n");
  EXPECT_EQ(service.value(12), std::optional<std::string>("250"));
  Feed(1, encode(dash::kHardware, 7, list({"vw", "2", "clr"})), 100);
  EXPECT_EQ(service.terminal(), "");
  EXPECT_EQ(service.value(2), std::optional<std::string>("clr"));
}

TEST_F(DashServiceTest, SyncIsAnsweredWithTheStoredValueOnly) {
  service.operator_write(0, 1, "250");  // stored while no device is online
  service.run_due(0);
  EXPECT_TRUE(link.sent.empty());
  LogIn(1, 1000);
  Feed(1, encode(dash::kHardwareSync, 3, list({"vr", "1"})), 2000);
  Feed(1, encode(dash::kHardwareSync, 4, list({"vr", "5"})), 2000);  // nothing stored
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(link.sent[1].bytes, encode(dash::kHardware, 3, list({"vw", "1", "250"})));
}

TEST_F(DashServiceTest, OperatorWritesGoToTheNewestLoggedInConnection) {
  LogIn(1, 0);
  LogIn(2, 100);  // the device restarted; its old connection was never closed
  service.operator_write(500, 9, "1");
  EXPECT_EQ(service.next_due(), 500u);
  service.run_due(499);
  EXPECT_EQ(link.sent.size(), 2u);
  service.run_due(500);
  ASSERT_EQ(link.sent.size(), 3u);
  EXPECT_EQ(link.sent[2].conn, 2u);
  EXPECT_EQ(link.sent[2].bytes, encode(dash::kHardware, 1, list({"vw", "9", "1"})));
}

TEST_F(DashServiceTest, StallHoldsTheServersBytesUntilItEnds) {
  LogIn(1, 0);
  service.inject(1000, DashInjection::Stall(5000));
  service.run_due(1000);
  Feed(1, encode(dash::kPing, 7, ""), 2000);
  EXPECT_EQ(link.sent.size(), 1u) << "the answer is held";
  service.run_due(5999);
  EXPECT_EQ(link.sent.size(), 1u);
  service.run_due(6000 * 1000);  // well after the stall
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(link.sent[1].bytes, response(7, 200));
}

TEST_F(DashServiceTest, InjectionsProduceTheirBytes) {
  struct Case {
    DashInjection injection;
    std::string hex_prefix;  // first bytes sent
  };
  const Case cases[] = {
      {DashInjection::Redirect("h.test", 8080),
       dash::hex(encode(dash::kRedirect, 1, list({"h.test", "8080"})))},
      {DashInjection::Redirect("h.test"), dash::hex(encode(dash::kRedirect, 1, "h.test"))},
      {DashInjection::ShortHeader(), "14 00 07"},
      {DashInjection::ShortBody(), "14 00 01 00 10 76 77 00 32"},
      {DashInjection::IdZero(), "14 00 00"},
      {DashInjection::Status5(), "00 00 01 00 05"},
      {DashInjection::UnknownCommand(), "63 00 01 00 01 78"},
      {DashInjection::UnknownSubCommand(),
       dash::hex(encode(dash::kHardware, 1, list({"zz", "1"})))},
      {DashInjection::Hardware({"dr", "4"}),
       dash::hex(encode(dash::kHardware, 1, list({"dr", "4"})))},
      {DashInjection::Internal({"rtc", "5"}),
       dash::hex(encode(dash::kInternal, 1, list({"rtc", "5"})))},
  };
  for (const Case& c : cases) {
    Capture out;
    DashService s(Options());
    s.set_link(&out);
    s.on_open(1, 0);
    s.inject(0, c.injection);
    s.run_due(0);
    ASSERT_EQ(out.sent.size(), 1u) << c.hex_prefix;
    EXPECT_EQ(dash::hex(out.sent[0].bytes).substr(0, c.hex_prefix.size()), c.hex_prefix);
  }
  // A body over the device's limit: the header announces 1025 bytes.
  Capture out;
  DashService s(Options());
  s.set_link(&out);
  s.on_open(1, 0);
  s.inject(0, DashInjection::OversizedBody());
  s.inject(0, DashInjection::Drop());
  s.run_due(0);
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(dash::hex(out.sent[0].bytes.substr(0, 5)), "14 00 01 04 01");
  EXPECT_EQ(out.closed, std::vector<uint64_t>{1});
}

TEST_F(DashServiceTest, FrameLogIsReadable) {
  LogIn(1, 3250000);
  Feed(1, encode(dash::kHardware, 7, list({"vw", "2", "clr"})), 12345678);
  service.inject(13000000, DashInjection::ShortHeader());
  service.run_due(13000000);
  service.inject(14000000, DashInjection::Drop());
  service.inject(14000000, DashInjection::Drop());  // nothing left to act on
  service.run_due(14000000);
  const std::vector<std::string> expected = {
      "3.250 conn#1 open",
      "3.250 dev>srv HW_LOGIN id=1 token ok",
      "3.250 srv>dev RESPONSE id=1 status=200",
      "12.345 dev>srv HARDWARE id=7 vw|2|clr",
      "13.000 srv>dev RAW 14 00 07 (short header)",
      "14.000 conn#1 closed by server",
      "14.000 inject: no connection",
  };
  EXPECT_EQ(service.frame_log(), expected);
}

}  // namespace
}  // namespace sim
