// The console's web server under hostile clients, on real loopback sockets: floods of headers
// and bodies refused with the server's memory bounded, framing that could be read two ways
// refused, slow and idle connections that leave a page its answers, requests pipelined on one
// connection each answered or closed, never left hanging.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "raw_client.h"
#include "scripted_run.h"
#include "sim/console/console_model.h"
#include "sim/dashboard/console_server.h"

namespace sim::dashboard {

// The page served for a live run, whose console model is its source.
using console::ConsoleModel;
namespace {

using Json = nlohmann::json;
using sim::test::ScriptedRun;
using std::chrono::milliseconds;
using test::RawConnection;
using test::statuses;

struct Served {
  run::SpeedPacer pacer{run::Speed::paused()};
  ConsoleModel model{pacer, "served", nullptr};
  ConsoleServer server;
  explicit Served(ServerOptions o = {}) : server(model, o) { delivered(); }
  uint16_t port() const { return server.port(); }
  std::vector<std::string> delivered() {
    ScriptedRun r;  // a run standing still between two slices
    r.f.duration = 600000000;
    model.on_live(r);
    return r.writes;
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"; }
  // A request as the page sends it, with `headers` (whole lines) added.
  std::string get(const std::string& path, const std::string& headers = "") const {
    return "GET " + path + " HTTP/1.1\r\n" + host() + headers + "\r\n";
  }
  std::string post(const std::string& path, const std::string& headers,
                   const std::string& body) const {
    return "POST " + path + " HTTP/1.1\r\n" + host() + "Content-Type: application/json\r\n" +
           headers + "\r\n" + body;
  }
};

std::string header_lines(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "X-Line-" + std::to_string(i) + ": x\r\n";
  return out;
}

std::string chunked(const std::string& body, size_t piece) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += std::string(size) + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

constexpr const char* kWrite = R"({"pin": 4, "value": 20})";

// Each is refused whole with its status, and the connection is closed after: none reaches a
// handler, and none makes the server wait for more than it has.
TEST(ConsoleLimits, RequestsPastABoundOrFramedTwoWaysAreRefusedAtOnce) {
  Served s;
  const std::string write = kWrite;
  const std::string length = "Content-Length: " + std::to_string(write.size()) + "\r\n";
  const struct {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"a header line of 8 KiB and a byte",
       s.get("/state", "X-Big: " + std::string(8192 - 9 + 1, 'a') + "\r\n"), 431},
      {"a header line of 1 MiB", s.get("/state", "X-Big: " + std::string(1 << 20, 'a') + "\r\n"),
       431},
      {"65 header lines", s.get("/state", header_lines(64)), 431},  // and Host
      {"a head of 16 KiB and a byte",
       s.get("/state", "X-Pad-1: " + std::string(8192 - 11, 'a') + "\r\nX-Pad-2: " +
                           std::string(16384 - s.get("/state").size() - 8192 - 11 + 1, 'b') +
                           "\r\n"),
       431},
      {"a flood of 100000 header lines", s.get("/state", header_lines(100000)), 431},
      {"Content-Length twice, the same", s.post("/pin", length + length, write), 400},
      {"Content-Length twice, different", s.post("/pin", length + "Content-Length: 2\r\n", write),
       400},
      {"Content-Length as a list", s.post("/pin", "Content-Length: 23, 23\r\n", write), 400},
      {"Content-Length with a sign", s.post("/pin", "Content-Length: +23\r\n", write), 400},
      {"Content-Length and chunked",
       s.post("/pin", length + "Transfer-Encoding: chunked\r\n", chunked(write, 5)), 400},
      {"Content-Length past the bound, the body never sent",
       s.post("/pin", "Content-Length: 100000000\r\n", ""), 413},
      {"a chunked body past the bound",
       s.post("/pin", "Transfer-Encoding: chunked\r\n",
              chunked(std::string(5000, ' ') + write, 1000)),
       413},
      {"a chunked body in 1-byte chunks, over twice its bound as sent",
       s.post("/pin", "Transfer-Encoding: chunked\r\n", chunked(std::string(2000, ' ') + write, 1)),
       413},
      {"chunk sizes as 0x numbers",
       s.post("/pin", "Transfer-Encoding: chunked\r\n", "0x17\r\n" + write + "\r\n0\r\n\r\n"), 400},
      {"a transfer coding besides chunked",
       s.post("/pin", "Transfer-Encoding: gzip, chunked\r\n", chunked(write, 5)), 501},
      {"a header name with a space before its colon",
       s.post("/pin", "Content-Length : 23\r\n", write), 400},
      {"a line ending in LF alone", "GET /state HTTP/1.1\n" + s.host() + "\r\n", 400},
      {"a folded header line", s.get("/state", "X-A: b\r\n c\r\n"), 400},
  };
  for (const auto& c : cases) {
    RawConnection conn(s.port());
    ASSERT_GE(conn.fd(), 0) << c.what;
    conn.flood(c.request, c.request.size());
    const auto reply = conn.read_until_closed(milliseconds(3000));
    EXPECT_EQ(statuses(reply.bytes), std::vector<int>{c.status}) << c.what << ": " << reply.bytes;
    EXPECT_TRUE(reply.closed) << c.what;
    const size_t body = reply.bytes.find("\r\n\r\n");
    const Json j = body == std::string::npos
                       ? Json()
                       : Json::parse(reply.bytes.substr(body + 4), nullptr, false);
    EXPECT_TRUE(j.is_object() && j.contains("error")) << c.what << ": " << reply.bytes;
  }
  EXPECT_TRUE(s.delivered().empty());
}

// What stays within the bounds goes through as before: every bound is one past what passes.
TEST(ConsoleLimits, RequestsWithinTheBoundsAreServed) {
  Served s;
  const std::string write = kWrite;
  const std::string length = "Content-Length: " + std::to_string(write.size()) + "\r\n";
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"64 header lines", s.get("/state", header_lines(63))},  // and Host
      {"a head of 16 KiB, in lines of 8 KiB",
       s.get("/state", "X-Pad-1: " + std::string(8192 - 11, 'a') + "\r\nX-Pad-2: " +
                           std::string(16384 - s.get("/state").size() - 8192 - 11, 'b') + "\r\n")},
      {"a chunked write", s.post("/pin", "Transfer-Encoding: chunked\r\n", chunked(write, 5))},
      {"a chunked body of 4096 bytes",
       s.post("/pin", "Transfer-Encoding: chunked\r\n",
              chunked(std::string(4096 - write.size(), ' ') + write, 2048))},
      {"a write of 4096 bytes",
       s.post("/pin", "Content-Length: 4096\r\n", std::string(4096 - write.size(), ' ') + write)},
      {"a write by its length", s.post("/pin", length, write)},
  };
  for (const auto& c : cases) {
    RawConnection conn(s.port());
    ASSERT_TRUE(conn.send(c.request)) << c.what;
    const auto reply = conn.read_until_closed(milliseconds(5000));
    EXPECT_EQ(statuses(reply.bytes), std::vector<int>{200}) << c.what << ": " << reply.bytes;
    EXPECT_TRUE(reply.closed) << c.what << ": one request a connection";
  }
  EXPECT_EQ(s.delivered().size(), 4u);

