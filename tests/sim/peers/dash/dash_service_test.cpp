// DashService on its own: fed bytes and times by the test, its output captured.
#include "sim/peers/dash_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

// The device is the newest one logged in; when it leaves, the one still logged in is the device
// again: online, and the operator's writes go to it rather than wait for another login.
TEST_F(DashServiceTest, WhenTheNewestDeviceLeavesTheOneStillLoggedInIsTheDevice) {
  LogIn(1, 1000);
  LogIn(2, 2000);
  service.on_closed(2, 3000);
  EXPECT_TRUE(service.device_online());
  const size_t before = link.sent.size();
  service.operator_write(4000, 4, "20");
  service.run_due(4000);
  ASSERT_EQ(link.sent.size(), before + 1);
  EXPECT_EQ(link.sent.back().conn, 1u);
  EXPECT_NE(link.sent.back().bytes.find(list({"vw", "4", "20"})), std::string::npos);

  service.on_closed(1, 5000);
  EXPECT_FALSE(service.device_online()) << "none is left";
}

// A refused login, whatever its status, closes the connection after its answer.
TEST_F(DashServiceTest, LoginAnswerCanBeForcedOrWithheld) {
  struct Case {
    DashLoginAnswer mode;
    uint16_t status;
    std::vector<std::string> expected;
    bool online;
    bool closed;
  };
  const Case cases[] = {
      {DashLoginAnswer::kStatus, 200, {response(1, 200)}, true, false},
      {DashLoginAnswer::kStatus, 4, {response(1, 4)}, true, false},
      {DashLoginAnswer::kStatus, 9, {response(1, 9)}, false, true},
      {DashLoginAnswer::kStatus, 3, {response(1, 3)}, false, true},
      {DashLoginAnswer::kSilent, 0, {}, false, false},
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
    EXPECT_EQ(out.closed, c.closed ? std::vector<uint64_t>{1} : std::vector<uint64_t>{})
        << c.status;
    EXPECT_EQ(s.footprint().sessions, c.closed ? 0u : 1u) << c.status;
  }
}

// Before a successful login, anything but a login is answered with status 5 (a response is not
// answered) and closes the connection; so does a refused login. Nothing an intruder sends is
// acted on, and a device logging in afterwards is served as usual.
TEST_F(DashServiceTest, NothingButALoginIsTakenBeforeTheLoginSucceeds) {
  const std::string wrong = "ffffffffffffffffffffffffffffffff";
  struct Case {
    const char* name;
    DashLoginAnswer mode;
    std::vector<std::string> traffic;  // sent on one connection, in this order
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"a write",
       DashLoginAnswer::kCheckToken,
       {encode(dash::kHardware, 7, list({"vw", "1", "3500"})),
        encode(dash::kHardwareSync, 8, list({"vr", "1"}))},
       {response(7, dash::kNotAuthenticated)}},
      {"a sync",
       DashLoginAnswer::kCheckToken,
       {encode(dash::kHardwareSync, 3, list({"vr", "1"}))},
       {response(3, dash::kNotAuthenticated)}},
      {"a ping, then a login",
       DashLoginAnswer::kCheckToken,
       {encode(dash::kPing, 2, ""), encode(dash::kHwLogin, 1, kToken)},
       {response(2, dash::kNotAuthenticated)}},
      {"a response", DashLoginAnswer::kCheckToken, {response(9, 200)}, {}},
      {"a write while the login waits for its answer",
       DashLoginAnswer::kSilent,
       {encode(dash::kHwLogin, 1, kToken), encode(dash::kHardware, 2, list({"vw", "1", "3500"}))},
       {response(2, dash::kNotAuthenticated)}},
      {"a refused login, then a write",
       DashLoginAnswer::kCheckToken,
       {encode(dash::kHwLogin, 1, wrong), encode(dash::kHardware, 2, list({"vw", "1", "3500"}))},
       {response(1, dash::kInvalidToken)}},
  };
  for (const Case& c : cases) {
    Capture out;
    DashPeerOptions o = Options();
    o.login = c.mode;
    DashService s(o);
    s.set_link(&out);
    s.operator_write(0, 1, "150");
    s.run_due(0);
    s.on_open(1, 1000, "intruder");
    for (const std::string& bytes : c.traffic) {
      s.on_data(1, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 2000);
    }
    std::vector<std::string> answers;
    for (const auto& x : out.sent) answers.push_back(x.bytes);
    EXPECT_EQ(answers, c.answers) << c.name;
    EXPECT_EQ(out.closed, std::vector<uint64_t>{1}) << c.name;
    EXPECT_EQ(s.value(1), std::optional<std::string>("150")) << c.name;
    EXPECT_EQ(s.logins_accepted(), 0u) << c.name;

    // The device, from another address, logs in and reads the value the operator set.
    s.options().login = DashLoginAnswer::kCheckToken;
    out.sent.clear();
    s.on_open(2, 3000, "device");
    const std::string login = encode(dash::kHwLogin, 1, kToken);
    const std::string sync = encode(dash::kHardwareSync, 2, list({"vr", "1"}));
    s.on_data(2, reinterpret_cast<const uint8_t*>(login.data()), login.size(), 3000);
    s.on_data(2, reinterpret_cast<const uint8_t*>(sync.data()), sync.size(), 4000);
    answers.clear();
    for (const auto& x : out.sent) answers.push_back(x.bytes);
    EXPECT_EQ(answers, (std::vector<std::string>{
                           response(1, 200), encode(dash::kHardware, 2, list({"vw", "1", "150"}))}))
        << c.name;
    EXPECT_TRUE(s.device_online()) << c.name;
  }
}

