// The engine's less travelled paths on the simulated device: a disconnected engine, a run told
// that input is waiting, a login without a token, stray responses while logging in, a short
// body of an unexamined type, the send gate while connecting, writes late in a handler, bodies
// in two parts or above one chunk, an empty list; and a view over no buffer at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DashDevice.h"
#include "dash_fixture.h"
#include "dash_test_server.h"
#include "recording_handlers.h"
#include "sim/device.h"

namespace dash_test {
namespace {

class DashEdges : public DashFixture {
 protected:
  void SetUp() override {
    DashFixture::SetUp();
    ResetHandlers();
  }
  void TearDown() override {
    ResetHandlers();
    DashFixture::TearDown();
  }
  // Frames of `type` that the server has received since `t`.
  std::vector<Received> SentSince(sim::TimeUs t, uint8_t type) const {
    std::vector<Received> out;
    for (const Received& r : server.after(t)) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }
};

TEST_F(DashEdges, ADisconnectedEngineOnlyYieldsToThePlatform) {
  LogIn();
  dash->state = DashState::DISCONNECTED;
  const sim::TimeUs t = Now();
  const uint64_t yields = sim::device().cloud().process_calls;
  server.send(Frame(DASH_CMD_PING, 0x0101, ""));
  EXPECT_FALSE(dash->run());
  RunFor(30000);  // no heartbeat, no timeout, no input read
  EXPECT_GT(sim::device().cloud().process_calls, yields);
  EXPECT_TRUE(server.after(t).empty());
  EXPECT_TRUE(server.open());
  EXPECT_EQ(disconnected_calls, 0);
}

TEST_F(DashEdges, ARunToldThatInputWaitsReadsAMessageThatArrivesDuringTheRead) {
  LogIn();
  const sim::TimeUs t = Now();
  server.send_at(t + Ms(400), Frame(DASH_CMD_PING, 0x0202, ""));
  EXPECT_TRUE(dash->run(true));
  const std::vector<Received> answers = SentSince(t, DASH_CMD_RESPONSE);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].id, 0x0202);
  EXPECT_GE(answers[0].at, t + Ms(400));
  EXPECT_LT(answers[0].at, t + Ms(401));
}

TEST_F(DashEdges, ARunToldThatInputWaitsAcceptsThatNothingCame) {
  LogIn();
  const sim::TimeUs t = Now();
  EXPECT_TRUE(dash->run(true));
  EXPECT_GE(Now() - t, Ms(1000));  // the read waited out the stream timeout
  EXPECT_EQ(dash->state, DashState::CONNECTED);
  EXPECT_TRUE(server.open());
}

TEST_F(DashEdges, ALoginWithoutATokenHasAnEmptyBody) {
  dash->config(nullptr, kHost, kPort);
  ASSERT_TRUE(RunUntil([&] { return !server.of_type(DASH_CMD_HW_LOGIN).empty(); }, 1000));
  const Received login = server.of_type(DASH_CMD_HW_LOGIN)[0];
  EXPECT_EQ(login.id, 1);
  EXPECT_EQ(login.length, 0);
}

TEST_F(DashEdges, OnlyTheAnswerWithId1EndsTheLogin) {
  server.login_status = std::nullopt;
  dash->config(kToken, kHost, kPort);
  ASSERT_TRUE(RunUntil([&] { return !server.of_type(DASH_CMD_HW_LOGIN).empty(); }, 1000));
  server.send(Response(7, DASH_SUCCESS));
  RunFor(100);
  EXPECT_EQ(dash->state, DashState::CONNECTING);
  EXPECT_TRUE(server.open());  // a stray response is input, not an error
  server.send(Response(1, DASH_SUCCESS));
  RunFor(100);
  EXPECT_EQ(dash->state, DashState::CONNECTED);
}

TEST_F(DashEdges, AShortBodyOfAnUnexaminedTypeClosesTheConnection) {
  LogIn();
  const size_t closes = server.device_close_times.size();
  const sim::TimeUs t = Now();
  server.send(FrameWithLength(DASH_CMD_DEBUG_PRINT, 9, 10, "abc"));
  RunFor(1500);
  ASSERT_EQ(server.device_close_times.size(), closes + 1);
  EXPECT_GE(server.device_close_times.back() - t, Ms(1000));  // after the body's read timed out
  // Once when run() closes, once when the next run() finds the connection gone.
  EXPECT_EQ(disconnected_calls, 2);
}

