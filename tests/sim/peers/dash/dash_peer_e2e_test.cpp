// The device's Dash client against the in-process Dash peer on the simulated network: login and
// profile, operator writes reaching the handlers, echoes reaching the peer, stored values across
// restarts, the peer's faults, and a deterministic frame log.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DashDevice.h"
#include "sim/device.h"
#include "sim/peers/dash_peer.h"

namespace {

// Runs the device client and the peer in one process on a simulated clock, so seconds of protocol
// time pass without real waiting. A test attaches the peer to a host name, starts the client, then
// alternates the client's loop with 1 ms clock steps; scheduled operator writes and injected
// faults fall due as that clock moves. Results are read from the peer's service and frame log, and
// from the globals that the free-function pin handlers share with the fixture. The client must be
// created through the fixture so that those handlers reach the current one, and teardown turns
// every protocol finding of the fixture's peer into a test failure.
constexpr char kToken[] = "0123456789abcdef0123456789ABCDEF";
constexpr char kHost[] = "dash.sampler.test";
IPAddress PeerIp() {
  return IPAddress(192, 0, 2, 30);
}
// Simulated time is in microseconds: Ms(1000) is 1000000.
constexpr sim::TimeUs Ms(uint64_t ms) {
  return ms * 1000;
}

// Pattern match anywhere in `text`: '%' stands for one or more digits, a final '$' for the end.
bool MatchHere(const char* p, const char* t) {
  if (*p == '\0') return true;
  // A '$' anywhere but at the end of the pattern is an ordinary character.
  if (p[0] == '$' && p[1] == '\0') return *t == '\0';
  if (*p == '%') {
    if (!isdigit(static_cast<unsigned char>(*t))) return false;
    while (isdigit(static_cast<unsigned char>(*t))) {
      ++t;
      // The shortest digit run is tried first and grows when the rest fails. Pattern "%1$" on
      // "121" first takes "1", fails on "21", then takes "12" and matches the last "1".
      if (MatchHere(p + 1, t)) return true;
    }
    return false;
  }
  return *t != '\0' && *p == *t && MatchHere(p + 1, t + 1);
}

bool Matches(const std::string& text, const std::string& pattern) {
  // The bound includes text.size(), so the empty tail is tried too and an empty pattern or a lone
  // "$" matches even an empty text.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (MatchHere(pattern.c_str(), text.c_str() + i)) return true;
  }
  return false;
}

// Not owning. The V9 handler uses it without a null check, so it must point to the live device
// whenever the client's loop can call a handler.
DashDevice* g_device = nullptr;
std::vector<std::string> g_writes;  // "V<pin>=<first value>" as the handlers saw them

}  // namespace

// The application side of this test: V9 echoes on V12 and logs on the terminal, V1 is noted.
void DashWidgetWrite9(DashReq& request, const DashParam& param) {
  g_writes.push_back("V" + std::to_string(request.pin) + "=" + param.begin().asStr());
  // The order of these four writes matters: the echo test finds them by position in the peer's
  // list of hardware frames. The three V2 pieces join in the peer's terminal log, so a write of 7
  // gives "got 7" and a newline.
  g_device->virtualWrite(12, param.asInt());
  g_device->virtualWrite(2, "got ");
  g_device->virtualWrite(2, param.asInt());
  g_device->virtualWrite(2, "\n");
}
void DashWidgetWrite1(DashReq& request, const DashParam& param) {
  g_writes.push_back("V" + std::to_string(request.pin) + "=" + param.begin().asStr());
}

