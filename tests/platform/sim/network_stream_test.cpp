// TCPClient byte streams over the in-memory network: latency, the 128-byte receive buffer,
// readBytes and its stream timeout, closes from either side, and the link faults.
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "network_test_peer.h"

namespace nettest {
namespace {

// A client connected to the scripted peer before each test.
class Stream : public NetFixture {
 protected:
  // The connect is finished before a test body starts, so its time does not enter the times
  // measured there. If the assertion fails, the framework skips the body.
  void SetUp() override {
    NetFixture::SetUp();
    ASSERT_EQ(client.connect(kHost, kPort), 1);
  }
  // Looks up the newest connection at each call, so after a reconnect it means the new one.
  ScriptedPeer::Conn& server() { return peer.last(); }
  // Calls available() so that it looks at the network exactly at time `t`.
  int available_at(sim::TimeUs t) {
    // The call spends its cost before it looks, so the clock is stopped that much earlier.
    run_until(t - call_us());
    return client.available();
  }
  // Reads on through buffer refills, since read() turns negative only when neither the buffer nor
  // the network has a byte ready. Each read() spends its call cost, so the clock moves while this
  // runs.
  std::string read_all() {
    std::string out;
    for (int c = client.read(); c >= 0; c = client.read()) out.push_back(static_cast<char>(c));
    return out;
  }

