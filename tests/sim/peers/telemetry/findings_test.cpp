// The Telemetry peer as a judge of the client's wire formats: every request that breaks them
// gets one finding with the rule it broke, and the same answer as before; requests of the
// formats' shapes, the client's own among them, and well-formed tokens that the server refuses
// get none. Requests go to the in-process peer over the simulated network, in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/net.h"
#include "sim/device.h"
#include "sim/peers/telemetry_peer.h"

namespace {

// The simulated clock counts in microseconds, so a wait of n milliseconds is n * kMs: 100 * kMs
// advances it by 100000.
constexpr uint64_t kMs = 1000;
// 35 characters: four letters, a dash, then 30 letters or digits. The token rows below break one
// part of this form at a time, so an edit here must keep the length and the dash at position 5.
constexpr char kToken[] = "DEVT-Test0123456789abcdefghijklmnop";
// Of the token's form, but not the token the server was given.
constexpr char kOtherToken[] = "ABCD-0123456789abcdefghijklmnopqrst";
// Also the id given to the simulated device, so cloud events and the text and HTTP requests all
// name the same device.
constexpr char kDevice[] = "e00fce68a1b2c3d4e5f60718";

IPAddress serverIp() {
  return IPAddress(10, 1, 2, 3);
}

// How a request travels. It picks the branch in send() and, through channel_of(), the channel name
// a finding must carry.
enum class Via { kText, kDatagram, kHttp, kCloud };

// The switch has no default, so a compiler that warns about unhandled enumerators will point here
// when Via grows. kCloud leaves the switch so that the function ends in a return on all paths.
const char* channel_of(Via via) {
  switch (via) {
    case Via::kText:
      return "tcp";
    case Via::kDatagram:
      return "udp";
    case Via::kHttp:
      return "http";
    case Via::kCloud:
      break;
  }
  return "cloud";
}

// Five fields parted by pipes: agent, POST, token, LABEL:NAME=>dots, end. The dots go in
// unescaped, so a pipe inside them makes a sixth field, which two rows below rely on. The device
// id serves as both label and name.
std::string post(const std::string& token, const std::string& dots) {
  return "TelemetryDevice/3.2|POST|" + token + "|" + kDevice + ":" + kDevice + "=>" + dots + "|end";
}

// Here the fourth field is LABEL:VARS, with the variables parted by commas. An empty list leaves
// "LABEL:", the shape that the "last values of nothing" row needs.
std::string lv(const std::string& token, const std::string& variables) {
  return "TelemetryDevice/3.2|LV|" + token + "|" + kDevice + ":" + variables + "|end";
}

// A well-formed POST of exactly `size` bytes: one dot with a long label.
std::string post_of_size(size_t size) {
  // Measures the request with an empty label, then fills the gap with label characters. The frame
  // is 118 bytes, so 700 gives a label of 582 characters. The size must be above 118: at 118 the
  // label is empty, and below that the unsigned subtraction wraps round.
  const size_t base = post(kToken, ":1").size();
  return post(kToken, std::string(size - base, 'L') + ":1");
}

// A JSON body of exactly `size` bytes: {"LLL...":{"value":1}}.
std::string body_of_size(size_t size) {
  // The 16 is the length of everything but the label: two characters before it and 14 after. For
  // 700 bytes the label has 684 characters. A change to the literal text needs a new count, and
  // sizes below 16 would wrap round.
  return "{\"" + std::string(size - 16, 'L') + "\":{\"value\":1}}";
}

// The request as the client's HTTP transport writes it; no header line for an empty token.
std::string http_post(const std::string& token, const std::string& body,
                      const std::string& path = std::string("/api/v1.6/devices/") + kDevice) {
  // Content-Length counts the body alone. The line break after the body is extra, so a body of
  // exactly 700 bytes is declared as 700 although 702 bytes follow the blank line.
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: telemetry.test\r\n" +
                  "User-Agent: TelemetryDevice/3.2\r\n";
  // Leaving the whole line out, and not sending an empty value, is what lets the "no token header"
  // row expect a message different from that for a token of the wrong form.
  if (!token.empty()) r += "X-Auth-Token: " + token + "\r\n";
  return r + "Connection: close\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n";
}

std::string http_get(const std::string& token, const std::string& path) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: telemetry.test\r\nUser-Agent: TelemetryDevice/3.2\r\n" +
         "X-Auth-Token: " + token + "\r\nContent-Type: application/json\r\n\r\n";
}

