// The Telemetry service's wire formats, server side.
#include "sim/peers/telemetry_wire.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace sim {

namespace {

// Turns received bytes into requests, and answers into bytes, for two protocols: a text form with
// fields split by '|', and HTTP/1.1 with JSON bodies. Both forms deliver their readings as WireDot
// entries, and both turn text into numbers or back through the same value helpers. The text and
// JSON parsers report through their return value, "" for success and otherwise the reason, while
// the HTTP parser returns a state that can also ask for more bytes. Nothing is remembered between
// calls, so a longer buffer is parsed again from its first byte. Size, count and depth limits are
// checked ahead of the work they bound.
constexpr char kEnd[] = "|end";

// Returns one more part than there are separators and keeps empty ones: "a,,b" gives "a", "", "b",
// and an empty text gives one empty part. The result is thus never empty, which lets
// parse_http_request take lines[0] unchecked.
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

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast matters: isdigit is undefined for a negative char, which a byte above 127 can be.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "label:value[$context][@timestamp]"
std::string parse_text_dot(const std::string& text, WireDot* dot) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return "malformed dot";
  dot->variable = text.substr(0, colon);
  std::string rest = text.substr(colon + 1);
  const size_t at = rest.rfind('@');
  // Only a last '@' followed by nothing but digits marks a timestamp; any other '@' stays in the
  // text, so a context may contain one.
  if (at != std::string::npos && all_digits(rest.substr(at + 1))) {
    dot->has_timestamp = true;
    dot->timestamp_ms = std::strtoull(rest.c_str() + at + 1, nullptr, 10);
    rest.erase(at);
  }
  const size_t dollar = rest.find('$');
  if (dollar != std::string::npos) {
    dot->context = rest.substr(dollar + 1);
    rest.erase(dollar);
  }
  dot->value_text = rest;
  if (!parse_value_text(rest, &dot->value)) return "bad value";
  return "";
}

// The dots of a POST, "" for none; the reason when one cannot be read.
std::string parse_text_dots(const std::string& dots, std::vector<WireDot>* out) {
  if (dots.empty()) return "";
  // Counted before they are split: a request of too many costs no more than its bytes.
  if (static_cast<size_t>(std::count(dots.begin(), dots.end(), ',')) >= kMaxDots) {
    return "too many dots";
  }
  for (const std::string& item : split(dots, ',')) {
    WireDot dot;
    std::string reason = parse_text_dot(item, &dot);
    // Dots read before the bad one stay in `out`, so its content counts only when "" is returned.
    // An empty item, as after a trailing comma, is an error here, unlike in parse_variables.
    if (!reason.empty()) return reason;
    out->push_back(std::move(dot));
  }
  return "";
}

// The variables of a last-value request; empty items are left out.
std::string parse_variables(const std::string& list, std::vector<std::string>* out) {
  if (static_cast<size_t>(std::count(list.begin(), list.end(), ',')) >= kMaxDots) {
    return "too many variables";
  }
  for (const std::string& v : split(list, ',')) {
    if (!v.empty()) out->push_back(v);
  }
  return out->empty() ? "no variables" : "";
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips spaces and tabs only; a '\r' would stay, so header lines lose theirs before they get
// here.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

}  // namespace

bool text_request_complete(const std::string& bytes) {
  const size_t n = sizeof kEnd - 1;
  // The size test must come first: with fewer than four bytes the subtraction would wrap round.
  return bytes.size() >= n && bytes.compare(bytes.size() - n, n, kEnd) == 0;
}

bool parse_value_text(const std::string& text, double* value) {
  // strtod skips leading white space by itself, so it is refused here; the end check below refuses
  // anything after the number, as in "12x".
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') return false;
  *value = v;
  return true;
}

std::string format_value(double value) {
  char text[32];
  // Nine significant digits: 21.5 gives "21.5" and 1234567890 gives "1.23456789e+09".
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

std::string parse_text_request(const std::string& bytes, TextRequest* out) {
  *out = TextRequest();
  std::string body = bytes;
  if (text_request_complete(body)) body.erase(body.size() - (sizeof kEnd - 1));
  // User agent, method and token are the first three fields; the rest keeps its own '|'s.
  const std::vector<std::string> head = split(body, '|');
  if (head.size() < 4) return "malformed request";
  out->user_agent = head[0];
  out->method = head[1];
  out->token = head[2];
  // The 3 counts the separators. For "ua|POST|tok|dev=>t:1" the rest starts at 2 + 4 + 3 + 3 = 12,
  // which is "dev=>t:1".
  const size_t rest_at = head[0].size() + head[1].size() + head[2].size() + 3;
  const std::string rest = body.substr(rest_at);

  if (out->method == "POST") {
    // Without the end mark a POST passes only if it stops at "=>", meaning no dots; otherwise a
    // last value cut from 123 to 12 would go unnoticed. A rest under two bytes skips the
    // comparison and fails for want of an arrow.
    if (!text_request_complete(bytes) && rest.size() >= 2 &&
        rest.compare(rest.size() - 2, 2, "=>") != 0) {
      return "malformed request";
    }
    const size_t arrow = rest.find("=>");
    if (arrow == std::string::npos) return "malformed request";
    const std::string device = rest.substr(0, arrow);
    const size_t colon = device.find(':');
    out->device_label = device.substr(0, colon);
    if (colon != std::string::npos) out->device_name = device.substr(colon + 1);
    if (out->device_label.empty()) return "no device label";
    return parse_text_dots(rest.substr(arrow + 2), &out->dots);
  }
  if (out->method == "LV") {
    // A list of variables cut short still looks like a valid list, so the end mark is required.
    if (!text_request_complete(bytes)) return "malformed request";
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) return "malformed request";
    out->device_label = rest.substr(0, colon);
    if (out->device_label.empty()) return "no device label";
    return parse_variables(rest.substr(colon + 1), &out->variables);
  }
  return "unknown method";
}