  TCPClient client;
};

// Gives printable text that runs from '!' to 'z' and repeats every 90 bytes. As 90 does not divide
// the 128-byte buffer, a block that is lost, repeated or out of place changes the text: byte 128
// is 'G', not '!'.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + i % 90);
  return s;
}

TEST_F(Stream, BytesTakeTheLatencyEachWay) {
  // The count says that the bytes were taken for sending, not that they have arrived.
  ASSERT_EQ(client.print("ping"), 4u);
  const sim::TimeUs sent = now();
  run_until(sent + kLatency - 1);
  EXPECT_EQ(server().received, "");
  run_for(1);
  EXPECT_EQ(server().received, "ping");

  const sim::TimeUs answered = now();
  server().link->send("pong");
  EXPECT_EQ(available_at(answered + kLatency - 1), 0);
  EXPECT_EQ(available_at(answered + kLatency), 4);
  EXPECT_EQ(read_all(), "pong");
}

TEST_F(Stream, EchoedBytesAreWaitedForByReadBytes) {
  peer.echo = true;
  ASSERT_EQ(client.print("hello"), 5u);
  const sim::TimeUs sent = now();
  char buf[6] = {};
  EXPECT_EQ(client.readBytes(buf, 5), 5u);
  EXPECT_STREQ(buf, "hello");
  // One latency out and one back, counted from the end of print(). The call cost of readBytes()
  // falls inside that wait and adds nothing.
  EXPECT_EQ(now(), sent + 2 * kLatency);
}

TEST_F(Stream, LaterSendsNeverOvertakeEarlierOnes) {
  link().latency_us = 50000;
  client.print("a");
  // On its own latency "b" would arrive about 40 ms before "a". It has to be held back until "a"
  // has arrived, or the peer would receive "ba". The same is tried downwards with "x" and "y".
  link().latency_us = 10000;
  client.print("b");
  server().link->send("x");
  link().latency_us = 1000;
  server().link->send("y");
  run_for(50000);
  EXPECT_EQ(server().received, "ab");
  ASSERT_EQ(server().arrivals.size(), 2u);
  // Equal times are allowed: a held-back send may arrive together with the one before it.
  EXPECT_LE(server().arrivals[0], server().arrivals[1]);
  EXPECT_EQ(read_all(), "xy");
}

TEST_F(Stream, PrintWritesTheDecimalText) {
  EXPECT_EQ(client.print(-42), 3u);
  EXPECT_EQ(client.print(4000000000u), 10u);
  EXPECT_EQ(client.print(-7L), 2u);
  EXPECT_EQ(client.print(9012UL), 4u);
  EXPECT_EQ(client.write(static_cast<uint8_t>('|')), 1u);
  run_for(kLatency);
  // The five writes joined without separators: 3 + 10 + 2 + 4 + 1 = 20 bytes.
  EXPECT_EQ(server().received, "-424000000000-79012|");
}

TEST_F(Stream, AvailableIsCappedAtTheBufferAndRefillsOnlyWhenEmpty) {
  const std::string sent = pattern(300);
  server().link->send(sent);
  run_for(kLatency);
  EXPECT_EQ(client.available(), 128);
  std::string got;
  for (int i = 0; i < 100; ++i) got.push_back(static_cast<char>(client.read()));
  // 28 bytes remain in the buffer; the 172 waiting in the network are not counted yet.
  EXPECT_EQ(client.available(), 28);
  for (int i = 0; i < 28; ++i) got.push_back(static_cast<char>(client.read()));
  // The empty buffer takes the next 128 of the 172 bytes, which leaves 44 for read_all() to fetch
  // through one more refill.
  EXPECT_EQ(client.available(), 128);
  got += read_all();
  EXPECT_EQ(got, sent);
  EXPECT_EQ(client.available(), 0);
}

TEST_F(Stream, ReadsGiveMinusOneWithoutWaitingWhenNothingIsThere) {
  const sim::TimeUs t0 = now();
  EXPECT_EQ(client.read(), -1);
  uint8_t buf[4];
  EXPECT_EQ(client.read(buf, sizeof buf), -1);
  // Two call costs and nothing else: unlike readBytes(), neither form of read() waits for the
  // stream timeout.
  EXPECT_EQ(now() - t0, 2 * call_us());

  server().link->send("abcdef");
  run_for(kLatency);
  // Six bytes are ready but the buffer takes four; the remaining two stay for the next call, which
  // returns 2 and not -1.
  EXPECT_EQ(client.read(buf, sizeof buf), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "abcd");
  EXPECT_EQ(client.read(buf, sizeof buf), 2);
}

struct ReadBytesCase {
  const char* name;
  std::vector<std::pair<sim::TimeUs, std::string>> sends;  // peer sends, after the call begins
  uint32_t timeout_ms;
  // Also the size of the buffer handed to readBytes().
  size_t asked;
  std::string expected;
  sim::TimeUs returns_after;  // since the call began
};

void PrintTo(const ReadBytesCase& c, std::ostream* os) {
  *os << c.name;
}

// The timeout starts again whenever bytes arrive. With the 30 ms latency in these figures, "a",
// "b" and "c" arrive at 30, 930 and 1830 ms; each gap is 900 ms, so all three are read although
// the call lasts longer than 1000 ms. In the row with the long gap, "de" would arrive at 1130 ms,
// but the wait that began at 30 ms ends at 1030 ms. A call that gets all it asked for returns at
// the arrival of the last byte, and refilling the buffer costs no time.
const ReadBytesCase kReadBytesCases[] = {
    {"ThreeOfFiveThenTimeout", {{0, "abc"}}, 1000, 5, "abc", kLatency + 1000000},
    {"LateBytesWithinTheTimeout", {{0, "abc"}, {900000, "de"}}, 1000, 5, "abcde", 930000},
    {"GapLongerThanTheTimeout", {{0, "abc"}, {1100000, "de"}}, 1000, 5, "abc", kLatency + 1000000},
    {"EachByteGetsTheFullTimeout",
     {{0, "a"}, {900000, "b"}, {1800000, "c"}},
     1000,
     3,
     "abc",
     1830000},
    {"ShorterTimeout", {{0, "abc"}}, 250, 5, "abc", kLatency + 250000},
    {"NothingArrives", {}, 1000, 4, "", kCall + 1000000},
    {"MoreThanTheReceiveBuffer", {{0, pattern(300)}}, 1000, 300, pattern(300), kLatency},
    {"StopsAtTheCountAsked", {{0, "abcdef"}}, 1000, 4, "abcd", kLatency},
};

class ReadBytes : public Stream, public ::testing::WithParamInterface<ReadBytesCase> {};

TEST_P(ReadBytes, CountAndTimeTaken) {
  const ReadBytesCase& c = GetParam();
  const sim::TimeUs t0 = now();
  for (const auto& send : c.sends) {
    const std::string bytes = send.second;
    // The sends run while readBytes() is waiting, so the event holds its own copy of the text. The
    // connection is looked up when the event runs.
    at(t0 + send.first, [this, bytes] { server().link->send(bytes); });
  }
  client.setTimeout(c.timeout_ms);
  std::string buf(c.asked, '\0');
  const size_t n = client.readBytes(&buf[0], c.asked);
  EXPECT_EQ(n, c.expected.size());
  // Only the first n bytes are compared; after a timeout the rest of the buffer still holds its
  // zero fill.
  EXPECT_EQ(buf.substr(0, n), c.expected);
  EXPECT_EQ(now() - t0, c.returns_after);
}

INSTANTIATE_TEST_SUITE_P(Tcp, ReadBytes, ::testing::ValuesIn(kReadBytesCases),
                         case_name<ReadBytesCase>);

// The peer's close reaches the device after the bytes sent before it; connected() stays true
// until they are read, whether they wait in the client's buffer or still in the network.
TEST_F(Stream, ConnectedUntilInputAfterThePeersCloseIsRead) {
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "bytes in the client's buffer" : "bytes in the network");
    // Each round starts on a new connection, which replaces the one from SetUp() or from the round
    // before.
    ASSERT_EQ(client.connect(kHost, kPort), 1);
    server().link->send("bye");
    server().link->close();
    EXPECT_FALSE(server().link->open());
    const sim::TimeUs closed = now();
    EXPECT_TRUE(client.status());  // the close is still on its way
    if (buffered) {
      // This look moves the three bytes into the client's buffer. In the other round nobody looks,
      // so they are still in the network when connected() is asked.
      EXPECT_EQ(available_at(closed + kLatency), 3);
    }
    run_until(closed + kLatency);
    EXPECT_FALSE(client.status());
    // status() follows the socket alone, while connected() also counts unread input. Firmware that
    // loops on connected() therefore still gets the last bytes of a reply.
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(read_all(), "bye");
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(client.connected());
    run_for(2 * kLatency);
    // The peer closed first, so it must not be told of a close by the device, even after the time
    // for one has passed.
    EXPECT_EQ(server().closed_by_device, 0);
    EXPECT_EQ(net().open_connections(), 0u);
  }
}