namespace {

class DashPeerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset_device();
    g_writes.clear();
    // Options() is virtual and is called here rather than in a constructor, where an override in a
    // derived fixture would not yet take effect.
    peer = std::make_unique<sim::DashPeer>(Options());
    peer->attach(kHost, PeerIp());
    NewDevice();
  }
  void TearDown() override {
    // Whatever the flow, the device's client keeps the protocol's discipline.
    for (const sim::DashFinding& f : peer->service().findings()) ADD_FAILURE() << f.message;
    // The handlers lose their pointer before the device goes, and the device goes before the
    // transport it was built on.
    g_device = nullptr;
    dash.reset();
    transport.reset();
    peer.reset();
    sim::reset_device();
  }
  // Interval 0 keeps the server from pinging, so that the device's own heartbeat can be observed;
  // a test that wants server pings sets the interval before it connects.
  virtual sim::DashPeerOptions Options() {
    sim::DashPeerOptions o;
    o.token = kToken;
    o.ping_interval_ms = 0;
    return o;
  }
  // A device made afresh, as after a restart (the old one is dropped without closing).
  void NewDevice() {
    // False on the call from SetUp. On a restart the old pair is moved, not destroyed, so no
    // destructor runs while the peer still holds the old connection.
    if (dash) {
      abandoned.push_back(std::move(dash));
      abandoned_transports.push_back(std::move(transport));
    }
    transport = std::make_unique<DashTransportTcp>();
    dash = std::make_unique<DashDevice>(*transport);
    // Without this the handlers would go on writing through the abandoned device.
    g_device = dash.get();
  }
  static sim::TimeUs Now() { return sim::device().clock().now(); }
  // One pass of the client's loop per simulated millisecond. The end is taken from the clock, so
  // time that passes inside run() counts towards it as well.
  void RunFor(uint64_t ms) {
    const sim::TimeUs end = Now() + Ms(ms);
    while (Now() < end) {
      dash->run();
      sim::device().clock().advance(1000);
    }
  }
  bool RunUntil(const std::function<bool()>& pred, uint64_t max_ms) {
    const sim::TimeUs end = Now() + Ms(max_ms);
    while (!pred()) {
      if (Now() >= end) return false;
      dash->run();
      sim::device().clock().advance(1000);
    }
    return true;
  }
  // The pattern may match in the middle of a line; end it with '$' when the line's last field must
  // match in full, as in "status=2$".
  bool LogHas(const std::string& pattern) const {
    for (const std::string& line : peer->frame_log()) {
      if (Matches(line, pattern)) return true;
    }
    return false;
  }

  std::unique_ptr<sim::DashPeer> peer;
  std::unique_ptr<DashTransportTcp> transport;
  std::unique_ptr<DashDevice> dash;
  // Kept in step with abandoned_transports: entry i of each belongs to the same replaced client.
  std::vector<std::unique_ptr<DashDevice>> abandoned;
  std::vector<std::unique_ptr<DashTransportTcp>> abandoned_transports;
};

TEST_F(DashPeerE2E, LogsInAndSendsItsProfile) {
  dash->begin(kToken, kHost, 80);
  const sim::DashService& s = peer->service();
  // Checked before any pass of the loop: begin() returns with the login already accepted. The
  // profile below is read after the loop has had 100 ms.
  EXPECT_EQ(s.logins_accepted(), 1u);
  EXPECT_TRUE(s.device_online());
  RunFor(100);
  EXPECT_EQ(s.profile().at("ver"), "0.6.4");
  EXPECT_EQ(s.profile().at("h-beat"), "10");
  EXPECT_EQ(s.profile().at("buff-in"), "1024");
  EXPECT_EQ(s.profile().at("dev"), "Cellular");
  EXPECT_EQ(s.profile().at("build"), DASH_BUILD_DATETIME);
}

TEST_F(DashPeerE2E, OperatorWriteReachesTheHandlerAndTheEchoesReachThePeer) {
  dash->begin(kToken, kHost, 80);
  // Empties the peer's terminal log, and is also the first hardware frame, which shifts the echoes
  // to positions 1 to 4 below.
  dash->virtualWrite(2, "clr");
  peer->operator_write(Now() + Ms(1000), 9, 7);
  RunFor(2000);
  EXPECT_EQ(g_writes, std::vector<std::string>{"V9=7"});
  EXPECT_EQ(peer->service().value(12), std::optional<std::string>("7"));
  EXPECT_EQ(peer->service().value(9), std::optional<std::string>("7"));
  EXPECT_EQ(peer->service().terminal(), "got 7\n");
  // The echoes bear the id of the operator's write.
  EXPECT_TRUE(LogHas("srv>dev HARDWARE id=% vw|9|7$"));
  // Type 20 is the hardware frame. Position 0 holds the "clr" write, 1 the V12 echo, and 2 to 4
  // the pieces of the terminal line; the size check guards these indexes.
  const std::vector<sim::DashLoggedFrame> hw = peer->service().frames_from_device(20);
  ASSERT_GE(hw.size(), 5u);
  const uint16_t write_id = hw[1].frame.id;
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(hw[i].frame.id, write_id);
}

