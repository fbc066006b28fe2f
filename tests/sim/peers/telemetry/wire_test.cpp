// The server's reading of the Telemetry wire formats: text requests, the JSON body, HTTP
// requests, and the bytes of its HTTP responses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "sim/peers/telemetry_wire.h"

namespace {

using sim::HttpParse;
using sim::HttpRequest;
using sim::TextRequest;
using sim::WireDot;

// The parser returns the reason for a refusal, and empty text means the request was read. A dot is
// variable:value, then an optional $context and an optional @timestamp in that order; the three
// dots here carry neither, both, and the timestamp alone.
TEST(TelemetryWireText, ReadsAPostWithEveryKindOfDot) {
  TextRequest req;
  ASSERT_EQ(sim::parse_text_request("TelemetryDevice/3.2|POST|TOK|dev-1:name=>Level_cm:12.5,"
                                    "Rssi:-71$site=lake@1700000000042,SigS:1e+06@1700000000000|end",
                                    &req),
            "");
  EXPECT_EQ(req.user_agent, "TelemetryDevice/3.2");
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.token, "TOK");
  EXPECT_EQ(req.device_label, "dev-1");
  EXPECT_EQ(req.device_name, "name");
  // Stops the test on a wrong count, since the lines below index the vector without a check.
  ASSERT_EQ(req.dots.size(), 3u);
  EXPECT_EQ(req.dots[0].variable, "Level_cm");
  // Exact comparison of doubles works here because 12.5, -71 and 1e6 all have exact binary forms.
  EXPECT_EQ(req.dots[0].value, 12.5);
  EXPECT_FALSE(req.dots[0].has_timestamp);
  EXPECT_EQ(req.dots[0].context, "");
  EXPECT_EQ(req.dots[1].value, -71.0);
  EXPECT_EQ(req.dots[1].context, "site=lake");
  EXPECT_EQ(req.dots[1].timestamp_ms, 1700000000042u);
  EXPECT_EQ(req.dots[2].value, 1e6);
  // The sent spelling is kept beside the number, so 1e+06 stays as written while value holds
  // 1000000.
  EXPECT_EQ(req.dots[2].value_text, "1e+06");
  EXPECT_EQ(req.dots[2].timestamp_ms, 1700000000000u);
}

TEST(TelemetryWireText, ReadsLastValueRequests) {
  TextRequest req;
  // An empty name between commas is skipped, so "a,,b" gives two variables. A POST is stricter: an
  // empty dot after a comma is refused as malformed.
  ASSERT_EQ(sim::parse_text_request("UA|LV|TOK|dev:a,,b|end", &req), "");
  EXPECT_EQ(req.method, "LV");
  EXPECT_EQ(req.device_label, "dev");
  EXPECT_EQ(req.variables, (std::vector<std::string>{"a", "b"}));
}

TEST(TelemetryWireText, NamesWhatIsWrongWithABadRequest) {
  // An empty reason marks a request that must be accepted.
  struct Case {
    const char* request;
    const char* reason;
  };
  // Near pairs fix the borders. The closing |end may be missing only when no dots follow "=>":
  // "dev:dev=>" is read, "dev:dev=>x:1" is not. The name after the label may be left out, but the
  // label may not. A dot with a colon and no usable number is a bad value; one without the colon
  // is a malformed dot.
  const Case cases[] = {
      {"UA|POST|TOK|dev:dev=>|end", ""},
      {"UA|POST|TOK|dev:dev=>", ""},  // a send with no dots
      {"UA|POST|TOK|dev=>x:1|end", ""},
      {"UA|POST|TOK|dev:dev=>x:abc|end", "bad value"},
      {"UA|POST|TOK|dev:dev=>x:|end", "bad value"},
      {"UA|POST|TOK|dev:dev=>x|end", "malformed dot"},
      {"UA|POST|TOK|dev:dev=>x:1,|end", "malformed dot"},
      {"UA|POST|TOK|:dev=>x:1|end", "no device label"},
      {"UA|POST|TOK|dev:dev x:1|end", "malformed request"},
      {"UA|POST|TOK|dev:dev=>x:1", "malformed request"},
      {"UA|LV|TOK|dev:|end", "no variables"},
      {"UA|LV|TOK|dev|end", "malformed request"},
      {"UA|GET|TOK|dev:x|end", "unknown method"},
      {"garbage", "malformed request"},
      {"", "malformed request"},
  };
  for (const Case& c : cases) {
    // A fresh request for each case keeps fields read from one row out of the next.
    TextRequest req;
    EXPECT_EQ(sim::parse_text_request(c.request, &req), c.reason) << c.request;
  }
}

