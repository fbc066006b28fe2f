// The Dash connection engine on the simulated device: login and profile, begin, heartbeat,
// pacing of sends, nesting, message ids and reconnect pacing, all in virtual time.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DashDevice.h"
#include "dash_fixture.h"
#include "dash_test_server.h"
#include "recording_handlers.h"
#include "sim/runner.h"

namespace dash_test {
namespace {

constexpr uint8_t kLogin = DASH_CMD_HW_LOGIN;
constexpr uint8_t kHardware = DASH_CMD_HARDWARE;

class DashEngine : public DashFixture {
 protected:
  void SetUp() override {
    DashFixture::SetUp();
    ResetHandlers();
  }
  void TearDown() override {
    ResetHandlers();
    DashFixture::TearDown();
  }

  // Converts before subtracting, so a `to` earlier than `from` gives a negative number that fails
  // the lower bounds, where unsigned subtraction would give a huge one that passes.
  static double MsBetween(sim::TimeUs from, sim::TimeUs to) {
    return (static_cast<double>(to) - static_cast<double>(from)) / 1000.0;
  }
  std::string Profile() const {
    using Api = DashApi<DashDevice>;
    // Built from pointer and length, so a NUL inside the profile does not cut it short.
    return std::string(Api::profile + Api::kProfileOffset, Api::kProfileLength);
  }
  // Runs a blocking begin() on the firmware thread, with run() as its loop.
  sim::Firmware BeginFirmware() {
    // begin() takes the place of setup, so the runner's in_setup() stays true until begin() has
    // returned.
    return sim::Firmware{[] {}, [this] { dash->begin(kToken, kHost, kPort); },
                         [this] { dash->run(); }};
  }
};

TEST_F(DashEngine, LoginAndProfileAreByteExact) {
  LogIn();
  ASSERT_GE(server.frames.size(), 2u);
  // The header is the type 1D, the id 00 01 and the length 00 20, which is 32 token bytes. The
  // explicit 5 is needed because the literal contains NULs and would otherwise end after its first
  // byte.
  EXPECT_EQ(Hex(server.frames[0].raw), Hex(std::string("\x1D\x00\x01\x00\x20", 5) + kToken));
  const Received& info = server.frames[1];
  // Five header bytes and a profile of 73.
  EXPECT_EQ(info.raw.size(), 78u);
  EXPECT_EQ(Hex(info.raw), Hex(Frame(DASH_CMD_INTERNAL, 2, Profile())));
  EXPECT_EQ(connected_calls, 1);
  // The counter holds the last id used, so the next message gets 3.
  EXPECT_EQ(dash->msgIdOut, 2);
}

TEST_F(DashEngine, ProfileWaitsForTheThrottleAfterTheLoginAnswer) {
  LogIn();
  const Received& info = server.frames[1];
  EXPECT_GT(MsBetween(login_time, info.at), 66.0);
  // The message leaves in the first whole millisecond past 66; the rest is slack for the simulated
  // loop.
  EXPECT_LT(MsBetween(login_time, info.at), 70.0);
}

TEST_F(DashEngine, BeginSettlesForThreeSecondsThenReturnsLoggedIn) {
  dash->begin(kToken, kHost, kPort);
  EXPECT_EQ(dash->state, DashState::CONNECTED);
  ASSERT_EQ(server.connections(), 1u);
  // 3000 ms settle, then name resolution (50 ms) and the TCP connect (200 ms).
  EXPECT_GE(server.accept_times[0], Ms(3000));
  // 3000 + 50 + 200 makes 3250 ms, which leaves 50 ms of slack.
  EXPECT_LT(server.accept_times[0], Ms(3300));
  EXPECT_EQ(server.of_type(kLogin).size(), 1u);
}

TEST_F(DashEngine, BeginNeverReturnsAgainstASilentServerAndRetriesEveryFiveSeconds) {
  server.login_status = std::nullopt;
  // A direct call to begin() would never return to the test. The runner keeps it on the firmware
  // thread and stops at 60 s of virtual time.
  sim::FirmwareRunner runner(BeginFirmware());
  runner.power_on();
  runner.run_until(Ms(60000));
  EXPECT_TRUE(runner.in_setup());

  const std::vector<Received> logins = server.of_type(kLogin);
  // The first login leaves at about 3.25 s and the next ones at most 5.5 s apart, so ten of them
  // need less than 53 s.
  ASSERT_GE(logins.size(), 10u);
  for (size_t i = 1; i < logins.size(); ++i) {
    const double gap = MsBetween(logins[i - 1].at, logins[i].at);
    EXPECT_GT(gap, 5000.0) << "attempt " << i;
    EXPECT_LT(gap, 5500.0) << "attempt " << i;
  }
  // Every unanswered login is abandoned within the 3000 ms answer timeout (or earlier, when a new
  // connect call of begin starts over).
  ASSERT_GE(server.device_close_times.size(), logins.size() - 1);
  // The last login is left out, because the run may end while it is still waiting for its answer.
  for (size_t i = 0; i + 1 < logins.size(); ++i) {
    EXPECT_LT(MsBetween(logins[i].at, server.device_close_times[i]), 3010.0) << "login " << i;
  }
}

TEST_F(DashEngine, TokenRefusedDuringBeginIsRetriedByTheNextConnectCall) {
  // The script covers the first login only; the second gets the server's ordinary answer.
  server.login_script = {uint16_t{DASH_INVALID_TOKEN}};
  dash->begin(kToken, kHost, kPort);
  EXPECT_EQ(dash->state, DashState::CONNECTED);
  const std::vector<Received> logins = server.of_type(kLogin);
  ASSERT_EQ(logins.size(), 2u);
  // The refused connection is closed at once.
  ASSERT_GE(server.device_close_times.size(), 1u);
  EXPECT_LT(MsBetween(logins[0].at, server.device_close_times[0]), 5.0);
  // The first connect call idles out its 9000 ms; the next one tries at once.
  const double gap = MsBetween(logins[0].at, logins[1].at);
  // The first login leaves about 250 ms into its connect call, after name resolution and the TCP
  // connect, so some 8750 ms of the call remain. The next call adds its own connect time, which
  // puts the gap near 9000 ms.
  EXPECT_GT(gap, 8700.0);
  EXPECT_LE(gap, 9000.0 + 300.0);
}

TEST_F(DashEngine, TokenRefusedAtALaterLoginStopsAllAttempts) {
  LogIn();
  // Set after a successful login, so only the login that follows the close is refused.
  server.login_status = uint16_t{DASH_INVALID_TOKEN};
  server.close();
  // Room for about eleven reconnect pauses of 5 s: an engine that kept trying would show far more
  // than two logins.
  RunFor(60000);
  EXPECT_EQ(server.of_type(kLogin).size(), 2u);
  EXPECT_EQ(dash->state, DashState::TOKEN_INVALID);
  EXPECT_TRUE(dash->run());
  EXPECT_EQ(server.connections(), 2u);
}

TEST_F(DashEngine, FailedLoginIsClosedAndRetriedAfterTheReconnectPause) {
  // Unlike an invalid token, this refusal leaves the engine trying again by itself.
  server.login_script = {uint16_t{DASH_NOT_REGISTERED}};
  // config() does not block as begin() does. The connection is made by the run() calls that
  // RunUntil drives.
  dash->config(kToken, kHost, kPort);
  ASSERT_TRUE(RunUntil([&] { return dash->state == DashState::CONNECTED; }, 20000));
  const std::vector<Received> logins = server.of_type(kLogin);
  ASSERT_EQ(logins.size(), 2u);
  ASSERT_GE(server.device_close_times.size(), 1u);
  EXPECT_LT(MsBetween(logins[0].at, server.device_close_times[0]), 5.0);
  const double gap = MsBetween(logins[0].at, logins[1].at);
  EXPECT_GT(gap, 5000.0);
  // The pause, plus up to 250 ms for name resolution and the TCP connect, with a little slack.
  EXPECT_LT(gap, 5000.0 + 300.0);
  EXPECT_EQ(disconnected_calls, 1);
  EXPECT_EQ(connected_calls, 1);
}

TEST_F(DashEngine, UnansweredLoginIsAbandonedAfterThreeSecondsAndRetriedTwoSecondsLater) {
  // An empty entry makes the server stay silent for that one login.
  server.login_script = {std::nullopt};
  dash->config(kToken, kHost, kPort);
  ASSERT_TRUE(RunUntil([&] { return dash->state == DashState::CONNECTED; }, 20000));
  const std::vector<Received> logins = server.of_type(kLogin);
  ASSERT_EQ(logins.size(), 2u);
  ASSERT_GE(server.device_close_times.size(), 1u);
  const double timeout = MsBetween(logins[0].at, server.device_close_times[0]);
  EXPECT_GT(timeout, 3000.0);
  EXPECT_LT(timeout, 3010.0);
  const double gap = MsBetween(logins[0].at, logins[1].at);
  // The pause runs from the attempt and not from its abandonment: 3000 ms of waiting leave only
  // about 2000 ms until the next try.
  EXPECT_GT(gap, 5000.0);
  EXPECT_LT(gap, 5300.0);
  EXPECT_EQ(disconnected_calls, 0) << "a login timeout is not reported as a disconnect";
}

TEST_F(DashEngine, SilentServerGetsPingsEveryThreeSecondsAndTheLinkDropsAfter19s) {
  LogIn();
  ASSERT_TRUE(RunUntil([&] { return !server.device_close_times.empty(); }, 25000));
  const std::vector<Received> pings = server.of_type(DASH_CMD_PING);
  // With limits of "more than", the pings fall at about 10001, 13002 and 16003 ms after the login.
  // A fourth would be due at 19004 ms, but the link is dropped at 19001 ms.
  ASSERT_EQ(pings.size(), 3u);
  EXPECT_GT(MsBetween(login_time, pings[0].at), 10000.0);
  EXPECT_LT(MsBetween(login_time, pings[0].at), 10010.0);
  for (size_t i = 1; i < pings.size(); ++i) {
    EXPECT_GT(MsBetween(pings[i - 1].at, pings[i].at), 3000.0);
    EXPECT_LT(MsBetween(pings[i - 1].at, pings[i].at), 3010.0);
  }
  for (size_t i = 0; i < pings.size(); ++i) {
    EXPECT_EQ(pings[i].length, 0u);
    EXPECT_EQ(pings[i].id, 3 + i) << "ids follow the login (1) and the profile (2)";
  }
  const double silence = MsBetween(login_time, server.device_close_times[0]);
  EXPECT_GT(silence, 19000.0);
  EXPECT_LT(silence, 19010.0);

  // The reconnect pause counts from the last ping.
  ASSERT_TRUE(RunUntil([&] { return server.of_type(kLogin).size() == 2; }, 10000));
  // Some 3 s of this pause have already passed when the link drops, so the new login follows about
  // 2 s after the drop.
  const double pause = MsBetween(pings.back().at, server.of_type(kLogin)[1].at);
  EXPECT_GT(pause, 5000.0);
  EXPECT_LT(pause, 5300.0);
}

TEST_F(DashEngine, AnsweredPingsKeepTheLinkUp) {
  server.answer_pings = true;
  LogIn();
  RunFor(60000);
  EXPECT_TRUE(server.device_close_times.empty());
  EXPECT_EQ(dash->state, DashState::CONNECTED);
  // One ping each time 10 s have passed without input or output.
  const std::vector<Received> pings = server.of_type(DASH_CMD_PING);
  // An answered ping refreshes both the input and the output time, so the next comes after 10 s
  // instead of 3. At just over 10 s each, five fit into the 60 s.
  ASSERT_GE(pings.size(), 5u);
  for (size_t i = 1; i < pings.size(); ++i) {
    EXPECT_GT(MsBetween(pings[i - 1].at, pings[i].at), 10000.0);
    EXPECT_LT(MsBetween(pings[i - 1].at, pings[i].at), 10010.0);
  }
}

TEST_F(DashEngine, SteadyInputWithoutOutputStillPingsTenSecondsAfterTheLastOutput) {
  LogIn();
  const sim::TimeUs profile_at = server.frames[1].at;
  for (int s = 1; s <= 30; ++s) {
    // Input arrives every second and calls for no reply, so only the age of the last output can
    // cause a ping. The messages are scheduled up to 30 s and outlast the run.
    server.send_at(profile_at + Ms(1000) * s, Frame(DASH_CMD_DEBUG_PRINT, 40 + s, "log"));
  }
  RunFor(25000);
  EXPECT_TRUE(server.device_close_times.empty());
  const std::vector<Received> pings = server.of_type(DASH_CMD_PING);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_GT(MsBetween(profile_at, pings[0].at), 10000.0);
  EXPECT_LT(MsBetween(profile_at, pings[0].at), 10010.0);
  EXPECT_GT(MsBetween(pings[0].at, pings[1].at), 10000.0);
  EXPECT_LT(MsBetween(pings[0].at, pings[1].at), 10010.0);
}

// Every timing rule of a logged-in link is "more than", in whole milliseconds: the tests above see
// them within a few milliseconds, these at the boundary itself.
TEST_F(DashEngine, HeartbeatRulesHoldExactlyAtTheirBoundaries) {
  // The rows go in pairs around a limit, changing what decides the outcome by a single
  // millisecond. In the two 19 s rows the input is old enough for a ping, but the last one went
  // out only 100 ms ago.
  struct Case {
    const char* what;
    uint32_t in_age, out_age, ping_age;  // ms since the last input, output and ping
    bool pings;
    bool stays_connected;
  } cases[] = {
      {"10000 ms quiet both ways: no ping yet", 10000, 10000, 10000, false, true},
      {"10001 ms since the last input", 10001, 500, 10001, true, true},
      {"10001 ms since the last output", 500, 10001, 10001, true, true},
      {"the last ping 3000 ms ago", 15000, 15000, 3000, false, true},
      {"the last ping 3001 ms ago", 15000, 15000, 3001, true, true},
      {"19000 ms without input: still up", 19000, 100, 100, false, true},
      {"19001 ms without input: dropped", 19001, 100, 100, false, false},
  };
  LogIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row needs a live link, so the row that drops the connection has to stay last.
    ASSERT_EQ(dash->state, DashState::CONNECTED);
    // On a millisecond's first microsecond, so that run() reads the same millisecond.
    sim::device().clock().advance_to((Now() / 1000 + 1) * 1000);
    const millis_time_t t = DashMillis();
    // So early in the run, t can be smaller than the age and the result wraps below zero. The
    // engine works with differences, so the age still comes out right.
    dash->lastActivityIn = t - c.in_age;
    dash->lastActivityOut = t - c.out_age;
    dash->lastHeartbeat = t - c.ping_age;
    dash->run();
    // Each ping_age is above zero, so lastHeartbeat can equal t only if run() has just sent a
    // ping.
    EXPECT_EQ(dash->lastHeartbeat == t, c.pings);
    EXPECT_EQ(dash->state == DashState::CONNECTED, c.stays_connected);
    // The link as fresh as at a login, for the next case.
    dash->lastActivityIn = dash->lastActivityOut = dash->lastHeartbeat = DashMillis();
    RunFor(100);
  }
}

TEST_F(DashEngine, ServerPingIsAnsweredAtOnceWithoutTheThrottle) {
  LogIn();
  // Starts a fresh 66 ms throttle, which the answer to the ping must not wait for.
  dash->virtualWrite(2, 1);
  const sim::TimeUs sent = Now();
  server.send(Frame(DASH_CMD_PING, 0x1234, ""));
  RunFor(20);
  const std::vector<Received> answers = server.of_type(DASH_CMD_RESPONSE);
  ASSERT_EQ(answers.size(), 1u);
  // Type 00, the ping's id 12 34 and, in place of a length, the status 00 C8, which is 200.
  EXPECT_EQ(Hex(answers[0].raw), "00 12 34 00 C8");
  EXPECT_LT(MsBetween(sent, answers[0].at), 5.0);
}

TEST_F(DashEngine, BackToBackWritesGoOutAtLeast66msApart) {
  LogIn();
  dash->virtualWrite(2, "a");
  dash->virtualWrite(2, "b");
  dash->syncVirtual(1);
  // The profile leaves less than 70 ms after the login, so the cut keeps only the three messages
  // sent here.
  const std::vector<Received> sent = server.after(login_time + Ms(70));
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GT(MsBetween(sent[i - 1].at, sent[i].at), 66.0);
    EXPECT_LT(MsBetween(sent[i - 1].at, sent[i].at), 68.0);
  }
}

