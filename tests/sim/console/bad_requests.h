// Requests every dashboard server refuses, whatever stands behind it (a live run or a Dash
// server): malformed or incomplete bodies, pins that are not inputs, values out of range,
// oversized bodies. Each is refused with its status and changes nothing.
#pragma once

#include <string>
#include <vector>

#include "sim/console/requests.h"

namespace sim::console::test {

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

}  // namespace sim::console::test