// A connection that sends no whole frame for the idle limit is closed; one that keeps to the
// device's heartbeat never is. Times in virtual milliseconds.
TEST_F(DashServiceTest, IdleConnectionsAreClosedAndHeartbeatingOnesNever) {
  struct Case {
    const char* name;
    uint32_t idle_limit_ms;
    bool log_in;
    std::vector<uint64_t> ping_at_ms;  // whole pings
    std::vector<uint64_t> byte_at_ms;  // single bytes of a frame that never completes
    uint64_t closed_at_ms;             // 0: still open at 10 minutes
  };
  std::vector<uint64_t> every_10_s;
  for (uint64_t t = 10000; t < 600000; t += 10000) every_10_s.push_back(t);
  std::vector<uint64_t> every_29_s;
  for (uint64_t t = 29000; t < 600000; t += 29000) every_29_s.push_back(t);
  const Case cases[] = {
      {"silent from the start", 30000, false, {}, {}, 30000},
      {"logged in, then silent", 30000, true, {5000, 12000}, {}, 42000},
      {"logged in, pinging every 10 s", 30000, true, every_10_s, {}, 0},
      {"logged in, pinging every 29 s", 30000, true, every_29_s, {}, 0},
      {"trickling a frame a byte at a time", 30000, true, {}, {1000, 10000, 20000, 29000}, 30000},
      {"a shorter limit", 500, false, {}, {}, 500},
      {"no limit", 0, true, {}, {}, 0},
  };
  for (const Case& c : cases) {
    Capture out;
    DashPeerOptions o = Options();
    o.idle_limit_ms = c.idle_limit_ms;
    DashService s(o);
    s.set_link(&out);
    s.on_open(1, 0);
    if (c.log_in) {
      const std::string login = encode(dash::kHwLogin, 1, kToken);
      s.on_data(1, reinterpret_cast<const uint8_t*>(login.data()), login.size(), 0);
    }
    std::multimap<uint64_t, std::string> input;
    uint16_t id = 2;
    for (uint64_t t : c.ping_at_ms) input.emplace(t * 1000, encode(dash::kPing, id++, ""));
    const std::string partial = encode(dash::kHardware, id, list({"vw", "1", "3500"}));
    for (size_t i = 0; i < c.byte_at_ms.size(); ++i)
      input.emplace(c.byte_at_ms[i] * 1000, partial.substr(i, 1));
    // The adapter's loop: input as it arrives, work as it falls due.
    uint64_t closed_at = 0;
    for (uint64_t now = 0; now <= 600000 * 1000 && closed_at == 0; now += 1000) {
      const auto arriving = input.equal_range(now);
      for (auto it = arriving.first; it != arriving.second; ++it) {
        s.on_data(1, reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size(), now);
      }
      if (s.next_due() <= now) s.run_due(now);
      if (!out.closed.empty()) closed_at = now / 1000;
    }
    EXPECT_EQ(closed_at, c.closed_at_ms) << c.name;
    if (c.closed_at_ms != 0) {
      EXPECT_EQ(s.frame_log().back(),
                dash::seconds_text(c.closed_at_ms * 1000) + " conn#1 closed by server: idle for " +
                    (c.idle_limit_ms % 1000 == 0 ? std::to_string(c.idle_limit_ms / 1000) + " s"
                                                 : std::to_string(c.idle_limit_ms) + " ms"))
          << c.name;
      EXPECT_EQ(s.footprint().pending_work, 0u) << c.name;
    }
  }
}