TEST_F(Stream, StopDropsUnreadInputAndTellsThePeerAfterTheLatency) {
  client.print("last words");
  server().link->send(pattern(200));
  run_for(kLatency);
  // 128 of the 200 bytes are now in the client's buffer and 72 in the network; stop() has to
  // discard both parts.
  ASSERT_EQ(client.available(), 128);  // unread bytes in the client's buffer and in the network
  client.stop();
  const sim::TimeUs stopped = now();
  EXPECT_EQ(client.available(), 0);
  EXPECT_EQ(client.read(), -1);
  EXPECT_FALSE(client.connected());
  EXPECT_FALSE(client.status());

  run_until(stopped + kLatency - 1);
  EXPECT_EQ(server().closed_by_device, 0);
  // Until the close arrives, the peer still sees an open connection, although the device's side
  // has already ended.
  EXPECT_TRUE(server().link->open());
  run_for(1);
  EXPECT_EQ(server().closed_by_device, 1);
  EXPECT_EQ(server().closed_at, stopped + kLatency);
  EXPECT_FALSE(server().link->open());
  EXPECT_EQ(server().received, "last words");

  const uint64_t down = net().stats().bytes_down;
  // Bytes sent on a closed connection are not counted as traffic to the device.
  server().link->send("too late");
  client.stop();  // nothing open: harmless, and the peer hears nothing more
  run_for(kLatency);
  EXPECT_EQ(net().stats().bytes_down, down);
  EXPECT_EQ(server().closed_by_device, 1);
  EXPECT_EQ(net().stats().device_closes, 1u);
}