  // A client that waits to be told to send its body is told, once, and then answered.
  RawConnection conn(s.port());
  ASSERT_TRUE(conn.send(s.post("/pin", length + "Expect: 100-continue\r\n", "")));
  std::string got;
  char buf[256];
  const auto deadline = test::Clock::now() + milliseconds(5000);
  while (got.find("\r\n\r\n") == std::string::npos && test::Clock::now() < deadline) {
    pollfd p{conn.fd(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(conn.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.send(write));
  const auto reply = conn.read_until_closed(milliseconds(5000));
  EXPECT_EQ(statuses(got + reply.bytes), (std::vector<int>{100, 200})) << reply.bytes;
  EXPECT_EQ(s.delivered().size(), 1u);
}

// Requests sent one behind the other on a connection: each is answered, or the connection
// closes after the answers given; none waits unanswered on an open connection.
TEST(ConsoleLimits, PipelinedRequestsAreAnsweredOrClosedNeverLeftWaiting) {
  Served s;
  const std::string write = kWrite;
  const std::string length = "Content-Length: " + std::to_string(write.size()) + "\r\n";
  const struct {
    const char* what;
    std::string requests;
    size_t writes;
  } cases[] = {
      {"two reads", s.get("/state") + s.get("/state"), 0},
      {"two reads that ask to keep the connection",
       s.get("/state", "Connection: keep-alive\r\n") +
           s.get("/state", "Connection: keep-alive\r\n"),
       0},
      {"a write, then a read", s.post("/pin", length, write) + s.get("/state"), 1},
      {"a chunked write, then another",
       s.post("/pin", "Transfer-Encoding: chunked\r\n", chunked(write, 4)) +
           s.post("/pin", length, write),
       1},
      {"three reads", s.get("/state") + s.get("/state") + s.get("/state"), 0},
  };
  for (const auto& c : cases) {
    RawConnection conn(s.port());
    ASSERT_TRUE(conn.send(c.requests)) << c.what;
    const auto reply = conn.read_until_closed(milliseconds(3000));
    EXPECT_TRUE(reply.closed) << c.what << ": the connection hangs: " << reply.bytes;
    const std::vector<int> got = statuses(reply.bytes);
    EXPECT_FALSE(got.empty()) << c.what;
    for (const int status : got) EXPECT_EQ(status, 200) << c.what;
    EXPECT_EQ(s.delivered().size(), c.writes) << c.what;
  }
}

// Connections that send their request slowly, or nothing, take no room from a page: its read
// is answered within its bounded wait however many of them are open.
TEST(ConsoleLimits, SlowAndIdleConnectionsLeaveAPageItsAnswers) {
  Served s;
  const struct {
    const char* what;
    int slow;
    int idle;
  } loads[] = {
      {"48 slow headers", 48, 0},
      {"1000 idle connections", 0, 1000},
      {"48 slow headers and 1000 idle connections", 48, 1000},
  };
  for (const auto& load : loads) {
    test::SlowClients slow(s.port(), load.slow, milliseconds(200));
    test::IdleClients idle(s.port(), load.idle);
    ASSERT_EQ(slow.opened(), static_cast<size_t>(load.slow)) << load.what;
    ASSERT_EQ(idle.opened(), static_cast<size_t>(load.idle)) << load.what;
    for (int page = 0; page < 3; ++page) {
      EXPECT_EQ(test::page_state_status(s.port()), 200) << load.what << ", read " << page;
    }
  }
}

// A request that does not come whole in time is answered 408 and closed, however steadily its
// bytes trickle in.
TEST(ConsoleLimits, ARequestNotWholeInTimeIsAnswered408) {
  ServerOptions o;
  o.gate.request_ms = 1000;
  Served s(o);
  RawConnection conn(s.port());
  ASSERT_TRUE(conn.send("GET /state HTTP/1.1\r\n" + s.host()));
  std::string got;
  bool closed = false;
  const auto deadline = test::Clock::now() + milliseconds(10000);
  for (size_t at = 0; !closed && test::Clock::now() < deadline; ++at) {
    [[maybe_unused]] const ssize_t sent =
        ::send(conn.fd(), &"X-Slow: yes\r\n"[at % 13], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    pollfd p{conn.fd(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(conn.fd(), buf, sizeof buf, 0);
    if (n <= 0) closed = true;
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(statuses(got), std::vector<int>{408}) << got;
  EXPECT_TRUE(closed);
  EXPECT_EQ(test::page_state_status(s.port()), 200);
}

// Floods of header lines, of one header line, and of a chunked body: the server's memory grows
// by what its bounds allow, not by what is sent. The peak of this process's resident memory is
// reset before the floods and read after each.
TEST(ConsoleLimits, FloodsLeaveTheServersMemoryBounded) {
  Served s;
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const long before = test::status_kb("self", "VmRSS");
  ASSERT_GT(before, 0);
  for (const test::Flood& f : test::floods(s.port())) {
    RawConnection conn(s.port());
    ASSERT_TRUE(conn.send(f.start)) << f.what;
    const size_t sent = conn.flood(f.piece, test::kFloodBytes);
    const auto reply = conn.read_until_closed(milliseconds(10000));
    const long grown = test::status_kb("self", "VmHWM") - before;
    std::printf("%s: %zu bytes sent, peak resident memory %ld kB over the %ld kB before\n", f.what,
                sent, grown, before);
    EXPECT_LT(grown, 16 * 1024) << f.what;
    EXPECT_FALSE(statuses(reply.bytes).empty()) << f.what << ": answered, not dropped";
    EXPECT_EQ(statuses(reply.bytes).front() / 100, 4) << f.what << ": " << reply.bytes;
  }
  EXPECT_EQ(test::page_state_status(s.port()), 200);
}

}  // namespace
}  // namespace sim::dashboard
