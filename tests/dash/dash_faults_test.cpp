// Protocol errors and redirects: each closes the connection and leads to a new login, paced by
// what the engine's heartbeat time holds at that moment.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "DashDevice.h"
#include "dash_fixture.h"
#include "dash_test_server.h"
#include "recording_handlers.h"

namespace dash_test {
namespace {

// Feeds the client broken, dropped and redirecting messages and checks when it closes, how soon it
// logs in again and what its hooks saw. The fault table drives one parameterised test, which sends
// the bytes, waits for the close, then waits for a second login and measures the gap. The single
// tests after it cover accepted input near those limits, logins sent by the server, and redirects
// to a second server. Time is virtual and moves 1 ms per engine run, which makes narrow time
// windows repeatable. The handler recorder is global, so the fixtures reset it before and after
// each test.
constexpr uint8_t kLogin = DASH_CMD_HW_LOGIN;

// Converting before subtracting keeps the result signed: from 2500 us to 1000 us gives -1.5.
double MsBetween(sim::TimeUs from, sim::TimeUs to) {
  return (static_cast<double>(to) - static_cast<double>(from)) / 1000.0;
}

// How the next login follows the drop.
enum class Pace {
  // processInput failed: run() closes; the next run sees the link gone, takes the heartbeat time
  // then, and waits out the reconnect pause.
  kAfterPause,
  // internalReconnect: the heartbeat time still holds the login, 8 s back, so the next attempt
  // is due at once.
  kAtOnce,
};

struct FaultCase {
  std::string name;
  std::string bytes;
  // A lower bound, with 5 ms of slack in the test: 1000 where the header or body stays incomplete,
  // 0 where the fault shows in what has arrived.
  double close_after_ms;  // when the device closes, counted from when the bytes arrive
  Pace pace;
  // Calls of DashOnDisconnected expected by the time of the second login, not at the close.
  int disconnect_calls;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter; hex
// keeps the NUL bytes visible.
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name << " (" << Hex(c.bytes) << ")";
}

std::vector<FaultCase> FaultCases() {
  // The short header holds 3 of 5 bytes and needs its explicit size because it contains a NUL. The
  // short body announces 10 bytes but carries 4: "vw", a NUL and "9".
  std::vector<FaultCase> cases = {
      {"short header", std::string("\x14\x00\x07", 3), 1000, Pace::kAfterPause, 2},
      {"id 0", Frame(DASH_CMD_HARDWARE, 0, List({"vw", "9", "1"})), 0, Pace::kAfterPause, 2},
      {"id 0 on a ping", Frame(DASH_CMD_PING, 0, ""), 0, Pace::kAfterPause, 2},
      {"short body", FrameWithLength(DASH_CMD_HARDWARE, 5, 10, List({"vw", "9"})), 1000,
       Pace::kAfterPause, 2},
      {"status 5", Response(5, DASH_NOT_AUTHENTICATED), 0, Pace::kAfterPause, 2},
      {"empty redirect", Frame(DASH_CMD_REDIRECT, 5, ""), 0, Pace::kAfterPause, 2},
      // A port but no host: following it would strand the device.
      {"redirect to an empty host", Frame(DASH_CMD_REDIRECT, 5, List({"", "8080"})), 0,
       Pace::kAfterPause, 2},
      {"body of 1025 bytes", FrameWithLength(DASH_CMD_HARDWARE, 5, 1025, ""), 0, Pace::kAtOnce, 1},
      {"body of 65535 bytes", FrameWithLength(DASH_CMD_INTERNAL, 5, 65535, ""), 0, Pace::kAtOnce,
       1},
  };
  // Types that are dropped: their body is read, then the connection goes.
  for (uint8_t type : {12, 13, 14, 16, 18, 19, 64, 65, 1, 3, 99, 255}) {
    // The one-byte body is complete, so no read has to time out before the close.
    cases.push_back(
        {"dropped type " + std::to_string(type), Frame(type, 5, "x"), 0, Pace::kAtOnce, 1});
  }
  return cases;
}

class DashFault : public DashFixture, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // The recorder's globals outlive a test, so counts and actions from an earlier one must go
  // before this one logs in.
  void SetUp() override {
    DashFixture::SetUp();
    ResetHandlers();
  }
  // Stored actions may capture objects of the test, so they are dropped before the engine is
  // destroyed.
  void TearDown() override {
    ResetHandlers();
    DashFixture::TearDown();
  }
};

TEST_P(DashFault, ClosesTheConnectionAndLogsInAgainWithTheRightPause) {
  const FaultCase& c = GetParam();
  LogIn();
  RunUntil(login_time + Ms(8000));  // before the first ping is due
  const sim::TimeUs at = Now();
  server.send(c.bytes);
  // The 3 s limit leaves room for the cases that close only after 1000 ms.
  ASSERT_TRUE(RunUntil([&] { return !server.device_close_times.empty(); }, 3000))
      << c.name << ": the connection stayed open";
  const double closed_after = MsBetween(at, server.device_close_times[0]);
  EXPECT_GE(closed_after, c.close_after_ms) << c.name;
  EXPECT_LT(closed_after, c.close_after_ms + 5) << c.name;

  // Counts the login made by LogIn() too, so 2 means exactly one new attempt.
  ASSERT_TRUE(RunUntil([&] { return server.of_type(kLogin).size() == 2; }, 10000)) << c.name;
  // Measured from the close, so the 1000 ms of an incomplete message does not count towards the
  // pause.
  const double gap = MsBetween(server.device_close_times[0], server.of_type(kLogin)[1].at);
  if (c.pace == Pace::kAfterPause) {
    EXPECT_GT(gap, 5000.0) << c.name;
    EXPECT_LT(gap, 5300.0) << c.name;
  } else {
    EXPECT_LT(gap, 300.0) << c.name;
  }
  EXPECT_EQ(disconnected_calls, c.disconnect_calls) << c.name;
  // Pin 9 has a bound write handler, so the "vw 9 1" message with id 0 would be recorded if it got
  // through.
  EXPECT_TRUE(handler_calls.empty()) << c.name << ": a faulty message reached a handler";
  // Gives the engine time to read the server's answer to the second login, which has only just
  // been sent.
  RunFor(100);
  EXPECT_EQ(dash->state, DashState::CONNECTED) << c.name;
}

// No name generator is given, so GoogleTest numbers the cases; the name in each message tells
// which one failed.
INSTANTIATE_TEST_SUITE_P(Faults, DashFault, ::testing::ValuesIn(FaultCases()));

// Reuses the recorder resets with plain TEST_F; GetParam() has no value here and must not be
// called.
class DashInput : public DashFault {};

TEST_F(DashInput, BodyOfExactly1024BytesIsAccepted) {
  LogIn();
  // "vw" and "9" with their NULs take 5 bytes and List() puts no NUL at the end, so 5 + 1019 gives
  // 1024.
  const std::string value(1024 - 5, 'v');
  const std::string body = List({"vw", "9", value});
  ASSERT_EQ(body.size(), 1024u);
  server.send(Frame(DASH_CMD_HARDWARE, 5, body));
  RunFor(20);
  EXPECT_TRUE(server.device_close_times.empty());
  ASSERT_EQ(handler_calls.size(), 1u);
  EXPECT_EQ(handler_calls[0].values, std::vector<std::string>{value});
}

TEST_F(DashInput, DebugPrintBodyIsReadAndIgnored) {
  LogIn();
  // Both frames go out in one send: if any of the 1024 bytes were left unread, the next header
  // would start inside them and the write to pin 9 would not arrive.
  server.send(Frame(DASH_CMD_DEBUG_PRINT, 5, std::string(1024, 'd')) +
              Frame(DASH_CMD_HARDWARE, 6, List({"vw", "9", "3"})));
  RunFor(20);
  EXPECT_TRUE(server.device_close_times.empty());
  ASSERT_EQ(handler_calls.size(), 1u);
  EXPECT_EQ(handler_calls[0].values, std::vector<std::string>{"3"});
}

TEST_F(DashInput, LoginFromTheServerIsAnsweredAndKeepsTheConnection) {
  LogIn();
  server.send(Frame(DASH_CMD_LOGIN, 0x0A0B, "whatever"));
  RunFor(20);
  ASSERT_EQ(server.of_type(DASH_CMD_RESPONSE).size(), 1u);
  // Type 0, the server's own id 0x0A0B echoed, then status 200 (0x00C8) in the length field.
  EXPECT_EQ(Hex(server.of_type(DASH_CMD_RESPONSE)[0].raw), "00 0A 0B 00 C8");
  EXPECT_EQ(connected_calls, 1) << "already logged in: no second profile";
  EXPECT_EQ(server.of_type(DASH_CMD_INTERNAL).size(), 1u);
}

TEST_F(DashInput, LoginFromTheServerWhileLoggingInCountsAsLoggedIn) {
  // The server stays silent on the client's own login, so only the login it sends below can bring
  // the client to CONNECTED. LogIn() would not do here, since it also expects a login state the
  // test has yet to cause.
  server.login_status = std::nullopt;
  dash->config(kToken, kHost, kPort);
  ASSERT_TRUE(RunUntil([&] { return !server.of_type(kLogin).empty(); }, 1000));
  server.send(Frame(DASH_CMD_HW_LOGIN, 7, "token"));
  RunFor(100);
  EXPECT_EQ(dash->state, DashState::CONNECTED);
  EXPECT_EQ(connected_calls, 1);
  // The profile (waiting 66 ms) takes its id first; the answer to the login goes out after it.
  const std::vector<Received> sent = server.after(server.frames[0].at);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, DASH_CMD_INTERNAL);
  EXPECT_EQ(sent[0].id, 2);
  EXPECT_EQ(Hex(sent[1].raw), "00 00 07 00 C8");
}