TEST_F(DashEngine, AMessageFromTheMainLoopFirstHandlesPendingInput) {
  LogIn();
  RunFor(200);  // the throttle has long passed: the write need not wait
  sim::device().pins().set_digital_input(4, 1);
  server.send(Frame(kHardware, 77, List({"dr", "4"})));
  // Moves the clock without calling run(), so the command is left for virtualWrite() to find.
  sim::device().clock().advance(Ms(5));  // the command has arrived, but run() has not looked
  dash->virtualWrite(2, 1);
  RunFor(200);
  const std::vector<Received> sent = server.of_type(kHardware);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, 77) << "the pending command is answered before the write goes out";
  EXPECT_EQ(sent[1].body, List({"vw", "2", "1"}));
}

TEST_F(DashEngine, RefusedConnectionsAreRetriedEveryFiveSeconds) {
  link().refuse = true;
  dash->config(kToken, kHost, kPort);
  RunFor(20500);
  // Attempts just after 0, 5, 10, 15 and 20 s; each failure counts from when it began.
  EXPECT_EQ(net().stats().connects_refused, 5u);
  link().refuse = false;
  ASSERT_TRUE(RunUntil([&] { return dash->state == DashState::CONNECTED; }, 6000));
  EXPECT_EQ(disconnected_calls, 0) << "a failed attempt is not reported as a disconnect";
}

