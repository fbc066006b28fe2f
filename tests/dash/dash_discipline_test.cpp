// Protocol discipline of the engine as a server sees it: a paced message never reaches a
// connection that has not answered its login, no two paced messages leave closer than 66 ms
// (also across the millisecond wrap and when a handler writes during a wait), a login that
// cannot be written still paces the next attempt, and ids are not reused on one connection.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "DashDevice.h"
#include "dash_fixture.h"
#include "dash_test_server.h"
#include "recording_handlers.h"

namespace dash_test {
namespace {

constexpr uint8_t kLogin = DASH_CMD_HW_LOGIN;

bool Paced(uint8_t type) {
  return type >= DASH_CMD_TWEET && type <= DASH_CMD_HARDWARE;
}

double MsBetween(sim::TimeUs from, sim::TimeUs to) {
  return (static_cast<double>(to) - static_cast<double>(from)) / 1000.0;
}

// Every pair of paced messages on one connection at least 66 ms apart (the server's link has
// no latency, so arrival times are send times).
void ExpectPacedApart(const TestServer& s) {
  std::map<size_t, sim::TimeUs> last;
  for (const Received& f : s.frames) {
    if (!Paced(f.type)) continue;
    auto it = last.find(f.conn);
    if (it != last.end()) {
      EXPECT_GE(MsBetween(it->second, f.at), 66.0)
          << "paced messages too close on connection " << f.conn << ": " << Hex(f.raw);
    }
    last[f.conn] = f.at;
  }
}

// No id used twice by the device's own messages on one connection; the replies to a received
// command (`command_ids`) may share its id.
void ExpectIdsUnique(const TestServer& s, const std::set<uint16_t>& command_ids = {}) {
  std::map<size_t, std::set<uint16_t>> seen;
  for (const Received& f : s.frames) {
    if (f.type == DASH_CMD_RESPONSE || command_ids.count(f.id) != 0) continue;
    EXPECT_TRUE(seen[f.conn].insert(f.id).second)
        << "id " << f.id << " reused on connection " << f.conn << ": " << Hex(f.raw);
  }
}

class DashDiscipline : public DashFixture {
 protected:
  void SetUp() override {
    DashFixture::SetUp();
    ResetHandlers();
  }
  void TearDown() override {
    ResetHandlers();
    DashFixture::TearDown();
  }
};

class DashDisciplineRedirect : public DashDiscipline {
 protected:
  void SetUp() override {
    DashDiscipline::SetUp();
    net().add_host("second.sampler.test", SecondIp());
    net().listen_tcp(SecondIp(), 8080, &second);
    net().link(SecondIp(), 8080).latency_us = 0;
  }
  static IPAddress SecondIp() { return IPAddress(192, 0, 2, 20); }
  TestServer second;
};

// The login answer and a redirect in one burst: the profile waits its 66 ms, the engine reads
// the redirect meanwhile and logs in at the new server. The profile belongs to the old
// connection and must not follow the device there ahead of the new login's answer.
TEST_F(DashDisciplineRedirect, APacedMessageNeverReachesAConnectionBeforeItsLoginAnswer) {
  server.login_status = std::nullopt;
  second.login_status = std::nullopt;
  dash->config(kToken, kHost, kPort);
  ASSERT_TRUE(RunUntil([&] { return !server.of_type(kLogin).empty(); }, 1000));
  server.send(Response(1, DASH_SUCCESS) +
              Frame(DASH_CMD_REDIRECT, 7, List({"second.sampler.test", "8080"})));
  ASSERT_TRUE(RunUntil([&] { return !second.of_type(kLogin).empty(); }, 2000));
  RunFor(2000);  // the new server has not answered yet
  ASSERT_EQ(second.frames.size(), 1u) << "after the login: " << Hex(second.frames.back().raw);
  EXPECT_EQ(second.frames[0].type, kLogin);

  second.send(Response(1, DASH_SUCCESS));
  ASSERT_TRUE(RunUntil([&] { return dash->state == DashState::CONNECTED; }, 100));
  dash->virtualWrite(2, "a");
  dash->virtualWrite(2, "b");
  RunFor(300);
  EXPECT_EQ(second.of_type(DASH_CMD_INTERNAL).size(), 1u) << "the new connection's profile";
  EXPECT_EQ(second.of_type(DASH_CMD_HARDWARE).size(), 2u);
  ExpectIdsUnique(second);
  ExpectPacedApart(second);
}

TEST_F(DashDiscipline, ALoginThatCannotBeWrittenStillPacesTheNextAttempt) {
  link().write_error = true;
  dash->config(kToken, kHost, kPort);
  RunFor(10000);
  // Attempts at about 0, 5.2 and 10.4 s: each failed login waits out the reconnect pause.
  EXPECT_GE(server.connections(), 2u);
  EXPECT_LE(server.connections(), 3u);
  EXPECT_TRUE(server.frames.empty());
  for (size_t i = 1; i < server.accept_times.size(); ++i) {
    EXPECT_GT(MsBetween(server.accept_times[i - 1], server.accept_times[i]), 5000.0);
  }

  link().write_error = false;
  ASSERT_TRUE(RunUntil([&] { return dash->state == DashState::CONNECTED; }, 6000));
}

// A server command whose handler writes arrives while a message from the main loop waits its
// turn: the handler's reply goes first, and the waiting message keeps its distance from it.
TEST_F(DashDiscipline, AWriteFromAHandlerDuringAWaitPushesTheWaitingMessageBack) {
  handler_actions["write"] = [](DashReq&, const DashParam& param) {
    g_dash->virtualWrite(2, param.begin().asStr());
  };
  LogIn();
  dash->virtualWrite(2, "first");
  const sim::TimeUs first = Now();
  server.send_at(first + Ms(10), Frame(DASH_CMD_HARDWARE, 40, List({"vw", "1", "250"})));
  dash->virtualWrite(2, "second");  // waits 66 ms after "first"; the command arrives meanwhile
  RunFor(300);

  const std::vector<Received> writes = server.of_type(DASH_CMD_HARDWARE);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1].id, 40) << "the handler's echo goes out during the wait";
  EXPECT_EQ(writes[2].body, List({"vw", "2", "second"}));
  ExpectPacedApart(server);
  ExpectIdsUnique(server, {40});
}

class DashDisciplineAtTheWrap : public DashDiscipline {
 protected:
  DashDisciplineAtTheWrap() { profile.clock_start_us = kWrapUs - Ms(1500); }
  static constexpr sim::TimeUs kWrapUs = (uint64_t{1} << 32) * 1000;
};

// Input just before the millisecond counter wraps, output just after: the later of the two is
// the output, though its counter value is the smaller.
TEST_F(DashDisciplineAtTheWrap, PacingHoldsAcrossTheMillisWrap) {
  LogIn();
  RunUntil(kWrapUs - Ms(20));
  server.send(Frame(DASH_CMD_HARDWARE, 30, List({"vw", "9", "0"})));
  RunUntil(kWrapUs + Ms(50));
  ASSERT_LT(millis(), 100u) << "the counter has wrapped";
  dash->virtualWrite(2, "a");
  dash->virtualWrite(2, "b");
  RunFor(100);
  const std::vector<Received> writes = server.of_type(DASH_CMD_HARDWARE);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_GE(MsBetween(writes[0].at, writes[1].at), 66.0);
  ExpectPacedApart(server);
}

}  // namespace
}  // namespace dash_test
