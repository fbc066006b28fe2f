// The rules of the client's wire formats, as the service judges requests by them.
#include "sim/peers/telemetry_rules.h"

#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

namespace {

// Judges requests by the client's wire formats and returns the first broken rule with an excerpt
// of the request, or an empty breach when none is broken. check_text_request cuts a text request
// at '|' and hands its dots to check_text_dot; check_http_request and check_cloud_event share
// check_json_body. The order of the tests is part of the result: broadly length, then fields,
// token and dots, so a request broken in several ways is reported under the earliest. Nothing is
// kept between calls. Excerpts pass through escaped_excerpt, and those of text requests and raw
// HTTP bytes have the token masked first.
constexpr char kApiPrefix[] = "/api/v1.6/devices/";
// Four letters, a '-' and thirty letters or digits: 4 + 1 + 30 = 35, the form token_form_problem
// tests.
constexpr size_t kTokenLength = 35;

// Keeps empty parts, so the result has one part more than there are separators: "a||b" gives "a",
// "" and "b", and an empty text gives one empty part. Callers count fields by this and read the
// first part unchecked.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

bool ends_with(const std::string& s, const std::string& tail) {
  // The size test comes first: without it the subtraction would wrap for a tail longer than the
  // text.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

RuleBreach breach(const char* rule, std::string message) {
  return RuleBreach{rule, std::move(message)};
}

// The text request with its token field masked, so that no finding shows the account token.
std::string text_excerpt(const std::string& bytes) {
  std::vector<std::string> fields = split(bytes, '|');
  // With fewer than three fields there is no token field to mask, and fields[2] would be out of
  // range.
  if (fields.size() < 3) return escaped_excerpt(bytes);
  fields[2] = "<token>";
  std::string masked = fields[0];
  for (size_t i = 1; i < fields.size(); ++i) masked += "|" + fields[i];
  return escaped_excerpt(masked);
}

// The HTTP bytes with the value of an X-Auth-Token header masked.
std::string http_excerpt(const std::string& bytes) {
  std::string lower = bytes;
  // Header names match in either case; the copy changes letters one for one, so an offset found in
  // it also holds in the original bytes.
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const std::string header = "x-auth-token:";
  const size_t at = lower.find(header);
  if (at == std::string::npos) return escaped_excerpt(bytes);
  const size_t value = at + header.size();
  size_t end = bytes.find_first_of("\r\n", value);
  if (end == std::string::npos) end = bytes.size();
  return escaped_excerpt(bytes.substr(0, value) + " <token>" + bytes.substr(end));
}

// One text dot: "label:value[$context][@milliseconds]".
RuleBreach check_text_dot(const std::string& dot) {
  const size_t colon = dot.find(':');
  if (colon == 0) return breach("dot", "dot without a label: " + escaped_excerpt(dot));
  if (colon == std::string::npos || colon + 1 == dot.size()) {
    return breach("dot", "dot without a value: " + escaped_excerpt(dot));
  }
  std::string value = dot.substr(colon + 1);
  // The time is stripped before the context because it stands last: "t:21.5$a=1@1700" leaves
  // "21.5$a=1", then "21.5". An '@' followed by anything but digits is not taken for a time;
  // inside a context it goes away with the context.
  const size_t at = value.rfind('@');
  if (at != std::string::npos && at + 1 < value.size()) {
    bool digits = true;
    for (size_t i = at + 1; i < value.size(); ++i) digits = digits && is_digit(value[i]);
    if (digits) value.erase(at);
  }
  const size_t dollar = value.find('$');
  if (dollar != std::string::npos) value.erase(dollar);
  double number = 0.0;
  // Still possible after the colon test above, as in "t:$a=1", where the context was all there
  // was.
  if (value.empty()) return breach("dot", "dot without a value: " + escaped_excerpt(dot));
  if (!parse_value_text(value, &number)) {
    return breach("dot", "dot with an unreadable value: " + escaped_excerpt(dot));
  }
  return {};
}

// A JSON body of dots, the HTTP API's and a cloud event's.
RuleBreach check_json_body(const std::string& body) {
  if (body.size() > kMaxPayloadBytes) {
    return breach("length", "over-long body: " + std::to_string(body.size()) + " bytes, at most " +
                                std::to_string(kMaxPayloadBytes) + ": " + escaped_excerpt(body));
  }
  if (body == "{") return {};  // the client's send with no dots
  // Before parsing, as the server reads it: a member shown below is written out recursively.
  if (!json_nesting_within(body, kMaxJsonDepth)) {
    return breach("fields", "body nested deeper than " + std::to_string(kMaxJsonDepth) + ": " +
                                escaped_excerpt(body));
  }
  // With exceptions off, a syntax error comes back as a discarded value, refused below together
  // with arrays and bare scalars.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return breach("fields", "body is not a JSON object: " + escaped_excerpt(body));
  }
  for (const auto& [label, item] : doc.items()) {
    const std::string shown = escaped_excerpt(label) + ": " + escaped_excerpt(item.dump());
    if (!item.is_object() || !item.contains("value") || !item["value"].is_number()) {
      return breach("dot", "dot without a numeric \"value\": " + shown);
    }
    // Negative numbers and fractions break the rule too: -1 is held as signed and 1.5 as floating
    // point, so neither counts as unsigned.
    if (item.contains("timestamp") && !item["timestamp"].is_number_unsigned()) {
      return breach("dot", "dot with a timestamp that is not a whole number: " + shown);
    }
    if (item.contains("context") && !item["context"].is_object()) {
      return breach("dot", "dot with a context that is not an object: " + shown);
    }
  }
  return {};
}

}  // namespace