TEST_F(DashEngine, FourWritesInAHandlerTakeAtLeast264msAndBearTheCommandsId) {
  LogIn();
  handler_actions["write"] = [](DashReq&, const DashParam&) {
    for (int i = 0; i < 4; ++i) g_dash->virtualWrite(2, i);
  };
  const uint16_t before = dash->msgIdOut;
  const sim::TimeUs sent = Now();
  server.send(Frame(kHardware, 0x0102, List({"vw", "9", "1"})));
  RunFor(400);
  const std::vector<Received> writes = server.of_type(kHardware);
  ASSERT_EQ(writes.size(), 4u);
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].id, 0x0102);
    EXPECT_EQ(writes[i].body, List({"vw", "2", std::to_string(i)}));
    if (i > 0) {
      EXPECT_GT(MsBetween(writes[i - 1].at, writes[i].at), 66.0);
    }
  }
  // Four waits of 66 ms: the arrival of the command counts as activity, so even the first write
  // has to wait.
  EXPECT_GE(MsBetween(sent, writes.back().at), 264.0);
  EXPECT_EQ(dash->msgIdOut, before) << "handled-command writes do not advance the counter";

  dash->virtualWrite(2, 9);
  // Once the handler has returned, writes draw their ids from the counter again.
  EXPECT_EQ(server.frames.back().id, before + 1);
}

