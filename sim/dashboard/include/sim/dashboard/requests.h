// What the console's page may ask, read strictly: a request that is not exactly one of these is
// refused whole with a status and a sentence, and changes nothing.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "sim/scenario/console_actions.h"
#include "sim/scenario/speed.h"

namespace sim::dashboard {

// A refusal: an HTTP status (4xx) and what was wrong, for the page to show.
struct Refusal {
  int status = 400;
  std::string message;
};

// The operator's write of one dashboard pin, as the Dash server will send it to the device.
struct PinWrite {
  int pin = 0;
  std::string value;  // decimal text
};

// The dashboard's inputs: V1 volume (mL), V3 interval (min), V4 threshold (cm), V5 bottle (mL),
// V9 sample now; each takes a whole number within its range (pin_range()).
struct PinRange {
  int pin;
  long long min;
  long long max;
  const char* unit;
};
const PinRange* pin_range(int pin);

// Body {"pin": 1, "value": 250}. Malformed JSON or a missing member: 400; a pin the dashboard
// does not write: 404; a value that is not a whole number, or out of the pin's range: 422.
std::variant<PinWrite, Refusal> parse_pin_write(const std::string& body);
// Body {"speed": "600"}: "pause", "fastest" or a factor (sim::scenario::Speed::parse); else
// 400/422.
std::variant<scenario::Speed, Refusal> parse_speed(const std::string& body);

// Body {"action": "storm", "crest_cm": 30, "duration": "6h"}, {"action": "signal",
// "strength": 40, "quality": 20} (either or both, percent, -1 no value), or {"action": NAME} for
// intake_dry, intake_wet, dash_down, dash_up, telemetry_down, telemetry_up, names_down,
// names_up, restart. Malformed JSON, a member the action does not take or one missing: 400; an
// unknown action: 404; a value out of range: 422.
std::variant<scenario::ConsoleAction, Refusal> parse_action(const std::string& body);

// The largest body any request may have; a longer one is refused with 413.
constexpr size_t kMaxBodyBytes = 4096;

// Who a request comes from, as its headers tell (an absent header is empty).
struct RequestSource {
  std::string method;
  std::string host;          // Host
  std::string origin;        // Origin
  std::string fetch_site;    // Sec-Fetch-Site
  std::string content_type;  // Content-Type
};

// Whether a request may reach the console at all, before its token is looked at: no other web
// page may read or drive it. Every request names in Host an address the server serves (the bind
// address, or for a loopback or wildcard bind an IPv4 address or "localhost", with the served
// port), so a name that a foreign page rebinds to this machine reaches nothing (403). A request
// that changes anything (a POST) comes from the console's own page: any Origin it carries is
// this server's own, a browser's Sec-Fetch-Site says same-origin (403 otherwise), and its body
// is JSON as the page sends it (Content-Type application/json, else 415), which another page
// cannot send without the browser asking first, and this server never allows.
std::optional<Refusal> refuse_source(const RequestSource& r, const std::string& bind, int port);

}  // namespace sim::dashboard