TEST_F(Stream, TheCloseNeverOvertakesBytesWrittenBeforeIt) {
  link().latency_us = 50000;
  client.print("req");
  // The close is sent with a much shorter latency than the bytes before it and must still wait for
  // them, or the peer would lose "req".
  link().latency_us = 1000;
  client.stop();
  run_for(50000);
  EXPECT_EQ(server().received, "req");
  EXPECT_EQ(server().closed_by_device, 1);
  ASSERT_EQ(server().arrivals.size(), 1u);
  EXPECT_GE(server().closed_at, server().arrivals[0]);
}

TEST_F(Stream, ShortWritesSendAPrefixAndTheRestFollowsInOrder) {
  link().short_write_max = 4;
  const std::string text = "0123456789";
  std::vector<size_t> counts;
  size_t done = 0;
  while (done < text.size()) {
    const size_t n =
        client.write(reinterpret_cast<const uint8_t*>(text.data()) + done, text.size() - done);
    // A write that returns 0 would keep this loop running forever, so the test ends here instead.
    ASSERT_GT(n, 0u);
    counts.push_back(n);
    done += n;
  }
  EXPECT_EQ(counts, (std::vector<size_t>{4, 4, 2}));
  // The last write has two bytes left and fits under the limit of 4, so only the first two count
  // as short.
  EXPECT_EQ(net().stats().short_writes, 2u);
  run_for(kLatency);
  EXPECT_EQ(server().received, text);
}

struct WriteFailCase {
  const char* name;
  std::function<void(Stream&, TCPClient&, ScriptedPeer::Conn&)> arrange;
  // Expected for each failed write; the test writes twice and doubles it. Only the link fault is
  // counted as an error, not a write on a socket that is already closed.
  uint64_t write_errors;
};

void PrintTo(const WriteFailCase& c, std::ostream* os) {
  *os << c.name;
}

const WriteFailCase kWriteFailCases[] = {
    {"LinkWriteError",
     [](Stream&, TCPClient&, ScriptedPeer::Conn&) {
       sim::device().net().link(peer_ip(), kPort).write_error = true;
     },
     1},
    {"AfterStop", [](Stream&, TCPClient& c, ScriptedPeer::Conn&) { c.stop(); }, 0},
    {"PeerCloseHasArrived",
     [](Stream&, TCPClient&, ScriptedPeer::Conn& s) {
       s.link->close();
       // Lets the close reach the device. Before that moment a write would still be accepted.
       sim::device().clock().advance(kLatency);
     },
     0},
};

class WriteFails : public Stream, public ::testing::WithParamInterface<WriteFailCase> {};

TEST_P(WriteFails, ReturnsZeroAndNothingReachesThePeer) {
  GetParam().arrange(*this, client, server());
  // print() and write() are both tried, since each must report the failure with 0.
  EXPECT_EQ(client.print("data"), 0u);
  EXPECT_EQ(client.write(reinterpret_cast<const uint8_t*>("data"), 4), 0u);
  run_for(2 * kLatency);
  EXPECT_EQ(server().received, "");
  EXPECT_EQ(net().stats().bytes_up, 0u);
  EXPECT_EQ(net().stats().write_errors, 2 * GetParam().write_errors);
}

INSTANTIATE_TEST_SUITE_P(Tcp, WriteFails, ::testing::ValuesIn(kWriteFailCases),
                         case_name<WriteFailCase>);

TEST_F(Stream, APeerThatHasClosedReceivesNothingMore) {
  server().link->close();
  // All 13 bytes are reported as written, because the device cannot know of the close yet. They
  // are dropped on the way, so a full count does not prove delivery.
  EXPECT_EQ(client.print("into the void"), 13u);  // the close has not reached the device yet
  run_for(kLatency);
  EXPECT_EQ(server().received, "");
}