std::string lv_path(const std::string& variable) {
  return std::string("/api/v1.6/devices/") + kDevice + "/" + variable + "/lv";
}

// Holds one peer that knows kToken. Tests build a request, pass it to send() and then look at
// peer.findings(). GoogleTest makes a new fixture object for each test, so findings and stored
// points do not carry over between tests, but they do build up within one unless the test calls
// clear().
class TelemetryFindingsTest : public ::testing::Test {
 protected:
  // The peer is attached after the device reset, under the host name that the HTTP helpers write
  // in their Host header. send() itself connects by address.
  void SetUp() override {
    sim::DeviceProfile profile;
    profile.device_id = kDevice;
    sim::reset_device(profile);
    peer.attach("telemetry.test", serverIp());
  }
  void TearDown() override { peer.detach(); }

  // Sends one request the way `via` carries it and returns its answer: the text answer, the
  // HTTP status line, or for a datagram or a cloud event what the server's log says it did.
  std::string send(Via via, const std::string& request) {
    // Text and HTTP have an answer to read back. Datagrams and cloud events have none, so their
    // outcome is taken from the newest log line, which must already be there when last_outcome()
    // runs.
    switch (via) {
      case Via::kText:
        return exchange(9012, request);
      case Via::kHttp: {
        const std::string answer = exchange(80, request);
        // Without a line break find() gives npos and substr() keeps the whole text, so "(no
        // connection)" or an empty answer reaches the caller unchanged and shows up in the failed
        // comparison.
        return answer.substr(0, answer.find("\r\n"));
      }
      case Via::kDatagram: {
        UDP udp;
        // The buffer is sized from the request, so the datagrams of 699 and 700 bytes go out whole
        // and the length rule is tested by the peer and not by the sender's buffer.
        udp.setBuffer(request.size() + 1);
        udp.begin(40000);
        udp.beginPacket(serverIp(), 9012);
        udp.write(reinterpret_cast<const uint8_t*>(request.data()), request.size());
        EXPECT_GT(udp.endPacket(), 0);
        udp.stop();
        // Delivery takes virtual time. Without this step the log could still end with the line of
        // an earlier request.
        sim::device().clock().advance(100 * kMs);
        return last_outcome();
      }
      case Via::kCloud:
        break;
    }
    // A cloud event skips the network: it goes straight to the service with the device id and the
    // current virtual time. It carries no token, so the token rule has no cloud rows.
    peer.service().take_cloud_event(kDevice, request, sim::device().clock().now());
    return last_outcome();
  }

  // What came back on a fresh connection within 2 s of virtual time: a text request is
  // answered at once, or after 200 ms of quiet when it does not end with "|end".
  static std::string exchange(uint16_t port, const std::string& request) {
    TCPClient client;
    if (client.connect(serverIp(), port) != 1) return "(no connection)";
    client.write(reinterpret_cast<const uint8_t*>(request.data()), request.size());
    std::string answer;
    // Runs the full 2000 steps of 1 ms even when an answer came early, so a second answer to the
    // same request would be appended and break the comparison. It also leaves room for the 200 ms
    // of quiet that a request such as "hello\r\n" has to wait for.
    for (int ms = 0; ms < 2000; ++ms) {
      sim::device().clock().advance(kMs);
      while (client.available() > 0) answer += static_cast<char>(client.read());
    }
    client.stop();
    // Lets the closing of the connection play out before the next request starts.
    sim::device().clock().advance(100 * kMs);
    return answer;
  }

  std::string last_outcome() const {
    // Needs a log that is not empty and a last line with an arrow in it, so call it just after a
    // request has been handled. Searching from the end keeps the text after the last arrow: a line
    // ending in " -> stored" gives "stored".
    const std::string& line = peer.log().back();
    return line.substr(line.rfind(" -> ") + 4);
  }

  // Joins the findings into text for failure messages, so a wrong count also shows which findings
  // there were.
  std::string findings_text() const {
    std::string out;
    for (const sim::TelemetryFinding& f : peer.findings()) out += sim::finding_line(f) + "\n";
    return out;
  }

  sim::TelemetryPeer peer{kToken};
};

// One row of the table: a request, the way it travels, and what must come of it. The rule is
// compared in full, the message by a part of it, because messages may also quote the request or
// add detail.
struct Malformed {
  const char* name;
  Via via;
  std::string request;
  std::string answer;  // as the server answered it before it judged requests
  const char* rule;
  const char* says;  // part of the finding's message
};