TEST_F(DashPeerE2E, StoredValuesComeBackAfterRestartsAndResets) {
  peer->operator_write(0, 1, 250);  // set while the device is still off
  dash->begin(kToken, kHost, 80);
  dash->syncVirtual(1);
  // The sync's reply reaches the V1 handler from within the loop, so g_writes stays empty until it
  // runs.
  RunFor(200);
  EXPECT_EQ(g_writes, std::vector<std::string>{"V1=250"});

  // A restart: the firmware starts over, its old connection is never closed.
  NewDevice();
  dash->begin(kToken, kHost, 80);
  dash->syncVirtual(1);
  RunFor(200);
  EXPECT_EQ(g_writes, (std::vector<std::string>{"V1=250", "V1=250"}));
  EXPECT_EQ(peer->service().logins_accepted(), 2u);

  // A cold device (new network): the peer is attached again and still has the value.
  g_device = nullptr;
  // Every client and transport is released before the simulated device is reset. The peer object
  // itself survives, and with it the stored V1.
  dash.reset();
  transport.reset();
  abandoned.clear();
  abandoned_transports.clear();
  sim::reset_device();
  peer->attach(kHost, PeerIp());
  NewDevice();
  dash->begin(kToken, kHost, 80);
  dash->syncVirtual(1);
  RunFor(200);
  // g_writes is not cleared between the three starts, so each adds one entry.
  EXPECT_EQ(g_writes.size(), 3u);
  EXPECT_EQ(g_writes.back(), "V1=250");
}

TEST_F(DashPeerE2E, ServerPingsAreAnswered) {
  peer->options().ping_interval_ms = 4000;
  dash->begin(kToken, kHost, 80);
  // With a ping every 4 s, 13 s has room for those at about 4, 8 and 12 s; a fourth would come at
  // about 16 s.
  RunFor(13000);
  const std::vector<sim::DashLoggedFrame> answers = peer->service().frames_from_device(0);
  ASSERT_EQ(answers.size(), 3u);
  // A response has no body: its length field carries the status, here 200 for success.
  for (const sim::DashLoggedFrame& a : answers) EXPECT_EQ(a.frame.length, 200);
  EXPECT_TRUE(peer->service().frames_from_device(6).empty())
      << "with the server's pings the line is never idle long enough for the device to ping";
}

// The device's heartbeat keeps it well inside the server's idle limit: a quiet device is never
// closed by the server.
TEST_F(DashPeerE2E, DevicePingsAreAnsweredAndKeepTheLinkUp) {
  dash->begin(kToken, kHost, 80);
  // At the 10 s heartbeat named in the profile, two minutes give about twelve pings; the check for
  // ten leaves some slack.
  RunFor(120000);
  EXPECT_GE(peer->service().frames_from_device(6).size(), 10u);
  EXPECT_EQ(peer->service().connections(), 1u);
  EXPECT_EQ(dash->state, DashState::CONNECTED);
  EXPECT_FALSE(LogHas("closed by"));
}

// One way for the server to answer a login and what the device must have done 20 s later. Rows
// that do not force a status pass 0 for it.
struct LoginCase {
  const char* name;
  sim::DashLoginAnswer mode;
  uint16_t status;
  const char* token;
  DashState state_after_20s;
  size_t min_logins;
  size_t max_logins;
  const char* closed_by;  // how the first connection ended; null: it is still open
};

class DashPeerLogin : public DashPeerE2E, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(DashPeerLogin, DeviceFollowsTheLoginAnswer) {
  const LoginCase& c = GetParam();
  // Set before config(), so that the first login attempt already meets this answer.
  peer->options().login = c.mode;
  peer->options().login_status = c.status;
  dash->config(c.token, kHost, 80);
  RunFor(20000);
  EXPECT_EQ(dash->state, c.state_after_20s) << c.name;
  // Counts login frames sent (type 29), not logins accepted, so refused and unanswered attempts
  // are included.
  const size_t logins = peer->service().frames_from_device(29).size();
  EXPECT_GE(logins, c.min_logins) << c.name;
  EXPECT_LE(logins, c.max_logins) << c.name;
  if (c.closed_by != nullptr) {
    EXPECT_TRUE(LogHas(std::string("conn#1 closed by ") + c.closed_by + "$")) << c.name;
  } else {
    EXPECT_FALSE(LogHas("closed by")) << c.name;
  }
}