TEST_F(DashEngine, AHandlerRunsToItsEndBeforeTheNextCommandIsRead) {
  LogIn();
  handler_actions["write"] = [](DashReq&, const DashParam& param) {
    g_dash->virtualWrite(12, param.asInt());
    g_dash->virtualWrite(12, param.asInt() * 10);
  };
  // Both commands arrive together, so the second is already waiting when the first handler's
  // writes run the engine during their pauses.
  server.send(Frame(kHardware, 100, List({"vw", "9", "1"})) +
              Frame(kHardware, 101, List({"vw", "9", "2"})));
  RunFor(400);
  const std::vector<Received> writes = server.of_type(kHardware);
  ASSERT_EQ(writes.size(), 4u);
  const uint16_t ids[] = {100, 100, 101, 101};
  const char* values[] = {"1", "10", "2", "20"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(writes[i].id, ids[i]) << i;
    EXPECT_EQ(writes[i].body, List({"vw", "12", values[i]})) << i;
  }
  ASSERT_EQ(handler_calls.size(), 2u);
  // The writes alone would not prove the order of reading; the recorded time of the second call
  // does.
  EXPECT_GE(handler_calls[1].at, writes[1].at) << "second command read while the first ran";
}

// Login answer, an internal command whose hook writes, and a "dr", all at once. The profile's
// throttle runs the engine a second time, which handles the internal command; the hook's write
// waits in a third-level run that must not read, so the "dr" is answered only after it.
TEST_F(DashEngine, ThirdLevelRunReadsNoInputAndIdsNeedNotRise) {
  // Keeps the server from answering by itself, so that the test can put the login answer and both
  // commands into one burst.
  server.login_status = std::nullopt;
  handler_actions["rtc"] = [](DashReq&, const DashParam&) { g_dash->virtualWrite(7, "x"); };
  sim::device().pins().set_digital_input(4, 1);
  dash->config(kToken, kHost, kPort);
  ASSERT_TRUE(RunUntil([&] { return !server.of_type(kLogin).empty(); }, 1000));
  server.send(Response(1, DASH_SUCCESS) + Frame(DASH_CMD_INTERNAL, 50, "rtc") +
              Frame(kHardware, 51, List({"dr", "4"})));
  RunFor(500);
  const std::vector<Received> sent = server.after(server.frames[0].at);
  ASSERT_EQ(sent.size(), 3u);
  // The profile took id 2 before it began to wait, so this write gets 3 although it leaves first.
  // A write from an internal hook uses the counter and not the command's id 50.
  EXPECT_EQ(Hex(sent[0].raw), Hex(Frame(kHardware, 3, List({"vw", "7", "x"}))));
  EXPECT_EQ(Hex(sent[1].raw), Hex(Frame(kHardware, 51, List({"dw", "4", "1"}))));
  EXPECT_EQ(Hex(sent[2].raw), Hex(Frame(DASH_CMD_INTERNAL, 2, Profile())));
}