// While the device logs in, only answers, pings and logins pass the send gate.
TEST_F(DashEdges, TheGateLetsOnlyAnswersPingsAndLoginsOutWhileConnecting) {
  server.login_status = std::nullopt;
  dash->config(kToken, kHost, kPort);
  ASSERT_TRUE(RunUntil([&] { return !server.of_type(DASH_CMD_HW_LOGIN).empty(); }, 1000));
  struct Case {
    uint8_t cmd;
    bool sent;
  };
  const Case cases[] = {
      {DASH_CMD_RESPONSE, true},       {DASH_CMD_LOGIN, true},     {DASH_CMD_PING, true},
      {DASH_CMD_HW_LOGIN, true},       {DASH_CMD_HARDWARE, false}, {DASH_CMD_INTERNAL, false},
      {DASH_CMD_HARDWARE_SYNC, false}, {DASH_CMD_BRIDGE, false},
  };
  for (const Case& c : cases) {
    const sim::TimeUs t = Now();
    dash->sendCmd(c.cmd, 0x0303);
    RunFor(1);
    EXPECT_EQ(SentSince(t, c.cmd).size(), c.sent ? 1u : 0u) << "command " << int(c.cmd);
    EXPECT_EQ(dash->state, DashState::CONNECTING);
  }
}

// The throttle's time has passed by the time the handler writes: the message goes out at once,
// and no input is read inside the handler.
TEST_F(DashEdges, AWriteLateInAHandlerGoesOutAtOnce) {
  LogIn();
  sim::TimeUs written = 0;
  handler_actions["write"] = [&](DashReq&, const DashParam&) {
    delay(100);
    written = Now();
    g_dash->virtualWrite(12, 5);
  };
  const sim::TimeUs t = Now();
  server.send(Frame(DASH_CMD_HARDWARE, 0x0404, List({"vw", "1", "5"})));
  RunFor(300);
  const std::vector<Received> writes = SentSince(t, DASH_CMD_HARDWARE);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].id, 0x0404);
  EXPECT_EQ(writes[0].body, List({"vw", "12", "5"}));
  EXPECT_LT(writes[0].at - written, Ms(1));
}

TEST_F(DashEdges, TwoPartsGoOutAsOneBody) {
  LogIn();
  const sim::TimeUs t = Now();
  dash->sendCmd(DASH_CMD_HARDWARE, 0,
                "vw\0"
                "1",
                4,
                "\0"
                "7",
                2);
  RunFor(1);
  const std::vector<Received> writes = SentSince(t, DASH_CMD_HARDWARE);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].length, 6);
  EXPECT_EQ(Hex(writes[0].body), Hex(List({"vw", "1", "7"})));
}

// A message above 1024 bytes is cut into chunks as if it were laid out whole: the header and
// the first part in the first chunk, the rest of both parts in the second.
TEST_F(DashEdges, AMessageAboveOneChunkArrivesWhole) {
  LogIn();
  std::string first(1500, 'a');
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 26);
  const std::string second = "tail";
  const sim::TimeUs t = Now();
  dash->sendCmd(DASH_CMD_HARDWARE, 0, first.data(), first.size(), second.data(), second.size());
  RunFor(1);
  const std::vector<Received> writes = SentSince(t, DASH_CMD_HARDWARE);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].length, first.size() + second.size());
  EXPECT_EQ(writes[0].body, first + second);
}

TEST_F(DashEdges, AnEmptyListGoesOutWithLengthZero) {
  LogIn();
  const sim::TimeUs t = Now();
  dash->sendList(DASH_CMD_HARDWARE, [](DashParam&) {});
  RunFor(1);
  const std::vector<Received> writes = SentSince(t, DASH_CMD_HARDWARE);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].length, 0);
}

TEST(DashParamView, AViewOverNoBufferHasNoValues) {
  const DashParam none(static_cast<const void*>(nullptr), 0);
  DashParam::iterator it = none.begin();
  EXPECT_FALSE(it.isValid());
  EXPECT_EQ(it.asInt(), 0);
  EXPECT_EQ(none.asInt(), 0);
  ++it;
  EXPECT_FALSE(it < none.end());
}

}  // namespace
}  // namespace dash_test
