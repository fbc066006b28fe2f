// TCPClient::connect over the in-memory network: outcomes and the device time each costs,
// replacing an open socket, and sockets that outlive their connection.
#include <functional>
#include <ostream>
#include <string>

#include "network_test_peer.h"

namespace nettest {
namespace {

// Checks what TCPClient::connect returns, how long it holds the device and what it does to sockets
// already open. One table drives the outcome test: each row arranges the network, connects once
// and compares time, counters and socket state. The other tests script a peer and step the clock
// by hand. Data and closes take kLatency to cross, and device calls such as available() spend time
// themselves, so the order of calls decides what each one sees.
struct ConnectCase {
  const char* name;
  std::function<void(NetFixture&, ScriptedPeer&)> arrange;
  const char* host;  // null: connect by address `ip`
  IPAddress ip;
  uint16_t port;
  int result;
  sim::TimeUs blocked;  // device time the call took, its own call cost excluded
  uint64_t ok, refused, resolve_failures;
  // Differs from ok when the service declines: the peer is asked once, yet the connect counts as
  // refused.
  size_t accepted;  // accept() calls on the peer
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ConnectCase; without it a failure would show the struct as raw bytes.
void PrintTo(const ConnectCase& c, std::ostream* os) {
  *os << c.name;
}

void nothing(NetFixture&, ScriptedPeer&) {}

// The blocked time shows how far a connect got. A name that fails costs kResolve and counts only
// as a resolve failure; a refusal adds kRefused; a declined session costs the full kConnect,
// because the peer had to be reached first. Dotted text given as a host still pays kResolve.
const ConnectCase kConnectCases[] = {
    {"NameResolvesAndPeerAccepts", nothing, kHost, {}, kPort, 1, kResolve + kConnect, 1, 0, 0, 1},
    {"AddressSkipsResolution", nothing, nullptr, peer_ip(), kPort, 1, kConnect, 1, 0, 0, 1},
    {"DottedTextResolvesToItself",
     nothing,
     "10.0.0.5",
     {},
     kPort,
     1,
     kResolve + kConnect,
     1,
     0,
     0,
     1},
    {"EndpointRefuses",
     [](NetFixture&, ScriptedPeer&) { sim::device().net().link(peer_ip(), kPort).refuse = true; },
     kHost,
     {},
     kPort,
     0,
     kResolve + kRefused,
     0,
     1,
     0,
     0},
    {"NoListener",
     [](NetFixture&, ScriptedPeer&) { sim::device().net().unlisten(peer_ip(), kPort); },
     kHost,
     {},
     kPort,
     0,
     kResolve + kRefused,
     0,
     1,
     0,
     0},
    {"WrongPort", nothing, nullptr, peer_ip(), kPort + 1, 0, kRefused, 0, 1, 0, 0},
    {"UnknownName", nothing, "nowhere.test", {}, kPort, 0, kResolve, 0, 0, 1, 0},
    {"NameMadeUnresolvable",
     [](NetFixture&, ScriptedPeer&) { sim::device().net().set_resolvable(kHost, false); },
     kHost,
     {},
     kPort,
     0,
     kResolve,
     0,
     0,
     1,
     0},
    {"ServiceDeclinesSession",
     [](NetFixture&, ScriptedPeer& p) { p.decline = true; },
     kHost,
     {},
     kPort,
     0,
     kResolve + kConnect,
     0,
     1,
     0,
     1},
    {"ZeroAddress", nothing, nullptr, IPAddress(), kPort, 0, kRefused, 0, 1, 0, 0},
    {"EndpointWithSlowConnect",
     [](NetFixture&, ScriptedPeer&) {
       // Set for this endpoint alone, it takes the place of kConnect, and the row expects exactly
       // this figure since an address needs no resolving.
       sim::device().net().link(peer_ip(), kPort).connect_us = 1234567;
     },
     nullptr, peer_ip(), kPort, 1, 1234567, 1, 0, 0, 1},
};

// The parameter comes from WithParamInterface because NetFixture already is a Test; TestWithParam
// would bring in a second Test base.
class ConnectOutcome : public NetFixture, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectOutcome, ResultTimeAndCounters) {
  const ConnectCase& c = GetParam();
  c.arrange(*this, peer);
  TCPClient client;
  const sim::TimeUs t0 = now();
  // Read after arrange(), so that the differences below cover the connect alone.
  const sim::SimDevice::CallTime calls0 = sim::device().call_time();
  const int result =
      c.host != nullptr ? client.connect(c.host, c.port) : client.connect(c.ip, c.port);

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(now() - t0, call_us() + c.blocked);
  // What it blocked for is the network's time; its call cost is not, nor is any console time.
  EXPECT_EQ(sim::device().call_time().network_us - calls0.network_us, c.blocked);
  EXPECT_EQ(sim::device().call_time().console_us, calls0.console_us);
  // Compared as totals, not differences, so the row's connect must be the first on this network.
  EXPECT_EQ(net().stats().connects_ok, c.ok);
  EXPECT_EQ(net().stats().connects_refused, c.refused);
  EXPECT_EQ(net().stats().resolve_failures, c.resolve_failures);
  EXPECT_EQ(peer.conns.size(), c.accepted);
  EXPECT_EQ(client.status(), c.result == 1);
  EXPECT_EQ(client.connected(), c.result == 1);
  EXPECT_EQ(net().open_connections(), c.result == 1 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Tcp, ConnectOutcome, ::testing::ValuesIn(kConnectCases),
                         case_name<ConnectCase>);

using Connect = NetFixture;

TEST_F(Connect, PeerEventsRunWhileTheDeviceWaits) {
  TCPClient client;
  const sim::TimeUs t0 = now();
  sim::TimeUs seen_at = 0;
  at(t0 + 100000, [&] { seen_at = now(); });
  ASSERT_EQ(client.connect(peer_ip(), kPort), 1);
  // The event ran at its own time inside the wait. Had connect() jumped the clock without running
  // events, seen_at would still be 0.
  EXPECT_EQ(seen_at, t0 + 100000);
}

TEST_F(Connect, AcceptHappensWhenTheConnectCompletes) {
  peer.greeting = "hello";
  TCPClient client;
  ASSERT_EQ(client.connect(peer_ip(), kPort), 1);
  const sim::TimeUs done = now();
  // A greeting sent from accept() arrives one latency after connect() returned. Each
  // available() spends its call cost first, then looks.
  run_until(done + kLatency - call_us() - 1);
  // This look falls at done + kLatency - 1, one microsecond before the greeting is due.
  EXPECT_EQ(client.available(), 0);
  run_until(done + kLatency - call_us());
  EXPECT_EQ(client.available(), 5);
}

TEST_F(Connect, ReplacesTheOpenSocketAndDropsItsInput) {
  ScriptedPeer other;
  const IPAddress other_ip(10, 0, 0, 6);
  net().listen_tcp(other_ip, kPort, &other);
  TCPClient client;
  ASSERT_EQ(client.connect(kHost, kPort), 1);
  peer.last().link->send("old");
  run_for(kLatency);
  ASSERT_EQ(client.available(), 3);

  ASSERT_EQ(client.connect(other_ip, kPort), 1);
  run_for(kLatency);
  EXPECT_EQ(peer.last().closed_by_device, 1);
  EXPECT_FALSE(peer.last().link->open());
  // The three unread bytes of "old" went with the old socket; otherwise they would come out ahead
  // of "new".
  EXPECT_EQ(client.available(), 0);
  other.last().link->send("new");
  run_for(kLatency);
  char buf[8] = {};
  EXPECT_EQ(client.readBytes(buf, 3), 3u);
  EXPECT_STREQ(buf, "new");
  EXPECT_EQ(net().open_connections(), 1u);
}

TEST_F(Connect, FailedConnectStillClosesThePreviousSocket) {
  TCPClient client;
  ASSERT_EQ(client.connect(kHost, kPort), 1);
  // The old socket is given up even though the name does not resolve, so the client ends with no
  // connection at all.
  EXPECT_EQ(client.connect("nowhere.test", kPort), 0);
  run_for(kLatency);
  EXPECT_EQ(peer.last().closed_by_device, 1);
  EXPECT_FALSE(client.status());
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(net().open_connections(), 0u);
}

TEST_F(Connect, TwoClientsKeepSeparateStreams) {
  TCPClient a, b;
  ASSERT_EQ(a.connect(kHost, kPort), 1);
  ASSERT_EQ(b.connect(kHost, kPort), 1);
  ASSERT_EQ(peer.conns.size(), 2u);
  EXPECT_EQ(peer.conns[0].link->id(), 1u);
  EXPECT_EQ(peer.conns[1].link->id(), 2u);
  a.print("from a");
  b.print("from b");
  peer.conns[0].link->send("to a");
  peer.conns[1].link->send("to b");
  run_for(kLatency);
  EXPECT_EQ(peer.conns[0].received, "from a");
  EXPECT_EQ(peer.conns[1].received, "from b");
  char buf[8] = {};
  // b reads first although a's text was sent first: a shared stream would hand it "to a".
  EXPECT_EQ(b.readBytes(buf, 4), 4u);
  EXPECT_STREQ(buf, "to b");
  EXPECT_EQ(a.readBytes(buf, 4), 4u);
  EXPECT_STREQ(buf, "to a");
}

// A network reset under a connected client leaves it with a handle that names nothing.
TEST_F(Connect, ClientSurvivesANetworkReset) {
  TCPClient client;
  ASSERT_EQ(client.connect(kHost, kPort), 1);
  // This shared pointer keeps the peer's end alive past the reset, so its stale calls can be tried
  // below.
  std::shared_ptr<sim::TcpConnection> old_link = peer.last().link;
  net().reset();

  EXPECT_FALSE(client.status());
  EXPECT_EQ(client.available(), 0);
  EXPECT_EQ(client.read(), -1);
  EXPECT_EQ(client.print("x"), 0u);
  const sim::TimeUs t0 = now();
  char buf[2];
  EXPECT_EQ(client.readBytes(buf, 2), 0u);
  // With no socket behind it the read still waits out one timeout of 1 s, for both bytes together
  // and not for each.
  EXPECT_EQ(now() - t0, call_us() + 1000000u);
  EXPECT_FALSE(client.connected());
  client.stop();

  // The peer's end is stale too: its calls do nothing.
  EXPECT_FALSE(old_link->open());
  old_link->send("late");
  old_link->close();
  run_for(kLatency);
  // Had the stale send gone through, the four bytes of "late" would be counted here.
  EXPECT_EQ(net().stats().bytes_down, 0u);

  // The fresh network works and numbers its connections anew.
  net().add_host(kHost, peer_ip());
  net().listen_tcp(peer_ip(), kPort, &peer);
  ASSERT_EQ(client.connect(kHost, kPort), 1);
  // Numbering starts at 1 again, so an id does not tell connections apart across a reset.
  EXPECT_EQ(peer.last().link->id(), 1u);
}

TEST_F(Connect, ARestartClosesEveryDeviceSocketAndFreesItsPorts) {
  TCPClient a, b;
  ASSERT_EQ(a.connect(kHost, kPort), 1);
  ASSERT_EQ(b.connect(kHost, kPort), 1);
  UDP udp;
  ASSERT_EQ(udp.begin(9012), 1);
  const sim::TimeUs restarted = now();
  net().close_device_sockets();
  EXPECT_FALSE(a.connected());
  EXPECT_FALSE(b.status());
  EXPECT_EQ(net().open_connections(), 0u);
  // The first UDP object is still alive and was never stopped, so port 9012 can only have been
  // freed by close_device_sockets().
  UDP fresh;
  EXPECT_EQ(fresh.begin(9012), 1);
  run_for(kLatency);
  ASSERT_EQ(peer.conns.size(), 2u);
  for (const ScriptedPeer::Conn& conn : peer.conns) {
    EXPECT_EQ(conn.closed_by_device, 1);
    // Counted from the restart itself, not from the later status calls, which have moved the clock
    // on.
    EXPECT_EQ(conn.closed_at, restarted + kLatency);
  }
}

TEST_F(Connect, DroppedConnectionsReachTheDeviceAfterTheLatency) {
  TCPClient client;
  ASSERT_EQ(client.connect(kHost, kPort), 1);
  const sim::TimeUs dropped = now();
  net().drop_connections(peer_ip(), kPort);
  EXPECT_FALSE(peer.last().link->open());
  run_until(dropped + kLatency - call_us() - 1);
  // Looks at dropped + kLatency - 1, when the device cannot know yet. The next status() spends its
  // call cost again, which brings the clock to the close.
  EXPECT_TRUE(client.status());
  EXPECT_FALSE(client.status());
  EXPECT_FALSE(client.connected());
  // Gives a close sent back by the device time to arrive, so the zero below means that none was
  // sent.
  run_for(kLatency);
  EXPECT_EQ(peer.last().closed_by_device, 0);  // the peer ended it; nothing to tell it
  EXPECT_EQ(net().stats().peer_closes, 1u);
  EXPECT_EQ(net().open_connections(), 0u);
}

}  // namespace
}  // namespace nettest