// The frame log, the parsed frames and the findings keep at most twice the history asked for,
// the newest ones included; the counts and the log sink see everything.
TEST_F(DashServiceTest, HistoryIsBoundedWhileCountsAndTheSinkSeeEverything) {
  constexpr size_t kPings = 5000;
  struct Case {
    size_t history;
    size_t most_kept;  // of each kind
  };
  const Case cases[] = {{0, 0}, {10, 20}, {1000, 2000}, {kDashKeepAll, kDashKeepAll}};
  for (const Case& c : cases) {
    Capture out;
    DashPeerOptions o = Options();
    o.history = c.history;
    DashService s(o);
    s.set_link(&out);
    size_t sunk = 0;
    std::string last_line;
    s.set_log_sink([&](const std::string& line) {
      ++sunk;
      last_line = line;
    });
    s.on_open(1, 0);
    std::string traffic = encode(dash::kHwLogin, 1, kToken);
    for (size_t i = 0; i < kPings; ++i) traffic += encode(dash::kPing, 7, "");  // id reused
    s.on_data(1, reinterpret_cast<const uint8_t*>(traffic.data()), traffic.size(), 1000);
    const DashService::Footprint f = s.footprint();
    EXPECT_LE(f.log_lines, c.most_kept) << c.history;
    EXPECT_LE(f.frames, c.most_kept) << c.history;
    EXPECT_LE(f.findings, c.most_kept) << c.history;
    EXPECT_EQ(s.frame_count(), 2 + 2 * kPings) << c.history;
    EXPECT_EQ(s.finding_count(), kPings - 1) << c.history;
    // open, login, its answer; per ping: the ping, its answer, and (but the first) a finding
    EXPECT_EQ(sunk, 3 + 3 * kPings - 1) << c.history;
    EXPECT_EQ(last_line, "0.001 srv>dev RESPONSE id=7 status=200") << c.history;
    if (c.history > 0) {
      EXPECT_EQ(s.frame_log().back(), last_line) << c.history;
      EXPECT_GE(f.log_lines, std::min(c.history, sunk)) << c.history;
    }
    if (c.history == kDashKeepAll) {
      EXPECT_EQ(f.log_lines, sunk);
      EXPECT_EQ(f.frames, s.frame_count());
      EXPECT_EQ(f.findings, s.finding_count());
    }
  }
  // Taking the log hands over what was kept and leaves none.
  DashService s(Options());
  s.set_link(&link);
  s.on_open(1, 0);
  const std::vector<std::string> taken = s.take_frame_log();
  EXPECT_EQ(taken, std::vector<std::string>{"0.000 conn#1 open"});
  EXPECT_TRUE(s.frame_log().empty());
}