// Status 4 counts as a login, while a refused token ends the attempts after one. In the two
// retrying rows the 5 s waits put attempts near 0, 5, 10 and 15 s, which makes four within the 20
// s.
INSTANTIATE_TEST_SUITE_P(
    Answers, DashPeerLogin,
    ::testing::Values(LoginCase{"token accepted", sim::DashLoginAnswer::kCheckToken, 0, kToken,
                                DashState::CONNECTED, 1, 1, nullptr},
                      // The server closes right after its refusal: the device still reads it.
                      LoginCase{"token refused", sim::DashLoginAnswer::kCheckToken, 0,
                                "ffffffffffffffffffffffffffffffff", DashState::TOKEN_INVALID, 1, 1,
                                "server: login refused"},
                      LoginCase{"already registered", sim::DashLoginAnswer::kStatus, 4, kToken,
                                DashState::CONNECTED, 1, 1, nullptr},
                      // Each refusal closes; the device waits its 5 s before each new attempt.
                      LoginCase{"other status", sim::DashLoginAnswer::kStatus, 3, kToken,
                                DashState::CONNECTING, 4, 4, "server: login refused"},
                      LoginCase{"no answer", sim::DashLoginAnswer::kSilent, 0, kToken,
                                DashState::CONNECTING, 4, 4, "device"}),
    [](const ::testing::TestParamInfo<LoginCase>& param_info) {
      // Test names may not hold spaces: "token accepted" becomes "token_accepted". Row names must
      // still differ after this change, as duplicate test names are rejected.
      std::string name = param_info.param.name;
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// One injected fault or command, the log line that proves it took place, and whether the link must
// survive it.
struct FaultCase {
  const char* name;
  sim::DashInjection injection;
  const char* log_pattern;  // a line the peer's log must show
  bool reconnects;          // the device drops and logs in again
};

class DashPeerFault : public DashPeerE2E, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DashPeerFault, DeviceRecoversAsItShould) {
  const FaultCase& c = GetParam();
  // Gives the digital_read row its expected "dw|4|1"; it is set for every row and before the
  // device starts.
  sim::device().pins().set_digital_input(4, 1);
  dash->begin(kToken, kHost, 80);
  RunFor(2000);
  peer->inject(Now(), c.injection);
  // Long enough for the 25 s stall to run out and for the device to log in again after a drop.
  RunFor(30000);
  EXPECT_TRUE(LogHas(c.log_pattern)) << c.name;
  // Exactly one or two: a device that reconnected needlessly, or more than once, fails here.
  EXPECT_EQ(peer->service().logins_accepted(), c.reconnects ? 2u : 1u) << c.name;
  EXPECT_EQ(dash->state, DashState::CONNECTED) << c.name;
}

// Malformed frames and a status 5 make the device close; an unknown subcommand is answered with
// status 2 on a link that stays up. The pin_mode and internal patterns show just the server's own
// frame, so those rows prove that the link survived it, not what the device did with it. The two
// stalls lie on either side of the device's heartbeat timeout.
INSTANTIATE_TEST_SUITE_P(
    Injections, DashPeerFault,
    ::testing::Values(
        FaultCase{"drop", sim::DashInjection::Drop(), "conn#1 closed by server", true},
        FaultCase{"short_header", sim::DashInjection::ShortHeader(), "conn#1 closed by device",
                  true},
        FaultCase{"short_body", sim::DashInjection::ShortBody(), "conn#1 closed by device", true},
        FaultCase{"oversized_body", sim::DashInjection::OversizedBody(), "conn#1 closed by device",
                  true},
        FaultCase{"id_zero", sim::DashInjection::IdZero(), "conn#1 closed by device", true},
        FaultCase{"status5", sim::DashInjection::Status5(), "conn#1 closed by device", true},
        FaultCase{"unknown_command", sim::DashInjection::UnknownCommand(),
                  "conn#1 closed by device", true},
        FaultCase{"unknown_subcommand", sim::DashInjection::UnknownSubCommand(),
                  "dev>srv RESPONSE id=% status=2$", false},
        FaultCase{"digital_read", sim::DashInjection::Hardware({"dr", "4"}),
                  "dev>srv HARDWARE id=% dw|4|1$", false},
        FaultCase{"analog_read", sim::DashInjection::Hardware({"ar", "19"}),
                  "dev>srv HARDWARE id=% aw|19|0$", false},
        FaultCase{"pin_mode", sim::DashInjection::Hardware({"pm", "7", "out"}),
                  "srv>dev HARDWARE id=% pm|7|out$", false},
        FaultCase{"internal", sim::DashInjection::Internal({"rtc", "1781258400"}),
                  "srv>dev INTERNAL id=% rtc|1781258400$", false},
        FaultCase{"stall_past_the_heartbeat_timeout", sim::DashInjection::Stall(25000),
                  "conn#1 closed by device", true},
        FaultCase{"short_stall", sim::DashInjection::Stall(5000), "conn#1 stall over", false}),
    [](const ::testing::TestParamInfo<FaultCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST_F(DashPeerE2E, RedirectMovesTheDeviceToAnotherPeer) {
  // Built from the same options, so it accepts the token the device already uses at the first
  // peer.
  sim::DashPeer second(Options());
  second.attach("second.sampler.test", IPAddress(192, 0, 2, 31), 8080);
  dash->begin(kToken, kHost, 80);
  peer->inject(Now() + Ms(1000), sim::DashInjection::Redirect("second.sampler.test", 8080));
  RunFor(3000);
  EXPECT_EQ(second.service().logins_accepted(), 1u);
  EXPECT_TRUE(second.service().device_online());
  EXPECT_FALSE(peer->service().device_online());
  // Detached while the simulated network is still there; `second` is destroyed at the end of this
  // body, before TearDown.
  second.detach();
}

TEST_F(DashPeerE2E, PinDriveCommandsReachThePins) {
  dash->begin(kToken, kHost, 80);
  peer->inject(Now(), sim::DashInjection::Hardware({"dw", "7", "1"}));
  peer->inject(Now() + Ms(100), sim::DashInjection::Hardware({"aw", "6", "77"}));
  RunFor(500);
  EXPECT_EQ(sim::device().pins().level_of(7), HIGH);
  // No "pm" command was sent, so the write itself must have made the pin an output. The value 77
  // is not checked.
  EXPECT_EQ(sim::device().pins().mode_of(6), OUTPUT);
}

// The same run twice from a cold start gives the same frame log, line for line.
TEST_F(DashPeerE2E, FrameLogIsDeterministic) {
  // The log is returned as a copy, which is needed because the first run's peer is destroyed
  // before the logs are compared.
  auto run = [this]() {
    dash->begin(kToken, kHost, 80);
    dash->virtualWrite(2, "clr");
    dash->syncVirtual(1);
    peer->operator_write(Now() + Ms(500), 9, 42);
    peer->inject(Now() + Ms(1500), sim::DashInjection::Hardware({"dr", "4"}));
    peer->inject(Now() + Ms(3000), sim::DashInjection::Drop());
    RunFor(25000);
    return peer->frame_log();
  };
  const std::vector<std::string> first = run();
  // Called by hand to get a new peer, device and clock inside one test; the framework's own
  // TearDown later cleans up the second set.
  TearDown();
  SetUp();
  const std::vector<std::string> second = run();
  EXPECT_EQ(first, second);
  // Two empty logs would be equal too, so a minimum length is required.
  ASSERT_GE(first.size(), 10u);
  for (const std::string& l : first) {
    const bool known = Matches(l, "%.% conn#%") || Matches(l, "%.% dev>srv ") ||
                       Matches(l, "%.% srv>dev ") || Matches(l, "%.% operator V%=");
    // Matches() can succeed in the middle of a line, so the first character is checked separately
    // to be part of the time stamp.
    EXPECT_TRUE(known && isdigit(static_cast<unsigned char>(l[0]))) << l;
  }
  // These look at the second run's peer, whose log has just been compared with the first.
  EXPECT_TRUE(LogHas("dev>srv HW_LOGIN id=1 token ok$"));
  EXPECT_TRUE(LogHas("dev>srv HARDWARE id=% vw|2|clr$"));
  EXPECT_TRUE(LogHas("dev>srv HARDWARE_SYNC id=% vr|1$"));
  EXPECT_TRUE(LogHas("operator V9=42$"));
}

}  // namespace