namespace {

// `bytes` for a log line, at most `limit` of them; in a word a space is escaped as well, in a
// text '>' instead, so that neither can hold a second " -> ".
std::string for_log(const std::string& bytes, size_t limit, bool word) {
  std::string out;
  // The limit counts input bytes, so the output may be longer: an escaped byte takes up to four
  // characters.
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    // Unsigned, since a byte from 0x80 up in a signed char would be negative and print as more
    // than two hex digits.
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f && c != static_cast<unsigned char>(word ? ' ' : '>')) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      (void)std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

}  // namespace

std::string log_word(const std::string& bytes, size_t limit) {
  return for_log(bytes, limit, true);
}

std::string log_text(const std::string& bytes, size_t limit) {
  return for_log(bytes, limit, false);
}

std::string escaped_excerpt(const std::string& bytes, size_t limit) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        }
    }
  }
  out += "\"";
  if (bytes.size() > limit) out += "...";
  return out;
}

// An empty result means the form is right. Otherwise the text gives a length or a position counted
// from 1 and not the token itself, so that it can go into a finding. The length is tested first,
// which makes the indexing below valid.
std::string token_form_problem(const std::string& token) {
  if (token.size() != kTokenLength) {
    return std::to_string(token.size()) + " characters, want " + std::to_string(kTokenLength);
  }
  for (size_t i = 0; i < 4; ++i) {
    if (!is_letter(token[i])) return "character " + std::to_string(i + 1) + " is not a letter";
  }
  if (token[4] != '-') return "character 5 is not '-'";
  for (size_t i = 5; i < kTokenLength; ++i) {
    if (!is_letter(token[i]) && !is_digit(token[i])) {
      return "character " + std::to_string(i + 1) + " is not a letter or digit";
    }
  }
  return "";
}