class DashRedirect : public DashFault {
 protected:
  void SetUp() override {
    DashFault::SetUp();
    net().add_host("second.sampler.test", SecondIp());
    net().listen_tcp(SecondIp(), 8080, &second);
    // A separate server on port 80 shows which port the client chose.
    net().listen_tcp(SecondIp(), 80, &second_80);
    net().link(SecondIp(), 8080).latency_us = 0;
    net().link(SecondIp(), 80).latency_us = 0;
  }
  static IPAddress SecondIp() { return IPAddress(192, 0, 2, 20); }
  // The network holds the addresses of both servers; TearDown() resets the simulated device before
  // these members are destroyed.
  TestServer second;
  TestServer second_80;
};

TEST_F(DashRedirect, MovesToTheNewHostAndPortAtOnce) {
  LogIn();
  const sim::TimeUs at = Now();
  server.send(Frame(DASH_CMD_REDIRECT, 5, List({"second.sampler.test", "8080"})));
  // Both conditions are needed: the state is still CONNECTED from the first login until the
  // redirect is handled.
  ASSERT_TRUE(
      RunUntil([&] { return dash->state == DashState::CONNECTED && second.connections(); }, 2000));
  EXPECT_EQ(server.device_close_times.size(), 1u);
  ASSERT_EQ(second.of_type(kLogin).size(), 1u);
  EXPECT_LT(MsBetween(at, second.of_type(kLogin)[0].at), 300.0);
  EXPECT_EQ(disconnected_calls, 0) << "a redirect is not reported as a disconnect";

  // The new endpoint stays for later reconnects.
  second.close();
  ASSERT_TRUE(RunUntil([&] { return second.of_type(kLogin).size() == 2; }, 10000));
  EXPECT_EQ(server.of_type(kLogin).size(), 1u);
}