TEST_F(DashEngine, MessageIdsWrapFrom65535To1) {
  LogIn();
  // The counter is advanced before use, so the next message bears 65535 and the one after skips 0.
  dash->msgIdOut = 65534;
  dash->virtualWrite(2, 1);
  dash->virtualWrite(2, 2);
  dash->virtualWrite(2, 3);
  const std::vector<Received> writes = server.of_type(kHardware);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].id, 65535);
  EXPECT_EQ(writes[1].id, 1);
  EXPECT_EQ(writes[2].id, 2);
}

TEST_F(DashEngine, NothingIsSentWhileNotLoggedIn) {
  server.login_status = std::nullopt;
  dash->config(kToken, kHost, kPort);
  ASSERT_TRUE(RunUntil([&] { return !server.of_type(kLogin).empty(); }, 1000));
  const uint16_t before = dash->msgIdOut;
  dash->virtualWrite(2, 5);
  dash->syncVirtual(1);
  dash->sendInfo();
  RunFor(10);
  EXPECT_EQ(server.frames.size(), 1u);
  // The messages are dropped and not queued, and a dropped message uses up no id.
  EXPECT_EQ(dash->msgIdOut, before);
}

TEST_F(DashEngine, OutgoingMessagesAreByteExact) {
  LogIn();
  char text[] = "on";
  // "vw", "2" and their separators take 5 bytes, so this text makes a body of 1023. One character
  // more no longer fits: the text is then left out, but the message still goes out with its pin.
  const std::string fits(1018, 't');
  const std::string over(1019, 'o');
  struct Case {
    const char* name;
    std::function<void()> send;
    uint8_t type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"text clr", [&] { dash->virtualWrite(2, "clr"); }, kHardware, List({"vw", "2", "clr"})},
      {"float", [&] { dash->virtualWrite(2, 3.14159f); }, kHardware, List({"vw", "2", "3.142"})},
      {"int", [&] { dash->virtualWrite(12, 250); }, kHardware, List({"vw", "12", "250"})},
      {"long", [&] { dash->virtualWrite(12, -7L); }, kHardware, List({"vw", "12", "-7"})},
      {"char*", [&] { dash->virtualWrite(2, text); }, kHardware, List({"vw", "2", "on"})},
      {"sync", [&] { dash->syncVirtual(1); }, DASH_CMD_HARDWARE_SYNC, List({"vr", "1"})},
      {"largest text", [&] { dash->virtualWrite(2, fits.c_str()); }, kHardware,
       List({"vw", "2", fits})},
      {"text too long", [&] { dash->virtualWrite(2, over.c_str()); }, kHardware, List({"vw", "2"})},
  };
  for (const Case& c : cases) {
    const size_t before = server.frames.size();
    const uint16_t id = static_cast<uint16_t>(dash->msgIdOut + 1);
    // Each call returns only when its message has been sent, so the frame can be checked without
    // running the loop.
    c.send();
    ASSERT_EQ(server.frames.size(), before + 1) << c.name;
    EXPECT_EQ(Hex(server.frames.back().raw), Hex(Frame(c.type, id, c.body))) << c.name;
  }
  // The clr example, spelled out.
  dash->virtualWrite(2, "clr");
  // Leaves out the type and the id. The length 00 08 counts "vw", NUL, "2", NUL and "clr": 2 + 1 +
  // 1 + 1 + 3.
  EXPECT_EQ(Hex(server.frames.back().raw.substr(3)), "00 08 76 77 00 32 00 63 6C 72");
  EXPECT_EQ(server.frames.back().raw[0], 0x14);
}