TEST_F(TelemetryFindingsTest, EachMalformedRequestGetsOneFindingAndItsUsualAnswer) {
  const std::string ok_dot = "Level_cm:52.5";
  // Rows break one rule each, since a second breach would blur which finding is expected. In
  // "decimal comma", "Level_cm:12,5" splits at the comma into "Level_cm:12" and "5", and the
  // second piece has no colon. The length rows sit one byte past the limit of 699; the 699-byte
  // twins are in the next test. "Content-Length over 64 KiB" sends no body, so the declared length
  // alone must be enough. In the nested HTTP body, 20 brackets inside two objects make 22 levels
  // against a limit of 16.
  const std::vector<Malformed> cases = {
      // Fields of the text request.
      {"extra field", Via::kText, post(kToken, ok_dot + "|x"), "ERROR|bad value", "fields",
       "wrong field count: 6 fields, want 5"},
      {"pipe in a context", Via::kText, post(kToken, "Level_cm:52.5$a|b"), "OK", "fields",
       "wrong field count: 6 fields, want 5"},
      {"no end", Via::kText, post(kToken, ok_dot).substr(0, post(kToken, ok_dot).size() - 4),
       "ERROR|malformed request", "fields", "wrong field count: 4 fields, want 5"},
      {"end field misspelt", Via::kText,
       post(kToken, ok_dot).substr(0, post(kToken, ok_dot).size() - 3) + "END",
       "ERROR|malformed request", "fields", "last field is not \"end\""},
      {"unknown method", Via::kText, "TelemetryDevice/3.2|GET|" + std::string(kToken) + "|d:x|end",
       "ERROR|unknown method", "fields", "method \"GET\""},
      {"no device name", Via::kText,
       "TelemetryDevice/3.2|POST|" + std::string(kToken) + "|dev=>Level_cm:1|end", "OK", "fields",
       "no \"LABEL:NAME=>\" before the dots"},
      {"last values of nothing", Via::kText, lv(kToken, ""), "ERROR|no variables", "fields",
       "not \"LABEL:VARS\""},
      {"not the protocol at all", Via::kText, "hello\r\n", "ERROR|malformed request", "fields",
       "wrong field count: 1 fields, want 5: \"hello\\r\\n\""},
      // Tokens of the wrong form.
      {"short token", Via::kText, post("DEVT-short", ok_dot), "ERROR|invalid token", "token",
       "token of the wrong form (10 characters, want 35)"},
      {"no dash", Via::kText, post("DEVT_Test0123456789abcdefghijklmnop", ok_dot),
       "ERROR|invalid token", "token", "character 5 is not '-'"},
      {"digit in the prefix", Via::kText, post("DEV7-Test0123456789abcdefghijklmnop", ok_dot),
       "ERROR|invalid token", "token", "character 4 is not a letter"},
      {"symbol in the token", Via::kText, lv("DEVT-Test0123456789abcdefghijklmno+", "Level_cm"),
       "ERROR|invalid token", "token", "character 35 is not a letter or digit"},
      // Dots.
      {"value missing", Via::kText, post(kToken, "Level_cm:,Rssi:40"), "ERROR|bad value", "dot",
       "dot without a value: \"Level_cm:\""},
      {"colon missing", Via::kText, post(kToken, "Rssi:40,Level_cm"), "ERROR|malformed dot", "dot",
       "dot without a value: \"Level_cm\""},
      {"only a timestamp", Via::kText, post(kToken, "Level_cm:@1700000000042"), "ERROR|bad value",
       "dot", "dot without a value: \"Level_cm:@1700000000042\""},
      {"decimal comma", Via::kText, post(kToken, "Level_cm:12,5"), "ERROR|malformed dot", "dot",
       "dot without a value: \"5\""},
      {"word for a value", Via::kText, post(kToken, "Level_cm:deep"), "ERROR|bad value", "dot",
       "dot with an unreadable value: \"Level_cm:deep\""},
      {"no label", Via::kText, post(kToken, ":12.5"), "ERROR|malformed dot", "dot",
       "dot without a label: \":12.5\""},
      {"control bytes", Via::kText, post(kToken, std::string("Level_cm:\x01\x7f\xff", 12)),
       "ERROR|bad value", "dot", "dot with an unreadable value: \"Level_cm:\\x01\\x7f\\xff\""},
      // Length.
      {"text POST of 700 bytes", Via::kText, post_of_size(700), "OK", "length",
       "over-long payload: 700 bytes, at most 699"},
      // Datagrams.
      {"datagram of 700 bytes", Via::kDatagram, post_of_size(700), "stored", "length",
       "over-long payload: 700 bytes, at most 699"},
      {"last values by datagram", Via::kDatagram, lv(kToken, "Level_cm"), "dropped: not a POST",
       "fields", "a datagram must be a POST, not \"LV\""},
      {"datagram with a short token", Via::kDatagram, post("DEVT-x", ok_dot),
       "dropped: invalid token", "token", "token of the wrong form (6 characters, want 35)"},
      {"datagram dot without a value", Via::kDatagram, post(kToken, "SigS:"), "dropped: bad value",
       "dot", "dot without a value: \"SigS:\""},
      // HTTP.
      {"unreadable HTTP", Via::kHttp, "NONSENSE\r\n\r\n", "HTTP/1.1 400 Bad Request", "fields",
       "unreadable HTTP request: \"NONSENSE\\r\\n\\r\\n\""},
      {"GET of a device", Via::kHttp, http_get(kToken, std::string("/api/v1.6/devices/") + kDevice),
       "HTTP/1.1 405 Method Not Allowed", "fields", "not a request of the API: \"GET /api/"},
      {"outside the API", Via::kHttp, http_get(kToken, "/index.html"), "HTTP/1.1 404 Not Found",
       "fields", "not a request of the API: \"GET /index.html HTTP/1.1\""},
      {"no token header", Via::kHttp, http_post("", "{\"Level_cm\":{\"value\":1}}"),
       "HTTP/1.1 401 Unauthorized", "token", "no X-Auth-Token header"},
      {"token header of the wrong form", Via::kHttp,
       http_post("DEVT-wrong", "{\"Level_cm\":{\"value\":1}}"), "HTTP/1.1 401 Unauthorized",
       "token", "X-Auth-Token of the wrong form (10 characters, want 35)"},
      {"body not JSON", Via::kHttp, http_post(kToken, "{\"Level_cm\":{\"value\":nan}}"),
       "HTTP/1.1 400 Bad Request", "fields", "body is not a JSON object"},
      {"value as text", Via::kHttp, http_post(kToken, "{\"Level_cm\":{\"value\":\"12\"}}"),
       "HTTP/1.1 400 Bad Request", "dot",
       "dot without a numeric \"value\": \"Level_cm\": \"{\\\"value\\\":\\\"12\\\"}\""},
      {"dot without value", Via::kHttp, http_post(kToken, "{\"Level_cm\":{\"timestamp\":1}}"),
       "HTTP/1.1 400 Bad Request", "dot", "dot without a numeric \"value\""},
      {"bare number", Via::kHttp, http_post(kToken, "{\"Level_cm\":5}"), "HTTP/1.1 200 OK", "dot",
       "dot without a numeric \"value\""},
      {"negative timestamp", Via::kHttp,
       http_post(kToken, "{\"Level_cm\":{\"value\":1,\"timestamp\":-5}}"),
       "HTTP/1.1 400 Bad Request", "dot", "timestamp that is not a whole number"},
      {"HTTP body of 700 bytes", Via::kHttp, http_post(kToken, body_of_size(700)),
       "HTTP/1.1 200 OK", "length", "over-long body: 700 bytes, at most 699"},
      // Cloud events.
      {"event data of 700 bytes", Via::kCloud, body_of_size(700), "stored", "length",
       "over-long body: 700 bytes"},
      {"event data not JSON", Via::kCloud, "Level_cm=1", "dropped: body is not a JSON object",
       "fields", "body is not a JSON object: \"Level_cm=1\""},
      // Past what the server reads at all.
      {"text request over 64 KiB", Via::kText, post(kToken, std::string(70000, 'L') + ":1"),
       "ERROR|request too long", "length",
       "text request over the server's limit of 65536 bytes, at most 699: "},
      {"Content-Length over 64 KiB", Via::kHttp,
       std::string("POST /api/v1.6/devices/") + kDevice + " HTTP/1.1\r\nX-Auth-Token: " + kToken +
           "\r\nContent-Length: 999999999\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "length",
       "body of 999999999 bytes (Content-Length), at most 699: \"POST /api/"},
      {"body nested too deep", Via::kHttp,
       http_post(kToken, "{\"Level_cm\":{\"value\":1,\"context\":" + std::string(20, '[') +
                             std::string(20, ']') + "}}"),
       "HTTP/1.1 400 Bad Request", "fields", "body nested deeper than 16: "},
      {"event data nested too deep", Via::kCloud, std::string(20, '[') + std::string(20, ']'),
       "dropped: body nested too deep", "fields", "body nested deeper than 16: "},
  };
  size_t heard = 0;
  // Set once, before the loop, and it has to survive the clear() at the top of each row, or heard
  // would stay 0. The lambda holds a reference to a local variable, so requests may come only
  // while this test body runs.
  peer.service().set_finding_callback([&heard](const sim::TelemetryFinding&) { ++heard; });
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the findings of the row before, so the count of one below belongs to this request
    // alone. The counter needs its own reset.
    peer.service().clear();
    heard = 0;
    EXPECT_EQ(send(c.via, c.request), c.answer);
    // An ASSERT, because the next line reads element 0. When it fails the whole test ends here and
    // the remaining rows do not run.
    ASSERT_EQ(peer.findings().size(), 1u) << findings_text();
    const sim::TelemetryFinding& f = peer.findings()[0];
    EXPECT_EQ(f.channel, channel_of(c.via));
    EXPECT_EQ(f.rule, c.rule);
    EXPECT_NE(f.message.find(c.says), std::string::npos) << f.message;
    EXPECT_GT(f.at_us, 0u);
    // The callback must fire once per finding, in step with the stored list.
    EXPECT_EQ(heard, 1u);
    // Printable and short, and the account token never shows.
    for (char ch : f.message) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << f.message;
    // Requests here reach past 70000 bytes and one holds the bytes 0x01, 0x7f and 0xff, so a
    // message that quotes its request has to cut it and escape it to pass these checks.
    EXPECT_LT(f.message.size(), 200u) << f.message;
    EXPECT_EQ(f.message.find(kToken), std::string::npos) << f.message;
    // Nor does the request log, which shows a summary of every request it cannot serve.
    for (const std::string& line : peer.service().log()) {
      // Many rows carry kToken inside a request that cannot be served, such as the one with six
      // fields, so a summary that copied the request as it came would fail here.
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    }
  }
}

