// The client's wire formats as rules that every request must keep. The service judges each
// request it receives by them and records a finding for the first rule a request breaks, so a
// client that strays from the formats is caught even where the server still makes sense of the
// request. Four rules, checked in this order:
//
//   length  a payload longer than the client's payload block allows (699 bytes of text, the
//           block holding 700 with the NUL): a text POST, a datagram, an HTTP body, the data of
//           a cloud event. A last-value request is not a payload and has no bound. A request
//           that the server refuses for its size (text over kMaxTextRequestBytes, an HTTP
//           Content-Length over kMaxHttpBodyBytes) breaks it whatever its kind.
//   fields  the request is not of the formats' shape: a text request other than
//           "UA|POST|TOKEN|LABEL:NAME=>DOTS|end" or "UA|LV|TOKEN|LABEL:VARS|end" (five fields
//           split on '|'; a send with no dots stops after "=>" and has four), a datagram other
//           than a text POST, an HTTP request other than POST /api/v1.6/devices/LABEL or
//           GET /api/v1.6/devices/LABEL/VAR/lv, a JSON body that is not a JSON object or is
//           nested deeper than kMaxJsonDepth, a cloud event without a name.
//   token   the account token is not of its form: 35 characters, four letters, '-', then 30
//           letters or digits (text field 3, the X-Auth-Token header of HTTP). A token of the
//           right form that is not the configured one is refused but is no finding.
//   dot     a text dot other than LABEL:VALUE[$CONTEXT][@MILLISECONDS] with a label and a
//           readable value; a JSON member that is not an object with a numeric "value" (with
//           an unsigned "timestamp" and an object "context" when present).
//
// The client's send with no dots ("...=>" without "|end", or the JSON body "{") keeps the
// formats: it is what the client writes for an empty buffer.
#pragma once

#include <cstddef>
#include <string>

#include "sim/peers/telemetry_wire.h"

namespace sim {

// Text bytes of the longest payload the client can send.
constexpr size_t kMaxPayloadBytes = 699;

// The first rule a request breaks: `rule` is "length", "fields", "token" or "dot", `message`
// says what was wrong and shows an escaped excerpt of the request with the token masked.
struct RuleBreach {
  std::string rule;  // empty: the request keeps every rule
  std::string message;
  bool broken() const { return !rule.empty(); }
};

// A text request over TCP, or the payload of a datagram (which may only be a POST).
RuleBreach check_text_request(const std::string& bytes, bool datagram);
// A request of the HTTP API that was read whole.
RuleBreach check_http_request(const HttpRequest& request);
// Bytes that cannot be read as an HTTP request at all.
RuleBreach check_unreadable_http(const std::string& bytes);
// A text request refused for its size: `head` holds its first bytes, more than
// kMaxTextRequestBytes of them.
RuleBreach check_oversized_text(const std::string& head);
// An HTTP request refused for the Content-Length of its body (`request` without the body).
RuleBreach check_oversized_http(const HttpRequest& request);
// A cloud event: the name is the device label, the data the JSON body.
RuleBreach check_cloud_event(const std::string& name, const std::string& data);

// What keeps `token` from the account token's form; empty when it has that form.
std::string token_form_problem(const std::string& token);

// `bytes` in double quotes, at most `limit` of them, with '\\', '"', CR, LF and tab escaped and
// every other byte outside printable ASCII as \xNN; "..." follows the quotes when cut.
std::string escaped_excerpt(const std::string& bytes, size_t limit = 72);

// `bytes` as one word of a log line: at most `limit` of them, '\\' doubled and every byte that
// is not printable ASCII, a space among them, as \xNN; "..." follows when cut. A field written
// so cannot end its line, add a field or reach the terminal as a control code.
std::string log_word(const std::string& bytes, size_t limit = 80);
// The same for the answer, the last field of a log line: spaces stay, and '>' is written \x3e
// instead, so that the line holds one " -> " only.
std::string log_text(const std::string& bytes, size_t limit = 80);

}  // namespace sim