// Reports the first broken rule in the order length, field count, end mark, method, label, token,
// dots; the first field is not judged. `datagram` narrows the rules: a datagram must be a POST,
// and the payload limit holds for it whatever its method.
RuleBreach check_text_request(const std::string& bytes, bool datagram) {
  const std::vector<std::string> fields = split(bytes, '|');
  const std::string method = fields.size() > 1 ? fields[1] : "";
  if ((datagram || method == "POST") && bytes.size() > kMaxPayloadBytes) {
    return breach("length", "over-long payload: " + std::to_string(bytes.size()) +
                                " bytes, at most " + std::to_string(kMaxPayloadBytes) + ": " +
                                text_excerpt(bytes));
  }
  // The client's send with no dots stops after "=>", before "|end".
  const bool empty_send = fields.size() == 4 && method == "POST" && ends_with(fields[3], "=>");
  if (!empty_send && fields.size() != 5) {
    return breach("fields", "wrong field count: " + std::to_string(fields.size()) +
                                " fields, want 5: " + text_excerpt(bytes));
  }
  // Past the count test there are five fields, or four with empty_send set; the short circuit
  // keeps fields[4] from being read in the second case.
  if (!empty_send && fields[4] != "end") {
    return breach("fields", "last field is not \"end\": " + text_excerpt(bytes));
  }
  if (method != "POST" && (datagram || method != "LV")) {
    return breach("fields", std::string(datagram ? "a datagram must be a POST, not " : "method ") +
                                escaped_excerpt(method) + ": " + text_excerpt(bytes));
  }
  const std::string& body = fields[3];
  const size_t arrow = method == "POST" ? body.find("=>") : std::string::npos;
  if (method == "POST") {
    const size_t colon = body.find(':');
    // The first ':' must come before "=>". In "dev=>t:5" the arrow is at 3 and the colon at 6, so
    // the colon belongs to a dot and the name is missing.
    if (arrow == std::string::npos || colon == 0 || colon == std::string::npos || colon > arrow) {
      return breach("fields", "no \"LABEL:NAME=>\" before the dots: " + text_excerpt(bytes));
    }
  } else {
    const size_t colon = body.find(':');
    bool variable = false;
    if (colon != std::string::npos) {
      // One non-empty name is enough: "dev:a," passes, "dev:," does not.
      for (const std::string& v : split(body.substr(colon + 1), ','))
        variable = variable || !v.empty();
    }
    if (colon == 0 || !variable) {
      return breach("fields",
                    "not \"LABEL:VARS\" with a label and a variable: " + text_excerpt(bytes));
    }
  }
  const std::string problem = token_form_problem(fields[2]);
  if (!problem.empty()) {
    return breach("token", "token of the wrong form (" + problem + "): " + text_excerpt(bytes));
  }
  // Nothing after "=>" means a send without dots; splitting it would yield one empty part,
  // reported as a dot without a value.
  if (method == "POST" && arrow + 2 < body.size()) {
    for (const std::string& dot : split(body.substr(arrow + 2), ',')) {
      RuleBreach b = check_text_dot(dot);
      if (b.broken()) return b;
    }
  }
  return {};
}

// The body is judged early, but its breach is returned by rank: length before everything, then the
// request's method and path, the body's structure, the token, and last the dots. For a GET the
// body is not looked at.
RuleBreach check_http_request(const HttpRequest& request) {
  const std::string line = request.method + " " + request.path + " " + request.version;
  const std::string prefix = kApiPrefix;
  const bool api = request.path.rfind(prefix, 0) == 0;
  // A path outside the API is split as an empty text, giving one empty part.
  const std::vector<std::string> parts =
      split(api ? request.path.substr(prefix.size()) : std::string(), '/');
  const bool post = api && request.method == "POST" && parts.size() == 1 && !parts[0].empty();
  const bool get = api && request.method == "GET" && parts.size() == 3 && !parts[0].empty() &&
                   !parts[1].empty() && parts[2] == "lv";
  const RuleBreach body = post ? check_json_body(request.body) : RuleBreach{};
  if (body.rule == "length") return body;
  if (!post && !get) {
    return breach("fields", "not a request of the API: " + escaped_excerpt(line));
  }
  if (body.rule == "fields") return body;
  const auto token = request.headers.find("x-auth-token");
  if (token == request.headers.end()) {
    return breach("token", "no X-Auth-Token header: " + escaped_excerpt(line));
  }
  const std::string problem = token_form_problem(token->second);
  if (!problem.empty()) {
    return breach("token",
                  "X-Auth-Token of the wrong form (" + problem + "): " + escaped_excerpt(line));
  }
  return body;
}

RuleBreach check_unreadable_http(const std::string& bytes) {
  return breach("fields", "unreadable HTTP request: " + http_excerpt(bytes));
}

// `head` is the part of the request that was read, so the message names the limit passed and not a
// full length.
RuleBreach check_oversized_text(const std::string& head) {
  return breach("length", "text request over the server's limit of " +
                              std::to_string(kMaxTextRequestBytes) + " bytes, at most " +
                              std::to_string(kMaxPayloadBytes) + ": " + text_excerpt(head));
}

// Judged from the request's head alone: the size is the Content-Length header's text, cut to 24
// characters, or "?" when there is none.
RuleBreach check_oversized_http(const HttpRequest& request) {
  const auto length = request.headers.find("content-length");
  return breach(
      "length",
      "body of " +
          (length == request.headers.end() ? std::string("?") : length->second).substr(0, 24) +
          " bytes (Content-Length), at most " + std::to_string(kMaxPayloadBytes) + ": " +
          escaped_excerpt(request.method + " " + request.path + " " + request.version));
}

// A missing name ranks after an over-long body but before the body's other breaches.
RuleBreach check_cloud_event(const std::string& name, const std::string& data) {
  RuleBreach body = check_json_body(data);
  if (body.rule == "length") return body;
  if (name.empty()) return breach("fields", "event without a name: " + escaped_excerpt(data));
  return body;
}

}  // namespace sim
