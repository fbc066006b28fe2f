// The plain-TCP transport against a scripted peer in virtual time: connection tries and
// pauses, the answer wait, answer judging, last-value parsing, and the socket left closed.
#include <gtest/gtest.h>

#include <string>

#include "TmConstants.h"
#include "TmTcp.h"
#include "tm_sim_support.h"

namespace {

using tmtest::kHost;
using tmtest::kMs;
using tmtest::kToken;
using tmtest::Reply;
using tmtest::serverIp;

// The closing "|end" matters: the peer's default completeness check looks for those four
// characters, and until they arrive it sends no scripted reply.
constexpr char kPayload[] =
    "TelemetryDevice/3.2|POST|DEVT-Test0123456789abcdefghijklmnop|dev:dev=>Level_cm:12.5|end";

// Socket and console calls cost no virtual time here, so now() measures only the client's waits. A
// test scripts the peer, calls the client, then inspects the recorded requests, the connection
// counters and the console.
class TmTcpTest : public tmtest::QuietDeviceTest {
 protected:
  void SetUp() override {
    QuietDeviceTest::SetUp();
    // The listener is registered after the base SetUp, which resets the device and its network.
    net().listen_tcp(serverIp(), TELEMETRY_TCP_PORT, &peer);
  }
  // Every operation must end with the socket closed.
  void TearDown() override { EXPECT_EQ(net().open_connections(), 0u); }

  // Returns a reference, so a test can change the link even while a call is running, through an
  // event scheduled with at().
  sim::LinkConfig& link() { return net().link(serverIp(), TELEMETRY_TCP_PORT); }

  tmtest::ScriptedTcpPeer peer;
  TmTCP tcp{kHost, TELEMETRY_TCP_PORT, USER_AGENT, kToken};
};

TEST_F(TmTcpTest, SendWritesThePayloadAloneAndSucceedsOnOk) {
  // The script stays in place until it is replaced, so each later connection gets the same answer.
  peer.answer("OK");
  EXPECT_TRUE(tcp.sendData("ignored", "ignored", kPayload, nullptr));
  ASSERT_EQ(peer.requests.size(), 1u);
  EXPECT_EQ(peer.requests[0], kPayload);
  EXPECT_EQ(net().stats().connects_ok, 1u);
  EXPECT_EQ(net().stats().connects_refused, 0u);
  // The first try succeeded: the reconnect line still comes, without a pause.
  EXPECT_EQ(consoleCount("Attempting to reconnect"), 1);
  // With tracing off, the reconnect line is the whole console output.
  EXPECT_EQ(sim::device().console().lines().size(), 1u);
  EXPECT_LT(now(), 1000 * kMs);  // no reconnect pause
}

// The status is the text before the first '|', compared whole and case-sensitively after a line
// end is dropped. "OKAY" therefore fails although it starts with OK, and "ERROR|OK" fails because
// its OK is in the second field.
TEST_F(TmTcpTest, SendJudgesTheAnswersFirstField) {
  struct Case {
    const char* answer;
    bool delivered;
  };
  const Case cases[] = {
      {"OK", true},
      {"OK|", true},
      {"OK|stored 1 dot", true},
      {"OK\r\n", true},  // a status ended by a line end
      {"OK\n", true},
      {"NOK", false},
      {"NOK\r\n", false},
      {"OKAY\r\n", false},
      {"ERROR|OK", false},
      {"ERROR|bad token", false},
      {"ok", false},
      {"OKAY", false},
      {"|OK", false},
      {"Bad request OK", false},
  };
  for (const Case& c : cases) {
    peer.answer(c.answer);
    EXPECT_EQ(tcp.sendData("d", "d", kPayload, nullptr), c.delivered) << '"' << c.answer << '"';
  }
}

TEST_F(TmTcpTest, TriesSixTimesPausingAfterEachOfTheLastFive) {
  link().refuse = true;
  EXPECT_FALSE(tcp.sendData("d", "d", kPayload, nullptr));
  EXPECT_EQ(net().stats().connects_refused, 6u);
  // The first try has no pause and the five further ones are each followed by 1000 ms, so 5 x 1000
  // = 5000 ms. Refusals themselves take no time on this link.
  EXPECT_EQ(now(), 5000 * kMs);
  EXPECT_EQ(consoleCount("Attempting to reconnect"), 1);
  // Without tracing that is the only console line.
  EXPECT_EQ(sim::device().console().lines().size(), 1u);
}

TEST_F(TmTcpTest, ConnectionThatComesOnTheFourthTryIsPausedAfterAndUsed) {
  link().refuse = true;
  // 1500 ms lies between the tries at 1000 and 2000 ms, so exactly three tries are refused before
  // the link opens.
  at(1500 * kMs, [this] { link().refuse = false; });
  peer.answer("OK");
  EXPECT_TRUE(tcp.sendData("d", "d", kPayload, nullptr));
  EXPECT_EQ(net().stats().connects_refused, 3u);
  EXPECT_EQ(net().stats().connects_ok, 1u);
  ASSERT_EQ(peer.completed_at.size(), 1u);
  // Tries at 0, 0, 1000 and 2000 ms; the successful one is followed by its pause too.
  EXPECT_EQ(peer.completed_at[0], 3000 * kMs);
}

TEST_F(TmTcpTest, TracingNamesEveryFurtherTryAndTheFailure) {
  link().refuse = true;
  tcp.setDebug(true);
  EXPECT_FALSE(tcp.sendData("d", "d", kPayload, nullptr));
  // The first try is not announced; the five further ones are numbered from 0 to 4.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(consoleCount("Trying to connect to " + std::string(kHost) +
                           " , attempt number: " + std::to_string(i)),
              1);
  }
  EXPECT_EQ(consoleCount("Could not connect to the host"), 1);
}