TEST_F(DashEngine, AResponseIsNeverFollowedByABody) {
  LogIn();
  // The response's length field holds the status 200. Taken for a body length, it would swallow
  // the command that follows.
  server.send(Response(7, DASH_SUCCESS) + Frame(kHardware, 8, List({"vw", "9", "42"})));
  RunFor(20);
  ASSERT_EQ(handler_calls.size(), 1u);
  EXPECT_EQ(handler_calls[0].values, std::vector<std::string>{"42"});
  EXPECT_EQ(dash->state, DashState::CONNECTED);
}

TEST_F(DashEngine, AResponseOtherThan5OnlyRefreshesTheInputTime) {
  LogIn();
  RunFor(8000);
  // Moves the drop from 19 s to 27 s after the login.
  server.send(Response(9, DASH_QUOTA_LIMIT_EXCEPTION));
  // 21 s after the login: without the refresh the link would have dropped at 19 s.
  RunFor(13000);
  EXPECT_TRUE(server.device_close_times.empty());
  EXPECT_EQ(dash->state, DashState::CONNECTED);
}

TEST_F(DashEngine, LostConnectionIsReopenedAfterTheReconnectPause) {
  LogIn();
  RunFor(2000);
  server.close();
  const sim::TimeUs closed = Now();
  ASSERT_TRUE(RunUntil([&] { return server.of_type(kLogin).size() == 2; }, 10000));
  // Measured from the close and not from the login 2 s earlier: noticing the loss starts the pause
  // afresh.
  const double gap = MsBetween(closed, server.of_type(kLogin)[1].at);
  EXPECT_GT(gap, 5000.0);
  EXPECT_LT(gap, 5300.0);
  EXPECT_EQ(disconnected_calls, 1);
  // Long enough for the new profile, which waits its 66 ms after the login answer.
  RunFor(100);
  EXPECT_EQ(connected_calls, 2);
  EXPECT_EQ(server.of_type(kLogin)[1].id, 1) << "every login restarts the ids at 1";
  EXPECT_EQ(server.frames.back().id, 2);
}