// Like Malformed but without a rule, since no finding is expected. The answer may still be an
// error: a well-formed request can be refused or find nothing.
struct WellFormed {
  const char* name;
  Via via;
  std::string request;
  std::string answer;
};

TEST_F(TelemetryFindingsTest, RequestsOfTheFormatsGetNoFinding) {
  // The order of the rows matters, because the stored values are kept from row to row. The
  // last-value rows expect 12.5, -71 and 0 from the "context and timestamp" row, which replaced
  // the 52.5 of the first. "Never" is a name that no row stores, so it reads as null, while an
  // empty item between commas gets no answer at all. The send with no dots stops after "=>"
  // without "|end", and the bare "{" is its HTTP and cloud counterpart: both shapes are accepted
  // by the judge, even where the answer is an error.
  const std::vector<WellFormed> cases = {
      {"the level cycle", Via::kText, post(kToken, "Level_cm:52.5,Rssi:54.93,SigS:-1"), "OK"},
      {"context and timestamp", Via::kText,
       post(kToken, "Level_cm:12.5$site=lake@1700000000042,Rssi:-71@1700000000000,SigS:0$x"), "OK"},
      {"formatter spellings", Via::kText,
       post(kToken, "a:1e+06,b:1.234e-05,c:-0,d:nan,e:-nan,f:inf,g:-inf,h:1.23457e+06"), "OK"},
      {"ten dots", Via::kText,
       post(kToken, "a:1,b:2,c:3,d:4,e:5,f:6,g:7,h:8,i:9,j:10@1700000000999"), "OK"},
      {"send with no dots", Via::kText,
       "TelemetryDevice/3.2|POST|" + std::string(kToken) + "|" + kDevice + ":" + kDevice + "=>",
       "OK"},
      {"text POST of 699 bytes", Via::kText, post_of_size(699), "OK"},
      {"last value", Via::kText, lv(kToken, "Level_cm"), "OK|12.5"},
      {"last values", Via::kText, lv(kToken, "Level_cm,Never,SigS"), "OK|12.5|OK|null|OK|0"},
      {"last values, empty item", Via::kText, lv(kToken, "Level_cm,,Rssi"), "OK|12.5|OK|-71"},
      {"datagram", Via::kDatagram, post(kToken, "Level_cm:52.5,Rssi:54.93,SigS:-1"), "stored"},
      {"datagram of 699 bytes", Via::kDatagram, post_of_size(699), "stored"},
      {"HTTP POST", Via::kHttp,
       http_post(kToken,
                 "{\"Level_cm\":{\"value\":12.5,\"timestamp\":1700000000042,\"context\": "
                 "{\"site\":\"lake\"}},\"Rssi\":{\"value\":-71}}"),
       "HTTP/1.1 200 OK"},
      {"HTTP POST with no dots", Via::kHttp, http_post(kToken, "{"), "HTTP/1.1 400 Bad Request"},
      {"HTTP body of 699 bytes", Via::kHttp, http_post(kToken, body_of_size(699)),
       "HTTP/1.1 200 OK"},
      {"HTTP last value", Via::kHttp, http_get(kToken, lv_path("Level_cm")), "HTTP/1.1 200 OK"},
      {"HTTP last value of nothing", Via::kHttp, http_get(kToken, lv_path("Never")),
       "HTTP/1.1 404 Not Found"},
      {"cloud event", Via::kCloud, "{\"Level_cm\":{\"value\":12.5,\"timestamp\":1700000000000}}",
       "stored"},
      {"cloud event with no dots", Via::kCloud, "{", "dropped: body is not a JSON object"},
  };
  for (const WellFormed& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(c.via, c.request), c.answer);
  }
  // Checked once for the whole table, as nothing is cleared between rows. The text of any finding
  // is printed to show which request caused it.
  EXPECT_EQ(peer.findings().size(), 0u) << findings_text();
  // Guards against a pass in which nothing was served. The rows send 33 dots in all, 24 of them in
  // the first four.
  EXPECT_GT(peer.service().point_count(), 20u);
}