TEST(TelemetryWireJson, ReadsTheClientsBody) {
  std::vector<WireDot> dots;
  ASSERT_EQ(sim::parse_json_body(R"({"Level_cm":{"value":12.5,"timestamp":1700000000042,)"
                                 R"("context": {"site":"lake"}},"Rssi":{"value":-71}})",
                                 &dots),
            "");
  ASSERT_EQ(dots.size(), 2u);
  // Objects come back in key order.
  EXPECT_EQ(dots[0].variable, "Level_cm");
  EXPECT_EQ(dots[0].value, 12.5);
  EXPECT_EQ(dots[0].timestamp_ms, 1700000000042u);
  // The context is the inside of the JSON object with its outer braces removed, not the site=lake
  // form of the text protocol.
  EXPECT_EQ(dots[0].context, R"("site":"lake")");
  EXPECT_EQ(dots[1].variable, "Rssi");
  EXPECT_FALSE(dots[1].has_timestamp);

  // In order: a body cut short, nan (not a JSON literal), an array at the top level, a variable
  // without "value", and a context that is not an object.
  const char* bad[] = {"{", "{\"x\":{\"value\":nan}}", "[1]", R"({"x":{"v":1}})",
                       R"({"x":{"value":1,"context":"c"}})"};
  for (const char* body : bad) EXPECT_NE(sim::parse_json_body(body, &dots), "") << body;
  // An empty object is valid and gives no dots. The vector held two dots from the first parse, so
  // this also shows that the parser clears what the caller passes in rather than appending to it.
  EXPECT_EQ(sim::parse_json_body("{}", &dots), "");
  EXPECT_TRUE(dots.empty());
}

TEST(TelemetryWireHttp, ReadsARequestInPiecesAndLeavesTrailingBytes) {
  const std::string request =
      "POST /api/v1.6/devices/dev HTTP/1.1\r\nHost: h\r\nX-Auth-Token: T\r\n"
      "Content-Length: 2\r\n\r\n{}\r\n";
  HttpRequest req;
  // The last two bytes are the CRLF after the body, so size() - 2 is the length of the whole
  // request. The longest prefix tried lacks only the closing brace, and the shortest is empty,
  // which counts as incomplete and not as bad.
  for (size_t cut = 0; cut < request.size() - 2; ++cut) {
    EXPECT_EQ(sim::parse_http_request(request.substr(0, cut), &req), HttpParse::kIncomplete) << cut;
  }
  ASSERT_EQ(sim::parse_http_request(request, &req), HttpParse::kComplete);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/v1.6/devices/dev");
  // Header names are stored in lower case, so lookups must use that form; the space after the
  // colon is not part of the value.
  EXPECT_EQ(req.headers.at("x-auth-token"), "T");
  EXPECT_EQ(req.body, "{}");
  // The blank line ends the head, so more bytes could not repair it and the answer is bad, not
  // incomplete.
  EXPECT_EQ(sim::parse_http_request("NONSENSE\r\n\r\n", &req), HttpParse::kBad);
  EXPECT_EQ(sim::parse_http_request("GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", &req),
            HttpParse::kBad);
}