TEST_F(DashEngine, WriteErrorDropsTheConnection) {
  LogIn();
  // Longer than the 5 s reconnect pause, yet short of the 10 s after which a ping would renew the
  // heartbeat time.
  RunFor(8000);
  link().write_error = true;
  dash->virtualWrite(2, 1);
  // The failure takes effect inside virtualWrite() itself, before any further run().
  EXPECT_EQ(dash->state, DashState::CONNECTING);
  EXPECT_EQ(disconnected_calls, 1);
  link().write_error = false;
  const sim::TimeUs failed = Now();
  // The heartbeat time is the login, 8 s back: the next attempt is due at once.
  ASSERT_TRUE(RunUntil([&] { return server.of_type(kLogin).size() == 2; }, 10000));
  EXPECT_LT(MsBetween(failed, server.of_type(kLogin)[1].at), 300.0);
}

TEST_F(DashEngine, ShortWritesStillDeliverTheWholeMessage) {
  LogIn();
  // The message has 13 bytes, 5 of header and 8 of body, so it needs at least five writes.
  link().short_write_max = 3;
  dash->virtualWrite(2, "clr");
  RunFor(10);
  EXPECT_EQ(dash->state, DashState::CONNECTED);
  ASSERT_EQ(server.of_type(kHardware).size(), 1u);
  EXPECT_EQ(server.of_type(kHardware)[0].body, List({"vw", "2", "clr"}));
}

