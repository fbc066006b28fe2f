// Requests every dashboard server refuses, whatever stands behind it (a live run or a Dash
// server): malformed or incomplete bodies, pins that are not inputs, values out of range,
// oversized bodies. Each is refused with its status and changes nothing.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/dashboard/requests.h"

namespace sim::dashboard::test {

struct BadRequest {
  const char* what;
  const char* path;
  std::string body;
  int status;
};

inline std::vector<BadRequest> bad_dashboard_requests() {
  return {
      {"malformed JSON", "/pin", "{\"pin\": 1, \"value\": ", 400},
      {"not an object", "/pin", "[1, 250]", 400},
      {"missing value", "/pin", R"({"pin": 1})", 400},
      {"extra member", "/pin", R"({"pin": 1, "value": 250, "hold": true})", 400},
      {"pin as text", "/pin", R"({"pin": "1", "value": 250})", 400},
      {"unknown pin", "/pin", R"({"pin": 7, "value": 1})", 404},
      {"output pin", "/pin", R"({"pin": 12, "value": 250})", 404},
      {"pin past 32 bits", "/pin", R"({"pin": 4294967297, "value": 250})", 404},
      {"non-numeric value", "/pin", R"({"pin": 1, "value": "abc"})", 422},
      {"numeric text", "/pin", R"({"pin": 1, "value": "250"})", 422},
      {"fraction", "/pin", R"({"pin": 1, "value": 12.7})", 422},
      {"negative volume", "/pin", R"({"pin": 1, "value": -5})", 422},
      {"volume past float precision", "/pin", R"({"pin": 1, "value": 16777217})", 422},
      {"interval of zero", "/pin", R"({"pin": 3, "value": 0})", 422},
      {"interval past 32-bit ms", "/pin", R"({"pin": 3, "value": 35792})", 422},
      {"huge value", "/pin", R"({"pin": 4, "value": 18446744073709551615})", 422},
      {"sample now of 2", "/pin", R"({"pin": 9, "value": 2})", 422},
      {"null value", "/pin", R"({"pin": 5, "value": null})", 422},
      {"oversized body", "/pin", std::string(kMaxBodyBytes + 1, ' '), 413},
      {"sample now with a body", "/sample", "{}", 400},
      {"unknown request", "/reset", "{}", 404},
  };
}

// Requests that another web page could make through a visitor's browser, or through a name
// rebound to this machine, each with a body the dashboard would otherwise take (V4 = 777 dries
// the intake of most scenarios). "{port}" in a header stands for the server's port.
struct ForeignRequest {
  const char* what;
  const char* method;  // "GET" or "POST"
  const char* path;
  std::vector<std::pair<std::string, std::string>> headers;
  const char* content_type;  // of a POST
  int status;
};

// The headers of a case, for a server on `port`.
inline std::vector<std::pair<std::string, std::string>> headers_for(const ForeignRequest& r,
                                                                    int port) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto [name, value] : r.headers) {
    const size_t at = value.find("{port}");
    if (at != std::string::npos) value.replace(at, 6, std::to_string(port));
    out.emplace_back(name, value);
  }
  return out;
}

// The body a case carries: a write the dashboard would otherwise take.
inline std::string body_for(const ForeignRequest& r) {
  return std::string(r.path) == "/pin" ? R"({"pin": 4, "value": 777})" : "";
}

inline std::vector<ForeignRequest> foreign_requests() {
  const char* v4 = "application/json";
  return {
      {"state read through a rebound name",
       "GET",
       "/state",
       {{"Host", "rebind.example:{port}"}},
       "",
       403},
      {"page read through a rebound name", "GET", "/", {{"Host", "rebind.example"}}, "", 403},
      {"another port on this machine", "GET", "/state", {{"Host", "127.0.0.1:1"}}, "", 403},
      {"write through a rebound name",
       "POST",
       "/pin",
       {{"Host", "rebind.example:{port}"}},
       v4,
       403},
      {"write from a page on another port",
       "POST",
       "/pin",
       {{"Origin", "http://127.0.0.1:1"}},
       v4,
       403},
      {"write from another site", "POST", "/pin", {{"Origin", "http://evil.example"}}, v4, 403},
      {"write from an opaque origin", "POST", "/pin", {{"Origin", "null"}}, v4, 403},
      {"write the browser calls cross-site",
       "POST",
       "/pin",
       {{"Sec-Fetch-Site", "cross-site"}},
       v4,
       403},
      {"write as a form's text, which needs no preflight", "POST", "/pin", {}, "text/plain", 415},
      {"write as a form", "POST", "/pin", {}, "application/x-www-form-urlencoded", 415},
      {"sample now as text", "POST", "/sample", {}, "text/plain", 415},
  };
}

}  // namespace sim::dashboard::test
