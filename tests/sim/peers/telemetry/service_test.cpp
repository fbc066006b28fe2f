// The Telemetry service against hostile requests, free of any transport: its log says only what
// happened, one printable line per request, whatever the request's fields hold; its JSON
// answers are JSON whatever the labels hold; and what it keeps stays within its limits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "sim/peers/telemetry_service.h"

namespace {

// Both helpers below default to this token and every service here is constructed with it, so a
// case that wants a refusal has to pass another token itself.
constexpr char kToken[] = "DEVT-Test0123456789abcdefghijklmnop";
// A whole log line that a field could try to add.
constexpr char kForged[] = "000000000001 tcp POST dev1 3 dots -> OK";

// The label goes in twice, on both sides of the colon, and nothing is escaped: post("dev", "a:1")
// ends in "|dev:dev=>a:1|end". A label holding "|", ":" or "=>" would therefore change the framing
// of the request, not just its label.
std::string post(const std::string& label, const std::string& dots,
                 const std::string& token = kToken) {
  return "TelemetryDevice/3.2|POST|" + token + "|" + label + ":" + label + "=>" + dots + "|end";
}

// Header names are written in lower case, and content-length is taken from the body given. A case
// that needs a false length must overwrite that header after this call.
sim::HttpRequest http(const std::string& method, const std::string& path, const std::string& body,
                      const std::string& token = kToken) {
  sim::HttpRequest r;
  r.method = method;
  r.path = path;
  r.version = "HTTP/1.1";
  r.headers["x-auth-token"] = token;
  r.headers["content-length"] = std::to_string(body.size());
  r.body = body;
  return r;
}

// Accepts 0x20 to 0x7e only, so a line end fails too. Bytes from 0x80 up fail whether char is
// signed or not: as negative values they are below 0x20, as positive ones above 0x7e. Empty text
// passes.
bool printable(const std::string& text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// The service is handed in rather than captured, so that each case can run against a fresh one. A
// request must cause exactly one log line, since the loop in the test asserts that count.
struct Hostile {
  const char* name;
  std::function<void(sim::TelemetryService&)> request;
};

// Every field that comes from outside, on every channel: labels, variables, tokens, methods,
// paths, event names, JSON member names, whole requests that cannot be read.
TEST(TelemetryServiceLog, EveryFieldIsEscapedSoALineSaysOnlyWhatHappened) {
  // The line end in the middle is the point: written out raw, it would leave kForged standing as a
  // log line of its own, with a believable time and channel.
  const std::string forged = std::string("dev1 3 dots -> OK\n") + kForged;
  // The literal is split after \x9b because a hex escape takes in every hex digit that follows,
  // and "31" would become part of it.
  const std::string codes =
      "\x1b[2J\x1b[H\x1b]0;owned\x07\x9b"
      "31m";
  const std::vector<Hostile> cases = {
      {"text POST label", [&](auto& s) { s.answer_text(post(forged, "a:1"), 1, "tcp"); }},
      {"text POST label of codes", [&](auto& s) { s.answer_text(post(codes, "a:1"), 1, "tcp"); }},
      {"text last-value label and variables",
       [&](auto& s) {
         s.answer_text("UA|LV|" + std::string(kToken) + "|" + codes + ":x " + forged + "|end", 1,
                       "tcp");
       }},
      {"refused token, label of codes",
       [&](auto& s) { s.answer_text(post(codes, "a:1", "DEVT-x\n" + forged), 1, "tcp"); }},
      {"text request that cannot be read",
       [&](auto& s) { s.answer_text("junk\n" + forged + codes, 1, "tcp"); }},
      {"text request over the limit",
       [&](auto& s) {
         // The padding alone is as long as the limit, so the forged text in front takes the
         // request past it. Being all line ends, it would also break the log apart if it were
         // copied raw.
         s.answer_oversized_text(forged + std::string(sim::kMaxTextRequestBytes, '\n'), 1, "tcp");
       }},
      {"datagram label", [&](auto& s) { s.take_datagram(post(forged + "\r", "a:1"), 1); }},
      {"datagram that cannot be read", [&](auto& s) { s.take_datagram(codes + forged, 1); }},
      {"HTTP method and path",
       [&](auto& s) { s.answer_http(http(codes + "GET", "/" + forged, ""), 1); }},
      {"HTTP POST device label",
       [&](auto& s) {
         s.answer_http(http("POST", "/api/v1.6/devices/" + forged, R"({"a":{"value":1}})"), 1);
       }},
      {"HTTP POST member name",
       [&](auto& s) {
         s.answer_http(http("POST", "/api/v1.6/devices/dev",
                            R"({"x\n000000000001 tcp POST dev1 3 dots -> OK\u001b[2J":1})"),
                       1);
       }},
      {"HTTP last value of a variable",
       [&](auto& s) { s.answer_http(http("GET", "/api/v1.6/devices/d/" + codes + "/lv", ""), 1); }},
      {"HTTP request that cannot be read",
       [&](auto& s) { s.answer_unreadable_http(forged + codes + "\r\n\r\n", 1); }},
      {"HTTP body over the limit",
       [&](auto& s) {
         sim::HttpRequest r = http("POST", "/api/v1.6/devices/" + forged, "");
         // Replaces the "0" that the helper derived from the empty body, so that the declared
         // length is large while no body is there.
         r.headers["content-length"] = "999999999";
         s.answer_oversized_http(r, 1);
       }},
      {"cloud event name", [&](auto& s) { s.take_cloud_event(forged, R"({"a":{"value":1}})", 1); }},
      {"cloud event member in the reason",
       [&](auto& s) {
         s.take_cloud_event("dev", R"({"x\n000000000001 tcp POST dev1 3 dots -> OK":"v"})", 1);
       }},
      {"transport note of a method",
       [&](auto& s) { s.note(1, "http", sim::log_word(forged) + " refused by fault"); }},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case makes the log size of 1 below mean one line for this request,
    // with nothing left over from the case before.
    sim::TelemetryService service(kToken);
    std::vector<std::string> heard;
    service.set_log_callback([&heard](const std::string& line) { heard.push_back(line); });
    c.request(service);
    ASSERT_EQ(service.log().size(), 1u);
    const std::string& line = service.log()[0];
    EXPECT_EQ(heard, service.log());
    EXPECT_TRUE(printable(line)) << line;
    // The time, the channel, what came, one arrow, what was answered.
    EXPECT_EQ(line.find("000000000001 "), 0u) << line;
    // The forged text has arrows of its own, with spaces around them. A second " -> " in the line
    // would mean that a field's spaces had come through unescaped.
    const size_t arrow = line.find(" -> ");
    ASSERT_NE(arrow, std::string::npos) << line;
    EXPECT_EQ(line.find(" -> ", arrow + 1), std::string::npos) << line;
    // Catches a forged entry that lost its line end but kept its spaces: such a line is printable
    // and still misleads a reader.
    EXPECT_EQ(line.find(kForged), std::string::npos) << line;
    for (const sim::TelemetryFinding& f : service.findings()) {
      EXPECT_TRUE(printable(f.message)) << f.message;
    }
  }
}

// The fields are escaped, not lost: a label reads back from its escaped form.
TEST(TelemetryServiceLog, AnEscapedLabelStillShowsWhatWasSent) {
  sim::TelemetryService service(kToken);
  EXPECT_EQ(service.answer_text(post("a b\\c\x1b", "x:1"), 7, "tcp"), "OK");
  ASSERT_EQ(service.log().size(), 1u);
  // The time is padded to twelve digits, and a space becomes \x20. The backslash is doubled, which
  // keeps a label that really contains the four characters \x20 distinct from one that contains a
  // space.
  EXPECT_EQ(service.log()[0], "000000000007 tcp POST a\\x20b\\\\c\\x1b 1 dots -> OK");
  // Stored under the label as it came.
  ASSERT_NE(service.series("a b\\c\x1b", "x"), nullptr);
}

struct Answer {
  const char* name;
  sim::HttpRequest request;
  int status;
  std::vector<std::string> members;  // of a 200 body; else the "detail" must hold the first
};

// Each JSON answer of the HTTP API parses as JSON and names what it should, whatever bytes the
// labels carry.
TEST(TelemetryServiceAnswers, EveryJsonAnswerIsJson) {
  const std::string api = "/api/v1.6/devices/dev";
  const std::vector<Answer> cases = {
      {"labels with quotes, backslashes, line ends, controls and UTF-8",
       http("POST", api,
            R"({"a\"b":{"value":1},"c\\d":{"value":2},"e\nf":3,"g\u0001":4,"\u00e9t\u00e9":5,)"
            R"("</script>":6})"),
       200,
       {"a\"b", "c\\d", "e\nf", "g\x01", "\xc3\xa9t\xc3\xa9", "</script>"}},
      {"reason naming a label with a quote",
       http("POST", api, R"({"a\"b":{"v":1}})"),
       400,
       {"no value for a\"b"}},
      {"reason naming a label with a line end",
       http("POST", api, R"({"x\ny":{"value":"1"}})"),
       400,
       {"no value for x\ny"}},
      {"body nested too deep",
       http("POST", api,
            R"({"x":{"value":1,"context":)" + std::string(20, '[') + std::string(20, ']') + "}}"),
       400,
       {"body nested too deep"}},
      {"not found", http("GET", "/\"", ""), 404, {"Not found."}},
      {"wrong token", http("POST", api, "{}", "DEVT-\""), 401, {"Invalid token."}},
      {"wrong method", http("PUT", api, "{}"), 405, {"Method not allowed."}},
  };
  for (const Answer& c : cases) {
    SCOPED_TRACE(c.name);
    sim::TelemetryService service(kToken);
    const sim::HttpResponse r = service.answer_http(c.request, 1);
    EXPECT_EQ(r.status, c.status);
    // With false as the third argument a parse error gives a discarded value instead of an
    // exception, so the next check can print the offending body.
    const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << r.body;
    if (c.status == 200) {
      // The equal size together with the lookup of each name shows that the answer has these
      // members and no others.
      ASSERT_EQ(body.size(), c.members.size()) << r.body;
      for (const std::string& m : c.members) {
        // This has to come before the lookup by name: body is const, and operator[] on a const
        // json object requires the key to exist.
        ASSERT_TRUE(body.contains(m)) << r.body;
        EXPECT_EQ(body[m], nlohmann::json::parse(R"([{"status_code":201}])"));
      }
    } else {
      EXPECT_EQ(body.at("detail"), c.members[0]) << r.body;
    }
  }
  sim::TelemetryService service(kToken);
  sim::HttpRequest big = http("POST", api, "");
  big.headers["content-length"] = "70000";
  for (const sim::HttpResponse& r :
       {service.answer_unreadable_http("x\r\n\r\n", 1), service.answer_oversized_http(big, 1)}) {
    EXPECT_FALSE(nlohmann::json::parse(r.body, nullptr, false).is_discarded()) << r.body;
  }
}

// Bounded amounts: the log and the findings keep their last lines and count them all, a series
// keeps its newest points, and dots that would pass the stored bytes are refused on every
// channel, storing none of them.
TEST(TelemetryServiceLimits, LogFindingsAndSeriesStayWithinTheirLimits) {
  // The limits are set small and all different, so that a few requests pass each of them and a
  // mix-up between two would show.
  sim::TelemetryLimits limits;
  limits.log_lines = 3;
  limits.findings = 2;
  limits.points_per_series = 4;
  sim::TelemetryService service(kToken, limits);
  size_t heard = 0;
  service.set_finding_callback([&heard](const sim::TelemetryFinding&) { ++heard; });
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(service.answer_text(post("dev", "Level_cm:" + std::to_string(i)), i, "tcp"), "OK");
  }
  // Together with the ten posts this makes 15 requests. The log of three lines then holds times 13
  // to 15, and the two findings kept are those of 14 and 15.
  for (int i = 11; i <= 15; ++i) service.take_datagram("garbage", i);
  EXPECT_EQ(service.requests_logged(), 15u);
  ASSERT_EQ(service.log().size(), 3u);
  EXPECT_EQ(service.log()[2].substr(0, 12), "000000000015");
  EXPECT_EQ(service.findings_made(), 5u);
  EXPECT_EQ(heard, 5u);
  ASSERT_EQ(service.findings().size(), 2u);
  EXPECT_EQ(service.findings()[1].at_us, 15u);
  const sim::TelemetrySeries* level = service.series("dev", "Level_cm");
  ASSERT_NE(level, nullptr);
  std::vector<double> kept;
  for (const sim::TelemetryPoint& p : *level) kept.push_back(p.value);
  // Ten points were written to a series that holds four, so 1 to 6 are gone and the rest stand
  // oldest first.
  EXPECT_EQ(kept, (std::vector<double>{7, 8, 9, 10}));
}