TEST_F(TmTcpTest, UnresolvableHostFailsAfterTheSameTries) {
  // The fixture registers only kHost, so this name never resolves and neither connection counter
  // moves, yet the five pauses still add up to 5000 ms.
  TmTCP lost("nowhere.test", TELEMETRY_TCP_PORT, USER_AGENT, kToken);
  EXPECT_FALSE(lost.sendData("d", "d", kPayload, nullptr));
  EXPECT_EQ(net().stats().connects_ok + net().stats().connects_refused, 0u);
  EXPECT_EQ(now(), 5000 * kMs);
  EXPECT_EQ(lost.get("d", "v"), ERROR_VALUE);
  EXPECT_TRUE(lost.getMultipleValues("d", "a,b").empty());
}

TEST_F(TmTcpTest, AnswerMustStartWithinFiveThousandPolls) {
  struct Case {
    uint64_t answer_after_ms;
    bool delivered;
  };
  // The cases sit 10 ms on either side of the 5000 ms limit: an answer after 4990 ms counts, one
  // after 5010 ms does not.
  const Case cases[] = {{0, true}, {4990, true}, {5010, false}, {60000, false}};
  for (const Case& c : cases) {
    peer.replies = {Reply{c.answer_after_ms * kMs, "OK"}};
    // The clock runs on from case to case, so the wait is measured from a fresh start. The
    // connection succeeds on the first try and adds no pause, leaving exactly the answer wait.
    const uint64_t start = now();
    EXPECT_EQ(tcp.sendData("d", "d", kPayload, nullptr), c.delivered) << c.answer_after_ms;
    if (!c.delivered) {
      EXPECT_EQ(now() - start, 5000 * kMs);
    }
    sim::device().clock().advance(100000 * kMs);  // let late answers arrive at a closed socket
  }
}