// Connections of every kind, closed by either side, leave no session, timeline entry or judge
// record behind; the judge forgets a client's failed logins once their pause is over.
TEST_F(DashServiceTest, ClosedConnectionsLeaveNothingBehind) {
  DashPeerOptions o = Options();
  o.ping_interval_ms = 60000;
  Capture out;
  DashService s(o);
  s.set_link(&out);
  const std::string login = encode(dash::kHwLogin, 1, kToken);
  const std::string refused = encode(dash::kHwLogin, 1, "ffffffffffffffffffffffffffffffff");
  const std::string write = encode(dash::kHardware, 2, list({"vw", "1", "3500"}));
  uint64_t conn = 0;
  uint64_t now = 0;
  for (int round = 0; round < 50; ++round) {
    for (const std::string* first : {&login, &refused, &write}) {
      ++conn;
      now += 1000;
      s.on_open(conn, now, "client" + std::to_string(round % 7));
      s.on_data(conn, reinterpret_cast<const uint8_t*>(first->data()), first->size(), now);
      // half a frame, left unfinished
      s.on_data(conn, reinterpret_cast<const uint8_t*>(write.data()), 4, now);
    }
    s.inject(now, DashInjection::Stall(100));  // bytes held for the newest logged-in one
    s.run_due(now);
    s.operator_write(now, 9, "1");
    s.run_due(now);
    s.on_closed(conn - 2, now);  // the logged-in one hangs up; the others were closed
  }
  const DashService::Footprint open = s.footprint();
  EXPECT_EQ(open.sessions, 0u);
  EXPECT_EQ(open.judged, 0u);
  EXPECT_EQ(open.buffered_input, 0u);
  EXPECT_EQ(open.held_output, 0u);
  EXPECT_LE(open.pending_work, 50u) << "only the stalls' own ends";
  s.run_due(now + 200000);
  EXPECT_EQ(s.footprint().pending_work, 0u);
  EXPECT_GT(s.footprint().judged_clients, 0u);
  s.on_open(++conn, now + 6000000, "another");
  EXPECT_EQ(s.footprint().judged_clients, 0u);
  EXPECT_EQ(s.footprint().sessions, 1u);
}