TEST_F(DashRedirect, WithoutAPortGoesToPort80) {
  LogIn();
  server.send(Frame(DASH_CMD_REDIRECT, 5, "second.sampler.test"));
  ASSERT_TRUE(RunUntil([&] { return second_80.connections() == 1; }, 2000));
  EXPECT_EQ(second.connections(), 0u);
}

// The empty third value makes List() end the body with a NUL after the port, so the port comes as
// a terminated value.
TEST_F(DashRedirect, HostNameWithItsNulAndAPortAbove16BitsIsCut) {
  LogIn();
  // 65536 + 8080: the port keeps its low 16 bits.
  server.send(Frame(DASH_CMD_REDIRECT, 5, List({"second.sampler.test", "73616", ""})));
  ASSERT_TRUE(RunUntil([&] { return second.connections() == 1; }, 2000));
}

TEST_F(DashRedirect, HostNameOf40CharactersIsCutTo31) {
  const std::string host40 = "abcdefghijklmnopqrstuvwxyz01234.test.dev";
  ASSERT_EQ(host40.size(), 40u);
  // Only the 31-character name leads to the second server; the full name resolves to an address
  // where nothing listens, so using it uncut fails the wait below.
  net().add_host(host40.substr(0, 31), SecondIp());
  net().add_host(host40, IPAddress(192, 0, 2, 99));
  LogIn();
  server.send(Frame(DASH_CMD_REDIRECT, 5, List({host40, "8080"})));
  ASSERT_TRUE(RunUntil([&] { return second.connections() == 1; }, 2000));
  ASSERT_NE(dash->redir_serv, nullptr);
  EXPECT_EQ(std::string(dash->redir_serv), host40.substr(0, 31));
}

TEST_F(DashRedirect, ASecondRedirectReusesTheBuffer) {
  LogIn();
  server.send(Frame(DASH_CMD_REDIRECT, 5, List({"second.sampler.test", "8080"})));
  ASSERT_TRUE(RunUntil(
      [&] { return second.connections() == 1 && dash->state == DashState::CONNECTED; }, 2000));
  const char* buffer = dash->redir_serv;
  second.send(Frame(DASH_CMD_REDIRECT, 6, List({kHost, "80"})));
  ASSERT_TRUE(RunUntil([&] { return server.connections() == 2; }, 2000));
  // An unchanged address shows that the second name was written over the first. The new name is
  // two characters shorter, so the next check also catches a leftover tail.
  EXPECT_EQ(dash->redir_serv, buffer);
  EXPECT_EQ(std::string(dash->redir_serv), kHost);
}

}  // namespace
}  // namespace dash_test