TEST_F(TmTcpTest, SilentServerTimesOutWithTracing) {
  // No replies are scripted, so the peer records the request and stays silent.
  tcp.setDebug(true);
  EXPECT_FALSE(tcp.sendData("d", "d", kPayload, nullptr));
  EXPECT_EQ(consoleCount("timeout, could not read any response from the host"), 1);
  sim::device().clock().advance(1);  // the close reaches the peer
  EXPECT_EQ(peer.device_closes, 1);
}

TEST_F(TmTcpTest, OnlyWhatHasArrivedWhenReadingStartsIsJudged) {
  // Joined together the two pieces would read "OK|21.5". The result 2.0 shows that the client does
  // not wait for the piece arriving 200 ms later.
  peer.replies = {Reply{0, "OK|2"}, Reply{200 * kMs, "1.5"}};
  EXPECT_FLOAT_EQ(tcp.get("dev", "var"), 2.0f);
}

TEST_F(TmTcpTest, LongAnswerIsJudgedOnItsFirst699Bytes) {
  // "OK|" and 696 zeros fill the 699 bytes; the 7 behind them is never read.
  const std::string value_cut = "OK|" + std::string(696, '0') + "7";
  peer.answer(value_cut);
  EXPECT_EQ(tcp.get("dev", "var"), 0.0f);

  // Here the 7 is byte 699 (3 + 695 + 1), the last one read, so the value is 7; the 5000 bytes
  // behind it have no effect.
  peer.answer("OK|" + std::string(695, '0') + "7" + std::string(5000, 'x'));
  EXPECT_EQ(tcp.get("dev", "var"), 7.0f);

  // An answer far beyond the limit still succeeds, because its status field is complete within the
  // part that is read.
  peer.answer("OK|" + std::string(3000, '|'));
  EXPECT_TRUE(tcp.sendData("d", "d", kPayload, nullptr));
}

TEST_F(TmTcpTest, GetSendsTheLastValueRequestAndParsesItsAnswer) {
  struct Case {
    const char* answer;
    float value;
  };
  // A value counts only after an OK status, and only the first pair is used: "OK|-3.5e2|OK|7"
  // gives -350. A missing or "null" value yields ERROR_VALUE, whereas "OK|0" is a real zero.
  const Case cases[] = {
      {"OK|21.5", 21.5f},          {"OK|0", 0.0f},
      {"OK|-3.5e2|OK|7", -350.0f}, {"OK| 12.25", 12.25f},
      {"OK|null", ERROR_VALUE},    {"OK|null|OK|3", ERROR_VALUE},
      {"OK|", ERROR_VALUE},        {"OK", ERROR_VALUE},
      {"21.5", ERROR_VALUE},       {"ERROR|no such variable", ERROR_VALUE},
      {"NOK|21.5", ERROR_VALUE},
  };
  for (const Case& c : cases) {
    peer.answer(c.answer);
    EXPECT_EQ(tcp.get("dev", "Level_cm"), c.value) << '"' << c.answer << '"';
  }
  EXPECT_EQ(peer.requests.back(),
            "TelemetryDevice/3.2|LV|DEVT-Test0123456789abcdefghijklmnop|dev:Level_cm|end");
}

TEST_F(TmTcpTest, GetFailsWithoutConnectionOrAnswer) {
  EXPECT_EQ(tcp.get("dev", "var"), ERROR_VALUE);  // silent peer
  // The request did reach the peer, so the failure above comes from the missing answer and not
  // from the connection.
  EXPECT_EQ(peer.requests.size(), 1u);
  link().refuse = true;
  tcp.setDebug(true);
  EXPECT_EQ(tcp.get("dev", "var"), ERROR_VALUE);
  EXPECT_EQ(consoleCount("ERROR could not connect to the server"), 1);
}