class DashEngineAtTheMillisWrap : public DashEngine {
 protected:
  // Done in the constructor because gtest calls SetUp only afterwards, so the start time is in
  // place before the fixture is set up.
  DashEngineAtTheMillisWrap() {
    // Logged in about 1 s before millis() wraps; everything after runs across the wrap.
    profile.clock_start_us = (uint64_t{1} << 32) * 1000 - Ms(1500);
  }
};

TEST_F(DashEngineAtTheMillisWrap, HeartbeatAndDropTimingSurviveTheWrap) {
  LogIn();
  ASSERT_TRUE(RunUntil([&] { return !server.device_close_times.empty(); }, 25000));
  const std::vector<Received> pings = server.of_type(DASH_CMD_PING);
  ASSERT_EQ(pings.size(), 3u);
  // The ping's counter value is smaller than the login's here, so comparing the raw values instead
  // of their difference would get the age wrong.
  EXPECT_GT(MsBetween(login_time, pings[0].at), 10000.0);
  EXPECT_LT(MsBetween(login_time, pings[0].at), 10010.0);
  const double silence = MsBetween(login_time, server.device_close_times[0]);
  EXPECT_GT(silence, 19000.0);
  EXPECT_LT(silence, 19010.0);
  dash->virtualWrite(2, 1);  // while connecting: dropped
  ASSERT_TRUE(RunUntil([&] { return server.of_type(kLogin).size() == 2; }, 10000));
}

}  // namespace
}  // namespace dash_test