// The readers' limits: what is refused, and what at the limit is still read. A body nested
// deeper than the limit never reaches the parser, however deep: no stack is spent on it.
TEST(TelemetryWireJson, RefusesBodiesTooLargeOrTooDeepAndReadsThoseAtTheLimit) {
  // With depth 2 and brackets this builds {"x":{"value":1,"context":[[1]]}}, four levels in all;
  // hence the limit minus 2 in the cases below.
  auto nested = [](size_t depth, const std::string& open, const std::string& close) {
    std::string out = R"({"x":{"value":1,"context":)";
    for (size_t i = 0; i < depth; ++i) out += open;
    out += "1";
    for (size_t i = 0; i < depth; ++i) out += close;
    return out + "}}";
  };
  // A body of `size` bytes: a context of one long text.
  auto sized = [](size_t size) {
    // Head and tail take 32 and 4 bytes, so size - 36 letters fill the body to exactly size bytes.
    // A size below 36 would wrap the unsigned subtraction.
    const std::string head = R"({"x":{"value":1,"context":{"t":")";
    const std::string tail = R"("}}})";
    return head + std::string(size - head.size() - tail.size(), 't') + tail;
  };
  struct Case {
    const char* name;
    std::string body;
    const char* reason;
  };
  // Size is judged before depth. The 30,000 arrays take about 60 KB and fail on depth, while the
  // 100,000 objects need six bytes a level, about 600 KB, and fail on size. In the string case an
  // escaped backslash comes before an escaped quote; misreading either would end the string early
  // and count the braces after it.
  const Case cases[] = {
      // Two levels of the body's own, then the context's.
      {"objects at the limit", nested(sim::kMaxJsonDepth - 2, R"({"a":)", "}"), ""},
      {"objects one past the limit", nested(sim::kMaxJsonDepth - 1, R"({"a":)", "}"),
       "body nested too deep"},
      {"arrays one past the limit", nested(sim::kMaxJsonDepth - 1, "[", "]"),
       "body nested too deep"},
      {"arrays 30,000 deep within the size limit", nested(30000, "[", "]"), "body nested too deep"},
      {"objects 100,000 deep", nested(100000, R"({"a":)", "}"), "body too large"},
      {"brackets in strings do not count",
       R"({"x":{"value":1,"context":{"t":"[[[[[[[[[[[[[[[[[[[[\\\"{{{{{{{{{{{{{{{{{{{{"}}})", ""},
      {"body at the size limit", sized(sim::kMaxHttpBodyBytes), ""},
      {"body one past the size limit", sized(sim::kMaxHttpBodyBytes + 1), "body too large"},
  };
  for (const Case& c : cases) {
    std::vector<WireDot> dots;
    EXPECT_EQ(sim::parse_json_body(c.body, &dots), c.reason) << c.name;
    // An accepted body yields its single variable x, and a refused one leaves no dots behind.
    EXPECT_EQ(dots.size(), c.reason[0] == '\0' ? 1u : 0u) << c.name;
  }
}

TEST(TelemetryWireHttp, RefusesALargeBodyFromItsHeaderAndALongHead) {
  // Left open on purpose: each case adds its last header and, where wanted, the blank line.
  const std::string head = "POST /api/v1.6/devices/dev HTTP/1.1\r\nX-Auth-Token: T\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    HttpParse state;
  };
  // "X-Pad: " is 7 bytes, so subtracting 7 fills the head to exactly the limit and subtracting 6
  // goes one byte over. Lengths are judged by value, not by digit count: twenty nines exceed 64
  // bits and must not wrap to a small number, while a long run of zeros before 2 still means a
  // two-byte body.
  const Case cases[] = {
      {"body at the limit, not yet come",
       head + "Content-Length: " + std::to_string(sim::kMaxHttpBodyBytes) + "\r\n\r\n{",
       HttpParse::kIncomplete},
      {"body one past the limit, refused before it comes",
       head + "Content-Length: " + std::to_string(sim::kMaxHttpBodyBytes + 1) + "\r\n\r\n",
       HttpParse::kTooLarge},
      {"nine digits", head + "Content-Length: 999999999\r\n\r\n", HttpParse::kTooLarge},
      {"twenty digits", head + "Content-Length: 99999999999999999999\r\n\r\n",
       HttpParse::kTooLarge},
      {"leading zeros", head + "Content-Length: 0000000000000000000002\r\n\r\n{}",
       HttpParse::kComplete},
      {"not a number", head + "Content-Length: 12x\r\n\r\n", HttpParse::kBad},
      {"head at the limit, not yet ended",
       head + "X-Pad: " + std::string(sim::kMaxHttpHeadBytes - head.size() - 7, 'a'),
       HttpParse::kIncomplete},
      {"head one past the limit without its end",
       head + "X-Pad: " + std::string(sim::kMaxHttpHeadBytes - head.size() - 6, 'a'),
       HttpParse::kBad},
      {"head past the limit with its end",
       head + "X-Pad: " + std::string(sim::kMaxHttpHeadBytes, 'a') + "\r\n\r\n", HttpParse::kBad},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    EXPECT_EQ(sim::parse_http_request(c.bytes, &req), c.state) << c.name;
    if (c.state == HttpParse::kTooLarge) {
      // The head is read, for the answer and the log; no body.
      EXPECT_EQ(req.path, "/api/v1.6/devices/dev") << c.name;
      EXPECT_EQ(req.body, "") << c.name;
    }
  }
}

TEST(TelemetryWireJson, DetailsAreJsonWhateverTheirText) {
  // Quotes, backslashes and control characters must be escaped inside a JSON string, and the last
  // text holds bytes that JSON cannot carry at all.
  const std::string texts[] = {"plain",     "a \"quote\"", "back\\slash",
                               "line\nend", "\x01\x1b[2J", "not UTF-8: \xff\xfe"};
  for (const std::string& text : texts) {
    // With exceptions off, a failed parse gives a discarded value, so the check below fails and
    // prints the text instead of throwing.
    const nlohmann::json body = nlohmann::json::parse(sim::json_detail(text), nullptr, false);
    ASSERT_TRUE(body.is_object()) << sim::json_detail(text);
    EXPECT_EQ(body.size(), 1u);
    // Bytes that are not UTF-8 cannot come back unchanged, so for that text only valid JSON with
    // one key is required.
    if (text.find('\xff') == std::string::npos) {
      EXPECT_EQ(body.at("detail"), text);
    }
  }
}

TEST(TelemetryWireHttp, ResponsesHaveTheShapeTheClientReads) {
  sim::HttpResponse lv;
  lv.body = "21.5";
  lv.chunked = true;
  // The chunk size is the body length in hexadecimal, 4 for "21.5", and a zero-size chunk ends the
  // body. The plain response below gives Content-Length instead.
  EXPECT_EQ(sim::http_response_bytes(lv),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
            "Connection: close\r\n\r\n4\r\n21.5\r\n0\r\n\r\n");
  sim::HttpResponse denied;
  denied.status = 401;
  denied.reason = "Unauthorized";
  denied.body = "{}";
  EXPECT_EQ(sim::http_response_bytes(denied),
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}");
}

TEST(TelemetryWireValue, FormatsAndReadsValues) {
  EXPECT_EQ(sim::format_value(21.5), "21.5");
  EXPECT_EQ(sim::format_value(123.456), "123.456");
  // The float nearest to 123.456 is about 123.4560013, and widening it to double keeps that error,
  // so it shows in the text.
  EXPECT_EQ(sim::format_value(static_cast<float>(123.456)), "123.456001");
  // Large values are written in full, without an exponent; a stream's default six digits would
  // give -3.40282e+08.
  EXPECT_EQ(sim::format_value(-340282336.0), "-340282336");
  double v = 0;
  // Text values may be nan or infinite, unlike those in a JSON body. The whole text must be the
  // number: strtod alone would skip the leading space and stop quietly at the x.
  EXPECT_TRUE(sim::parse_value_text("nan", &v));
  EXPECT_TRUE(sim::parse_value_text("-inf", &v));
  EXPECT_FALSE(sim::parse_value_text(" 1", &v));
  EXPECT_FALSE(sim::parse_value_text("1x", &v));
}

}  // namespace