TEST_F(TelemetryFindingsTest, WellFormedTokenThatIsRefusedGetsNoFinding) {
  // The same requests would be served with kToken. With kOtherToken the form is right and the
  // value is not, which must lead to a refusal but not to a finding. Cloud events are absent
  // because they carry no token.
  const std::vector<WellFormed> cases = {
      {"text POST", Via::kText, post(kOtherToken, "Level_cm:1"), "ERROR|invalid token"},
      {"text last value", Via::kText, lv(kOtherToken, "Level_cm"), "ERROR|invalid token"},
      {"datagram", Via::kDatagram, post(kOtherToken, "Level_cm:1"), "dropped: invalid token"},
      {"HTTP POST", Via::kHttp, http_post(kOtherToken, "{\"Level_cm\":{\"value\":1}}"),
       "HTTP/1.1 401 Unauthorized"},
      {"HTTP last value", Via::kHttp, http_get(kOtherToken, lv_path("Level_cm")),
       "HTTP/1.1 401 Unauthorized"},
  };
  for (const WellFormed& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(c.via, c.request), c.answer);
  }
  EXPECT_EQ(peer.findings().size(), 0u) << findings_text();
  // Refused requests must leave no trace in the store either.
  EXPECT_EQ(peer.service().point_count(), 0u);
}

