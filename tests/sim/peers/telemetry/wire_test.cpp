// The server's reading of the Telemetry wire formats: text requests, the JSON body, HTTP
// requests, and the bytes of its HTTP responses.
#include <gtest/gtest.h>

#include <string>

#include "sim/peers/telemetry_wire.h"

namespace {

using sim::HttpParse;
using sim::HttpRequest;
using sim::TextRequest;
using sim::WireDot;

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
  ASSERT_EQ(req.dots.size(), 3u);
  EXPECT_EQ(req.dots[0].variable, "Level_cm");
  EXPECT_EQ(req.dots[0].value, 12.5);
  EXPECT_FALSE(req.dots[0].has_timestamp);
  EXPECT_EQ(req.dots[0].context, "");
  EXPECT_EQ(req.dots[1].value, -71.0);
  EXPECT_EQ(req.dots[1].context, "site=lake");
  EXPECT_EQ(req.dots[1].timestamp_ms, 1700000000042u);
  EXPECT_EQ(req.dots[2].value, 1e6);
  EXPECT_EQ(req.dots[2].value_text, "1e+06");
  EXPECT_EQ(req.dots[2].timestamp_ms, 1700000000000u);
}

TEST(TelemetryWireText, ReadsLastValueRequests) {
  TextRequest req;
  ASSERT_EQ(sim::parse_text_request("UA|LV|TOK|dev:a,,b|end", &req), "");
  EXPECT_EQ(req.method, "LV");
  EXPECT_EQ(req.device_label, "dev");
  EXPECT_EQ(req.variables, (std::vector<std::string>{"a", "b"}));
}

TEST(TelemetryWireText, NamesWhatIsWrongWithABadRequest) {
  struct Case {
    const char* request;
    const char* reason;
  };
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
  EXPECT_EQ(dots[0].context, R"("site":"lake")");
  EXPECT_EQ(dots[1].variable, "Rssi");
  EXPECT_FALSE(dots[1].has_timestamp);

  const char* bad[] = {"{", "{\"x\":{\"value\":nan}}", "[1]", R"({"x":{"v":1}})",
                       R"({"x":{"value":1,"context":"c"}})"};
  for (const char* body : bad) EXPECT_NE(sim::parse_json_body(body, &dots), "") << body;
  EXPECT_EQ(sim::parse_json_body("{}", &dots), "");
  EXPECT_TRUE(dots.empty());
}

TEST(TelemetryWireHttp, ReadsARequestInPiecesAndLeavesTrailingBytes) {
  const std::string request =
      "POST /api/v1.6/devices/dev HTTP/1.1\r\nHost: h\r\nX-Auth-Token: T\r\n"
      "Content-Length: 2\r\n\r\n{}\r\n";
  HttpRequest req;
  for (size_t cut = 0; cut < request.size() - 2; ++cut) {
    EXPECT_EQ(sim::parse_http_request(request.substr(0, cut), &req), HttpParse::kIncomplete) << cut;
  }
  ASSERT_EQ(sim::parse_http_request(request, &req), HttpParse::kComplete);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/v1.6/devices/dev");
  EXPECT_EQ(req.headers.at("x-auth-token"), "T");
  EXPECT_EQ(req.body, "{}");
  EXPECT_EQ(sim::parse_http_request("NONSENSE\r\n\r\n", &req), HttpParse::kBad);
  EXPECT_EQ(sim::parse_http_request("GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", &req),
            HttpParse::kBad);
}

TEST(TelemetryWireHttp, ResponsesHaveTheShapeTheClientReads) {
  sim::HttpResponse lv;
  lv.body = "21.5";
  lv.chunked = true;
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
  EXPECT_EQ(sim::format_value(static_cast<float>(123.456)), "123.456001");
  EXPECT_EQ(sim::format_value(-340282336.0), "-340282336");
  double v = 0;
  EXPECT_TRUE(sim::parse_value_text("nan", &v));
  EXPECT_TRUE(sim::parse_value_text("-inf", &v));
  EXPECT_FALSE(sim::parse_value_text(" 1", &v));
  EXPECT_FALSE(sim::parse_value_text("1x", &v));
}

}  // namespace