TEST_F(TmTcpTest, GetMultipleValuesParsesStatusAndValuePairs) {
  struct Case {
    const char* answer;
    tcpMap values;
  };
  // Results are keyed by position, not by label. Empty fields are skipped without using a
  // position, while an unknown status uses one but leaves no entry: in "OK|0|foo|bar|OK|-1" the
  // first pair is 0, foo is 1, bar is 2, and -1 lands at 3. An ERROR status, or an OK with no
  // value or "null", stores ERROR_VALUE.
  const Case cases[] = {
      {"OK|21.5|OK|null|ERROR|x", {{0, 21.5f}, {1, ERROR_VALUE}, {2, ERROR_VALUE}}},
      {"foo|OK|3", {{1, 3.0f}}},
      {"OK|1||OK|2", {{0, 1.0f}, {1, 2.0f}}},
      {"OK|1|OK", {{0, 1.0f}, {1, ERROR_VALUE}}},
      {"ERROR", {{0, ERROR_VALUE}}},
      {"OK|0|foo|bar|OK|-1", {{0, 0.0f}, {3, -1.0f}}},
      {"|||", {}},
  };
  for (const Case& c : cases) {
    peer.answer(c.answer);
    EXPECT_EQ(tcp.getMultipleValues("dev", "a,b,c"), c.values) << '"' << c.answer << '"';
  }
  EXPECT_EQ(peer.requests.back(),
            "TelemetryDevice/3.2|LV|DEVT-Test0123456789abcdefghijklmnop|dev:a,b,c|end");
}

// The peer is silent, so the result is built from the requested labels alone. Only non-empty
// labels count: ",a,,b," gives keys 0 and 1, and ",," gives an empty map.
TEST_F(TmTcpTest, GetMultipleValuesWithoutAnswerMarksEveryLabelMissing) {
  struct Case {
    const char* labels;
    size_t count;
  };
  const Case cases[] = {{"a,,b", 2}, {",a,,b,", 2}, {"a", 1}, {"a,b,c,d", 4}, {",,", 0}};
  for (const Case& c : cases) {
    // Copied before the call, so that a change made to the label text while it is being split
    // would show in the comparison.
    const std::string before = c.labels;
    const tcpMap values = tcp.getMultipleValues("dev", c.labels);
    EXPECT_EQ(before, c.labels);  // the caller's text is left as it was
    ASSERT_EQ(values.size(), c.count) << c.labels;
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(values.at(static_cast<int>(i)), ERROR_VALUE);
  }
}

// An empty map means that no connection was made; a connection without an answer gives ERROR_VALUE
// entries instead.
TEST_F(TmTcpTest, GetMultipleValuesFromUnreachableHostIsEmpty) {
  link().refuse = true;
  EXPECT_TRUE(tcp.getMultipleValues("dev", "a,b").empty());
  EXPECT_EQ(net().stats().connects_refused, 6u);
}

TEST_F(TmTcpTest, TracingMasksTheTokenAndShowsTheAnswer) {
  tcp.setDebug(true);
  peer.answer("OK|4.5");
  EXPECT_EQ(tcp.get("dev", "var"), 4.5f);
  // consoleCount compares whole lines, so the masked request must stand on a line of its own, with
  // only the token's first four characters kept.
  EXPECT_EQ(consoleCount("TelemetryDevice/3.2|LV|DEVT****|dev:var|end"), 1);
  EXPECT_EQ(consoleCount("Payload for request:"), 1);
  EXPECT_EQ(consoleCount("Server's response:"), 1);
  EXPECT_EQ(consoleCount("OK|4.5"), 1);
  // Searches the raw console output, which also catches the token inside a longer line.
  EXPECT_FALSE(consoleContains(kToken));
}

TEST_F(TmTcpTest, ThousandsOfExchangesLeaveNoSocketOrBlockBehind) {
  peer.answer("OK");
  // ASSERT stops at the first failed exchange instead of reporting up to 2000 of them.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(tcp.sendData("d", "d", kPayload, nullptr));
  // Gives the last closes time to reach the peer before they are counted.
  sim::device().clock().advance(1000 * kMs);
  EXPECT_EQ(peer.device_closes, 2000);
}

}  // namespace