TEST(TelemetryServiceLimits, DotsPastTheStoredBytesAreRefusedOnEveryChannel) {
  sim::TelemetryLimits limits;
  limits.points_per_series = 2;
  limits.stored_bytes = 4096;
  sim::TelemetryService service(kToken, limits);
  const std::string context(1200, 'c');
  // A full series makes room for its new point: the same series goes on being written.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(service.answer_text(post("dev", "a:1$" + context), i, "tcp"), "OK") << i;
  }
  // The baseline for the refusals: two points of series "a" remain, and each refused request must
  // leave this figure exactly as it is.
  const size_t stored = service.stored_bytes();
  EXPECT_LE(stored, limits.stored_bytes);
  // The channels report a refusal differently, as an answer, a status or only a log line, so each
  // request turns its outcome into text that one loop can compare.
  struct Refused {
    const char* name;
    std::function<std::string()> request;
    std::string answer;
  };
  const std::string body = R"({"b":{"value":1,"context":{"c":")" + context + R"("}}})";
  const std::vector<Refused> cases = {
      {"text", [&] { return service.answer_text(post("dev", "b:1$" + context), 9, "tcp"); },
       "ERROR|storage full"},
      {"datagram",
       [&] {
         service.take_datagram(post("dev", "b:1$" + context), 9);
         // A datagram gets no answer here, so the outcome is read from the newest log line; the 4
         // skips the length of " -> ".
         return service.log().back().substr(service.log().back().find(" -> ") + 4);
       },
       "dropped: storage full"},
      {"HTTP",
       [&] {
         return std::to_string(
             service.answer_http(http("POST", "/api/v1.6/devices/dev", body), 9).status);
       },
       "507"},
      {"cloud event",
       [&] {
         service.take_cloud_event("dev", body, 9);
         return service.log().back().substr(service.log().back().find(" -> ") + 4);
       },
       "dropped: storage full"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.request(), c.answer);
    EXPECT_EQ(service.point_count(), 2u);
    // A null series shows that the refusal did not leave an empty "b" behind, which a point count
    // alone would miss.
    EXPECT_EQ(service.series("dev", "b"), nullptr);
    EXPECT_EQ(service.stored_bytes(), stored);
  }
  service.clear();
  EXPECT_EQ(service.stored_bytes(), 0u);
  // The same dot that was refused above is now accepted, so it was the full storage that stopped
  // it and not its content.
  EXPECT_EQ(service.answer_text(post("dev", "b:1$" + context), 10, "tcp"), "OK");
}