// The reader holds at most one frame of a connection's input, however much arrives at once.
TEST_F(DashServiceTest, UnreadInputNeverExceedsOneFrame) {
  struct Watch : Capture {
    DashService* service = nullptr;
    size_t most_buffered = 0;
    void send(uint64_t conn, const std::string& bytes) override {
      most_buffered = std::max(most_buffered, service->footprint().buffered_input);
      Capture::send(conn, bytes);
    }
  };
  Watch watch;
  DashPeerOptions o = Options();
  o.history = 100;
  DashService s(o);
  watch.service = &s;
  s.set_link(&watch);
  s.on_open(1, 0);
  std::string traffic = encode(dash::kHwLogin, 1, kToken);
  for (uint16_t id = 2; id < 30002; ++id) traffic += encode(dash::kPing, id, "");  // 150 kB
  s.on_data(1, reinterpret_cast<const uint8_t*>(traffic.data()), traffic.size(), 0);
  EXPECT_EQ(watch.sent.size(), 30001u) << "every ping answered";
  EXPECT_LE(watch.most_buffered, dash::kMaxFrame);
  // The largest frame a header can announce, split anywhere, still comes through whole.
  const std::string big = encode(dash::kHardware, 3, list({"vw", "5", std::string(65000, 'x')}));
  s.on_data(1, reinterpret_cast<const uint8_t*>(big.data()), 40000, 10);
  EXPECT_EQ(s.footprint().buffered_input, 40000u);
  s.on_data(1, reinterpret_cast<const uint8_t*>(big.data()) + 40000, big.size() - 40000, 20);
  EXPECT_EQ(s.footprint().buffered_input, 0u);
  EXPECT_EQ(s.value(5)->size(), 65000u);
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

// What a logged-in client can make the store hold: pins outside 0..255 are not kept, and a
// bounded terminal log keeps its newest whole lines.
TEST_F(DashServiceTest, StoreAndTerminalLogStayBounded) {
  service.options().terminal_limit = 100;
  LogIn(1, 0);
  uint16_t id = 5;
  for (const char* pin : {"256", "-1", "99999999999", "12x", "", "255"}) {
    Feed(1, encode(dash::kHardware, id++, list({"vw", pin, "x"})), 100);
  }
  EXPECT_EQ(service.values().size(), 1u);
  EXPECT_EQ(service.value(255), std::optional<std::string>("x"));
  std::string all;
  for (int i = 0; i < 30; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    all += line;
    Feed(1, encode(dash::kHardware, id++, list({"vw", "2", line})), 200);
    ASSERT_LE(service.terminal().size(), 200u) << i;
  }
  const std::string& kept = service.terminal();
  ASSERT_GE(kept.size(), 90u);
  EXPECT_EQ(all.substr(all.size() - kept.size()), kept) << "the newest bytes";
  EXPECT_EQ(kept.rfind("line ", 0), 0u) << "from a line's start: " << kept;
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

// dash-server's operator: writes made while no device was there reach the next login, each
// pin's latest value once; writes a device already had are not sent again.
TEST_F(DashServiceTest, HeldWritesGoToTheNextLoginOnce) {
  service.options().deliver_held_writes = true;
  service.operator_write(0, 4, "10");
  service.operator_write(1, 9, "1");
  service.operator_write(2, 4, "20");
  service.run_due(2);
  EXPECT_TRUE(link.sent.empty());
  LogIn(1, 1000);
  ASSERT_EQ(link.sent.size(), 3u);
  EXPECT_EQ(link.sent[0].bytes, response(1, 200));
  EXPECT_EQ(link.sent[1].bytes, encode(dash::kHardware, 1, list({"vw", "4", "20"})));
  EXPECT_EQ(link.sent[2].bytes, encode(dash::kHardware, 2, list({"vw", "9", "1"})));
  service.operator_write(2000, 3, "15");  // the device is there: sent at once, and only then
  service.run_due(2000);
  ASSERT_EQ(link.sent.size(), 4u);
  EXPECT_EQ(link.sent[3].bytes, encode(dash::kHardware, 3, list({"vw", "3", "15"})));
  service.on_closed(1, 3000);
  LogIn(2, 4000);
  ASSERT_EQ(link.sent.size(), 5u);
  EXPECT_EQ(link.sent[4].bytes, response(1, 200));
  // A refused login takes nothing of what is held.
  service.operator_write(5000, 5, "900");
  service.on_closed(2, 4500);
  service.run_due(5000);
  service.on_open(3, 6000);
  Feed(3, encode(dash::kHwLogin, 1, "wrong-token-wrong-token-wrong-to"), 6000);
  ASSERT_EQ(link.sent.size(), 6u);
  EXPECT_EQ(link.sent[5].bytes, response(1, 9));
  LogIn(4, 12000000);  // past the pause the judge asks after a refusal
  ASSERT_EQ(link.sent.size(), 8u);
  EXPECT_EQ(link.sent[7].bytes, encode(dash::kHardware, 4, list({"vw", "5", "900"})));
}

// The terminal log as whole lines in the frame log: pieces joined, "clr" drops an unfinished
// line, escaped, and a line that never ends is cut at 4096 bytes.
TEST_F(DashServiceTest, TerminalLinesAreLoggedWhenWhole) {
  service.options().terminal_lines = true;
  LogIn(1, 0);
  uint16_t id = 10;
  for (const std::string& text :
       {std::string("threshold set to: "), std::string("20"), std::string(" cm\nFrom Idle"),
        std::string("\x1b[2J"), std::string("clr"), std::string("Halted\a\n\nA"),
        std::string(5000, 'x')}) {
    Feed(1, encode(dash::kHardware, id++, list({"vw", "2", text})), 100);
  }
  std::vector<std::string> lines;
  for (const std::string& line : service.frame_log()) {
    const size_t at = line.find(" V2> ");
    if (at != std::string::npos) lines.push_back(line.substr(at + 5));
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "threshold set to: 20 cm");
  EXPECT_EQ(lines[1], "Halted\\x07");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "A" + std::string(4095, 'x'));
  EXPECT_EQ(service.terminal(), "Halted\a\n\nA" + std::string(5000, 'x'));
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