// A fault mode answers in its own way, or not at all, but the request is still judged, once.
TEST_F(TelemetryFindingsTest, EveryFaultModeJudgesEachRequestOnce) {
  // The refusing mode is not in this list: a refused connection delivers no request, so there
  // would be nothing to judge.
  const sim::TelemetryFault faults[] = {sim::TelemetryFault::kError, sim::TelemetryFault::kSilence,
                                        sim::TelemetryFault::kSlow, sim::TelemetryFault::kGarbled};
  for (sim::TelemetryFault fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault));
    // Empties the findings of the mode before, so the indexes 0 to 2 below start afresh for each
    // fault.
    peer.service().clear();
    peer.set_fault(fault);
    // The answers are ignored because they depend on the fault. Each call still runs its 2 s of
    // virtual time, so the three requests are judged one after the other and the findings keep
    // this order: token, dot, fields.
    send(Via::kText, post("DEVT-short", "Level_cm:1"));
    send(Via::kHttp, http_post(kToken, "{\"Level_cm\":{}}"));
    send(Via::kHttp, "NONSENSE\r\n\r\n");
    ASSERT_EQ(peer.findings().size(), 3u) << findings_text();
    EXPECT_EQ(peer.findings()[0].rule, "token");
    EXPECT_EQ(peer.findings()[1].rule, "dot");
    EXPECT_EQ(peer.findings()[2].rule, "fields");
    // Position 0 means that the message starts with this text, which is stricter than the
    // "contains" check used for the table.
    EXPECT_EQ(peer.findings()[2].message.find("unreadable HTTP request"), 0u);
  }
  // Three findings are left from the last mode, so this shows that clear() really removes them.
  peer.service().clear();
  EXPECT_TRUE(peer.findings().empty());
}

}  // namespace