TEST_F(Stream, StallHoldsBackBytesAndCloseUntilReleased) {
  link().stall = true;
  server().link->send("xyz");
  server().link->close();
  // Three latencies are enough for the bytes and the close to have arrived without the stall, so
  // it is the stall that hides them.
  run_for(3 * kLatency);
  EXPECT_EQ(client.available(), 0);
  EXPECT_TRUE(client.status());
  EXPECT_TRUE(client.connected());

  const sim::TimeUs t0 = now();
  at(t0 + 300000, [this] { link().stall = false; });
  char buf[4] = {};
  EXPECT_EQ(client.readBytes(buf, 3), 3u);
  EXPECT_STREQ(buf, "xyz");
  // The held bytes arrive at the moment of release and are not charged a second latency. The
  // default timeout of 1 s is longer than the 300 ms stall, so the read is still waiting.
  EXPECT_EQ(now(), t0 + 300000);
  // The close was released together with the bytes, and with those read nothing keeps connected()
  // true.
  EXPECT_FALSE(client.connected());
}

TEST_F(Stream, StallLongerThanTheTimeoutEndsReadBytesEmpty) {
  link().stall = true;
  server().link->send("xyz");
  const sim::TimeUs t0 = now();
  char buf[4];
  EXPECT_EQ(client.readBytes(buf, 3), 0u);
  EXPECT_EQ(now() - t0, call_us() + 1000000u);
  link().stall = false;
  // The timeout loses nothing: the bytes stay held in the network and can be read once the stall
  // ends.
  EXPECT_EQ(client.available(), 3);
}

// An idle socket is polled on every pass of the firmware's loop, and the platform answers
// those polls from a note that nothing has reached the socket since the last look. Whatever
// reaches it must show at the first poll after it arrives, however long the socket was quiet.
TEST_F(Stream, APolledQuietSocketSeesEachChangeAsItArrives) {
  // A failed assertion in here leaves only the lambda, and the test goes on after it.
  const auto poll_quiet = [this] {
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(client.connected());
      ASSERT_EQ(client.available(), 0);
    }
  };
  poll_quiet();
  const sim::TimeUs sent = now();
  server().link->send("abc");
  EXPECT_EQ(available_at(sent + kLatency - 1), 0);
  EXPECT_EQ(available_at(sent + kLatency), 3);
  EXPECT_EQ(read_all(), "abc");

  // Held back by a stall, then released through a link config kept from before.
  poll_quiet();
  // The stall is lifted through this reference by a plain write to a field, with no call that
  // could tell the network. The next poll has to notice the change all the same.
  sim::LinkConfig& held = link();
  held.stall = true;
  server().link->send("de");
  // Two latencies make the bytes overdue, so the quiet polls that follow pass only because of the
  // stall.
  run_for(2 * kLatency);
  poll_quiet();
  held.stall = false;
  EXPECT_EQ(client.available(), 2);
  EXPECT_EQ(read_all(), "de");

  poll_quiet();
  const sim::TimeUs closed = now();
  server().link->close();
  // Leaves room for two call costs: the first connected() looks one call cost before the close
  // arrives, the second at the time it arrives.
  run_until(closed + kLatency - 2 * call_us());
  EXPECT_TRUE(client.connected());  // looks just before the close arrives
  EXPECT_FALSE(client.connected());

  ASSERT_EQ(client.connect(kHost, kPort), 1);
  poll_quiet();
  net().reset();
  // A reset reaches the socket without any bytes or close being sent, and must also show at the
  // first poll.
  EXPECT_FALSE(client.connected());
}

TEST_F(Stream, FlushSendsNothingExtra) {
  client.print("a");
  client.flush();
  run_for(kLatency);
  EXPECT_EQ(server().received, "a");
  // The count stays at the one byte printed, so flush() neither repeats it nor adds traffic.
  EXPECT_EQ(net().stats().bytes_up, 1u);
}

}  // namespace
}  // namespace nettest
