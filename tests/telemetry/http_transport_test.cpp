// The HTTP transport against a scripted peer in virtual time: request bytes, connection tries
// and pauses, the status judgement of a post, and the "/lv" answer parsing.
#include <gtest/gtest.h>

#include <string>

#include "TmConstants.h"
#include "TmHttp.h"
#include "tm_sim_support.h"

namespace {

using tmtest::kHost;
using tmtest::kMs;
using tmtest::kToken;
using tmtest::Reply;
using tmtest::serverIp;

constexpr char kOkHead[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";

// A request is complete once its headers have ended and the announced body (plus the CR LF
// that the client writes after it) has arrived.
bool httpRequestComplete(const std::string& r) {
  const size_t end = r.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const size_t cl = r.find("Content-Length: ");
  if (cl == std::string::npos || cl > end) return true;
  const size_t length = std::stoul(r.substr(cl + 16));
  return r.size() >= end + 4 + length + 2;
}

class TmHttpTest : public tmtest::QuietDeviceTest {
 protected:
  void SetUp() override {
    QuietDeviceTest::SetUp();
    peer.complete = httpRequestComplete;
    net().listen_tcp(serverIp(), TELEMETRY_HTTP_PORT, &peer);
  }
  void TearDown() override { EXPECT_EQ(net().open_connections(), 0u); }

  sim::LinkConfig& link() { return net().link(serverIp(), TELEMETRY_HTTP_PORT); }

  tmtest::ScriptedTcpPeer peer;
  TmHTTP http{kHost, TELEMETRY_HTTP_PORT, USER_AGENT, kToken};
};

TEST_F(TmHttpTest, PostCarriesTheBodyForTheDeviceExactly) {
  peer.answer("HTTP/1.1 200 OK\r\n\r\n");
  const char body[] = R"({"Level_cm":{"value":12.5}})";
  EXPECT_TRUE(http.sendData("dev-1", "unused", body, nullptr));
  ASSERT_EQ(peer.requests.size(), 1u);
  EXPECT_EQ(peer.requests[0],
            "POST /api/v1.6/devices/dev-1 HTTP/1.1\r\n"
            "Host: telemetry.test\r\n"
            "User-Agent: TelemetryDevice/3.2\r\n"
            "X-Auth-Token: DEVT-Test0123456789abcdefghijklmnop\r\n"
            "Connection: close\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 27\r\n\r\n"
            R"({"Level_cm":{"value":12.5}})"
            "\r\n");
  // The connection made on the first try is still followed by the 1000 ms pause.
  ASSERT_EQ(peer.completed_at.size(), 1u);
  EXPECT_EQ(peer.completed_at[0], 1000 * kMs);
}

TEST_F(TmHttpTest, EmptyPayloadIsPostedWithZeroLength) {
  peer.answer("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_TRUE(http.sendData("d", "d", "", nullptr));
  const std::string& r = peer.requests.at(0);
  EXPECT_EQ(r.substr(r.find("Content-Length")), "Content-Length: 0\r\n\r\n\r\n");
}

TEST_F(TmHttpTest, PostSucceedsOnlyOnATwoHundredStatus) {
  struct Case {
    std::vector<Reply> replies;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {{{0, "HTTP/1.1 200 OK\r\n\r\n"}}, true},
      {{{0, "HTTP/1.0 201 Created\r\nContent-Length: 0\r\n\r\n"}}, true},
      {{{0, "HTTP/1.1 204\r\n\r\n"}}, true},
      {{{0, "HTTP/1.1 2"}, {300 * kMs, "00 OK\r\n\r\n"}}, true},
      {{{0, "HTTP/1.1 200 " + std::string(100, 'r') + "\r\n\r\n"}}, true},
      {{{0, "HTTP/1.1 400 Bad Request\r\n\r\n"}}, false},
      {{{0, "HTTP/1.1 401 Unauthorized\r\n\r\n"}}, false},
      {{{0, "HTTP/1.1 500 Internal Server Error\r\n\r\n"}}, false},
      {{{0, "HTTP/1.1 2000 OK\r\n\r\n"}}, false},
      {{{0, "OK"}}, false},
      {{{0, "\x01\xff garbage 200\r\n"}}, false},
      {{{6000 * kMs, "HTTP/1.1 200 OK\r\n\r\n"}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    peer.replies = c.replies;
    const std::string first = c.replies.empty() ? "(silence)" : c.replies[0].bytes;
    EXPECT_EQ(http.sendData("d", "d", "{}", nullptr), c.delivered) << first;
    sim::device().clock().advance(10000 * kMs);
  }
}

TEST_F(TmHttpTest, StatusLineMustBeCompleteWithinTheAnswerWait) {
  peer.replies = {Reply{0, "HTTP/1.1 20"}, Reply{7000 * kMs, "0 OK\r\n\r\n"}};
  const uint64_t start = now();
  EXPECT_FALSE(http.sendData("d", "d", "{}", nullptr));
  EXPECT_LE(now() - start, 1000 * kMs + 5000 * kMs);
  sim::device().clock().advance(10000 * kMs);
}

TEST_F(TmHttpTest, OneAnswerWaitCoversTheFirstByteAndTheStatusLine) {
  // The first byte comes 4.9 s into the wait, the rest of the status line 5 s later: the
  // budget of 5000 polls runs out before the line is complete.
  peer.replies = {Reply{4900 * kMs, "HTTP/1.1 2"}, Reply{9900 * kMs, "00 OK\r\n\r\n"}};
  const uint64_t start = now();
  EXPECT_FALSE(http.sendData("d", "d", "{}", nullptr));
  ASSERT_EQ(peer.completed_at.size(), 1u);
  EXPECT_EQ(peer.completed_at[0] - start, 1000 * kMs);  // the pause after the connection
  // The send ends with the budget, 5000 polls after the request: about 6 s, not 10.
  EXPECT_GE(now() - start, 6000 * kMs);
  EXPECT_LT(now() - start, 6100 * kMs);
  sim::device().clock().advance(10000 * kMs);
}

TEST_F(TmHttpTest, PostToUnreachableHostTriesFiveTimes) {
  link().refuse = true;
  http.setDebug(true);
  EXPECT_FALSE(http.sendData("d", "d", "{}", nullptr));
  EXPECT_EQ(net().stats().connects_refused, 5u);
  EXPECT_EQ(now(), 5000 * kMs);
  EXPECT_EQ(consoleCount("Attempt finished"), 5);
  EXPECT_EQ(consoleCount("Trying to connect to telemetry.test , attempt number: 4"), 1);
  EXPECT_EQ(consoleCount("Could not send data to telemetry using HTTP"), 1);
}

TEST_F(TmHttpTest, GetFromUnreachableHostMakesOneUnpausedAndFivePausedTries) {
  link().refuse = true;
  EXPECT_EQ(http.get("dev", "var"), ERROR_VALUE);
  EXPECT_EQ(net().stats().connects_refused, 6u);
  EXPECT_EQ(now(), 5000 * kMs);
  EXPECT_TRUE(sim::device().console().lines().empty());
}

TEST_F(TmHttpTest, GetRequestsTheLastValueResourceExactly) {
  peer.answer(std::string(kOkHead) + "4\r\n21.5\r\n0\r\n\r\n");
  EXPECT_EQ(http.get("dev-1", "Level_cm"), 21.5f);
  EXPECT_EQ(peer.requests.at(0),
            "GET /api/v1.6/devices/dev-1/Level_cm/lv HTTP/1.1\r\n"
            "Host: telemetry.test\r\n"
            "User-Agent: TelemetryDevice/3.2\r\n"
            "X-Auth-Token: DEVT-Test0123456789abcdefghijklmnop\r\n"
            "Content-Type: application/json\r\n\r\n");
  // Connected on the first try: no pause before the request.
  EXPECT_EQ(peer.completed_at.at(0), 0u);
}

TEST_F(TmHttpTest, GetReadsTheValueFromTheSecondLineOfTheBodyWindow) {
  struct Case {
    std::string answer;
    float value;
  };
  const std::string head = kOkHead;
  const std::vector<Case> cases = {
      {head + "4\r\n21.5\r\n0\r\n\r\n", 21.5f},
      {head + "x\n \n12.5", 12.0f},  // the window's last character is dropped
      {head + "2\r\n-7\r\n0\r\n\r\n", -7.0f},
      {head + "1\r\n0\r\n0\r\n\r\n", 0.0f},
      {head + "4\r\nnull\r\n0\r\n\r\n", ERROR_VALUE},
      {head + "21.5", ERROR_VALUE},
      {head + "4\r\n21.5", ERROR_VALUE},
      {head + "12345678901234567890\n1\n", ERROR_VALUE},       // both line feeds past the window
      {"HTTP/1.1 200 OK\r\n4\r\n21.5\r\n0\r\n", ERROR_VALUE},  // no end of the headers
      {"HTTP/1.1 404 Not Found\r\n\r\n4\r\n21.5\r\n0\r\n\r\n", ERROR_VALUE},
      {"4\r\n21.5\r\n0\r\n\r\n", ERROR_VALUE},
  };
  for (const Case& c : cases) {
    peer.answer(c.answer);
    EXPECT_EQ(http.get("dev", "var"), c.value) << c.answer;
  }
}

TEST_F(TmHttpTest, GetJudgesTheStatusByItsCodeWhateverTheReasonsLength) {
  // Status lines of 62 to 65 bytes and of 415, CR LF included.
  for (size_t reason : {47u, 48u, 49u, 50u, 400u}) {
    const std::string line_end = std::string(reason, 'r') + "\r\n\r\n4\r\n21.5\r\n0\r\n\r\n";
    peer.answer("HTTP/1.1 200 " + line_end);
    EXPECT_EQ(http.get("dev", "var"), 21.5f) << "status line of " << 15 + reason << " bytes";
    peer.answer("HTTP/1.1 500 " + line_end);
    EXPECT_EQ(http.get("dev", "var"), ERROR_VALUE) << "status line of " << 15 + reason << " bytes";
  }
}

TEST_F(TmHttpTest, GetOfALongAnswerReadsAtMost699Bytes) {
  // Headers long enough that the end of the headers lies beyond the 699 bytes read.
  peer.answer("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(700, 'p') + "\r\n\r\n4\r\n21.5\r\n");
  EXPECT_EQ(http.get("dev", "var"), ERROR_VALUE);
  peer.answer(std::string(kOkHead) + "4\r\n21.5\r\n0\r\n\r\n" + std::string(3000, 'z'));
  EXPECT_EQ(http.get("dev", "var"), 21.5f);
}

TEST_F(TmHttpTest, GetOfASilentServerTimesOut) {
  const uint64_t start = now();
  EXPECT_EQ(http.get("dev", "var"), ERROR_VALUE);
  EXPECT_EQ(now() - start, 5000 * kMs);
}

TEST_F(TmHttpTest, GetMultipleValuesMakesNoConnection) {
  EXPECT_TRUE(http.getMultipleValues("dev", "a,b").empty());
  EXPECT_EQ(net().stats().connects_ok + net().stats().connects_refused, 0u);
}

TEST_F(TmHttpTest, TracingShowsRequestsWithTheTokenMasked) {
  http.setDebug(true);
  peer.answer("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_TRUE(http.sendData("d", "d", "{}", nullptr));
  peer.answer(std::string(kOkHead) + "1\r\n5\r\n0\r\n\r\n");
  EXPECT_EQ(http.get("d", "v"), 5.0f);
  EXPECT_EQ(consoleCount("X-Auth-Token: DEVT****"), 2);
  EXPECT_EQ(consoleCount("Making request to the telemetry server:"), 1);
  EXPECT_EQ(consoleCount("waiting for server answer ..."), 1);
  EXPECT_FALSE(consoleContains(kToken));
}

}  // namespace