// Counts brackets outside strings without checking that they match, which is left to the parser.
// With limit 1, "[[1]]" fails at its second bracket.
bool json_nesting_within(const std::string& text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote among them, ends nothing
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::string json_detail(const std::string& text) {
  // Bytes that are not UTF-8 are replaced rather than thrown on: an answer is always made.
  return nlohmann::json{{"detail", text}}.dump(-1, ' ', false,
                                               nlohmann::json::error_handler_t::replace);
}

std::string parse_json_body(const std::string& body, std::vector<WireDot>* out) {
  out->clear();
  if (body.size() > kMaxHttpBodyBytes) return "body too large";
  // Checked before parsing: writing a value out (the context's text below) recurses once per
  // level, so a deep enough body would exhaust the stack.
  if (!json_nesting_within(body, kMaxJsonDepth)) return "body nested too deep";
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return "body is not a JSON object";
  if (doc.size() > kMaxDots) return "too many dots";
  // nlohmann::json keeps its members sorted by key, so the dots come out in label order, not in
  // the body's.
  for (const auto& [label, item] : doc.items()) {
    WireDot dot;
    dot.variable = label;
    if (item.is_number()) {
      dot.value = item.get<double>();
    } else if (item.is_object() && item.contains("value") && item["value"].is_number()) {
      dot.value = item["value"].get<double>();
      if (item.contains("timestamp")) {
        // Negative numbers, fractions and strings are all refused, so the conversion below loses
        // nothing.
        if (!item["timestamp"].is_number_unsigned()) return "bad timestamp for " + label;
        dot.has_timestamp = true;
        dot.timestamp_ms = item["timestamp"].get<uint64_t>();
      }
      if (item.contains("context")) {
        if (!item["context"].is_object()) return "bad context for " + label;
        const std::string text = item["context"].dump();
        // Drops the outer braces: {"a":1} is kept as "a":1, and {} as an empty context.
        dot.context = text.substr(1, text.size() - 2);
      }
    } else {
      return "no value for " + label;
    }
    dot.value_text = format_value(dot.value);
    out->push_back(std::move(dot));
  }
  return "";
}

HttpParse parse_http_request(const std::string& bytes, HttpRequest* out) {
  const size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    // With no blank line yet, more bytes may still complete the head, but only up to the limit.
    return bytes.size() > kMaxHttpHeadBytes ? HttpParse::kBad : HttpParse::kIncomplete;
  }
  if (head_end > kMaxHttpHeadBytes) return HttpParse::kBad;
  *out = HttpRequest();
  const std::vector<std::string> lines = split(bytes.substr(0, head_end), '\n');
  std::string request_line = lines[0];
  if (!request_line.empty() && request_line.back() == '\r') request_line.pop_back();
  const std::vector<std::string> parts = split(request_line, ' ');
  if (parts.size() != 3 || parts[2].rfind("HTTP/", 0) != 0) return HttpParse::kBad;
  out->method = parts[0];
  out->path = parts[1];
  out->version = parts[2];
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return HttpParse::kBad;
    // Names are stored in lower case so the content-length lookup works however the client spelt
    // it. The split is at the first colon, so "Host: a:80" keeps "a:80".
    out->headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  size_t length = 0;
  const auto cl = out->headers.find("content-length");
  if (cl != out->headers.end()) {
    if (!all_digits(cl->second)) return HttpParse::kBad;
    // Refused from its header alone: a body above the limit is never buffered.
    const size_t first = cl->second.find_first_not_of('0');
    const std::string digits = first == std::string::npos ? "0" : cl->second.substr(first);
    // The length test runs first so that stoul cannot overflow and throw. Leading zeros are
    // already gone, so "0000000012" counts as 12.
    if (digits.size() > 9 || std::stoul(digits) > kMaxHttpBodyBytes) return HttpParse::kTooLarge;
    length = std::stoul(digits);
  }
  // The 4 is the blank line's "\r\n\r\n". Bytes after the declared length are left out of the
  // body.
  if (bytes.size() < head_end + 4 + length) return HttpParse::kIncomplete;
  out->body = bytes.substr(head_end + 4, length);
  return HttpParse::kComplete;
}

std::string http_response_bytes(const HttpResponse& response) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  out += "Content-Type: " + response.content_type + "\r\n";
  if (response.chunked) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", response.body.size());
    out += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // The whole body goes as one chunk with its size in hex, 26 bytes as "1a". An empty body must
    // skip this, since a chunk of size 0 is what ends the message.
    if (!response.body.empty()) out += std::string(size) + "\r\n" + response.body + "\r\n";
    out += "0\r\n\r\n";
  } else {
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += response.body;
  }
  return out;
}

}  // namespace sim