// A request of more dots or variables than the server reads is refused before it is stored.
TEST(TelemetryServiceLimits, RequestsOfTooManyDotsAreRefused) {
  // Joins n copies with commas and none at the end: dots(3, "a:1") gives "a:1,a:1,a:1".
  auto dots = [](size_t n, const char* each) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i > 0 ? "," : "") + std::string(each);
    return out;
  };
  sim::TelemetryService service(kToken);
  // Exactly the limit is accepted and one more is refused. All these dots go to the one variable
  // "a", so the count at the end also depends on the default points per series being no smaller
  // than kMaxDots.
  EXPECT_EQ(service.answer_text(post("dev", dots(sim::kMaxDots, "a:1")), 1, "tcp"), "OK");
  EXPECT_EQ(service.answer_text(post("dev", dots(sim::kMaxDots + 1, "a:1")), 2, "tcp"),
            "ERROR|too many dots");
  EXPECT_EQ(service.answer_text(
                "UA|LV|" + std::string(kToken) + "|dev:" + dots(sim::kMaxDots + 1, "a") + "|end", 3,
                "tcp"),
            "ERROR|too many variables");
  std::string body = "{";
  // The loop includes kMaxDots itself and so writes one member too many. The names are the numbers
  // from 0 up, because repeated names would collapse into one member when parsed.
  for (size_t i = 0; i <= sim::kMaxDots; ++i) {
    body += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":1";
  }
  EXPECT_EQ(service.answer_http(http("POST", "/api/v1.6/devices/dev", body + "}"), 4).status, 400);
  // Only the dots of the first request are stored; a refused request that had kept its dots up to
  // the limit would raise this count.
  EXPECT_EQ(service.point_count(), sim::kMaxDots);
}

}  // namespace
