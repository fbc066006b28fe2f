// The Telemetry service's wire formats as the server reads them: the pipe-separated text
// requests (POST and LV), the JSON body of the HTTP API, and HTTP/1.1 requests and responses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

// What the server reads of a request, whoever sends it. The client's own requests are far
// smaller (its payload block holds 700 bytes); these bound what one connection can make the
// server hold or do.
constexpr size_t kMaxTextRequestBytes = 65536;  // a text request, "|end" included
constexpr size_t kMaxHttpHeadBytes = 16384;     // an HTTP request line and headers
constexpr size_t kMaxHttpBodyBytes = 65536;     // an HTTP body, as its Content-Length says
constexpr size_t kMaxJsonDepth = 16;            // objects and arrays inside each other
constexpr size_t kMaxDots = 1000;               // dots of a POST, variables of a last-value request

// One dot as it arrived: value, optional context text and optional timestamp in milliseconds.
struct WireDot {
  std::string variable;
  std::string value_text;
  double value = 0.0;
  std::string context;  // empty: none
  bool has_timestamp = false;
  uint64_t timestamp_ms = 0;
};

// A text request "UA|POST|TOKEN|LABEL:NAME=>dots|end" or "UA|LV|TOKEN|LABEL:VARS|end".
struct TextRequest {
  std::string user_agent;
  std::string method;  // "POST" or "LV"
  std::string token;
  std::string device_label;
  std::string device_name;             // POST only; may be empty
  std::vector<WireDot> dots;           // POST
  std::vector<std::string> variables;  // LV, in the order asked
};

// True once the bytes end with the request terminator "|end".
bool text_request_complete(const std::string& bytes);

// Parses a whole text request; returns "" on success, else the reason given in the answer
// "ERROR|reason". A POST whose dots are missing (it ends at "=>") is valid and carries none.
// Dots are split on ',', so a context text must not contain ',' or '|'. More than kMaxDots dots
// or variables are "too many dots" or "too many variables".
std::string parse_text_request(const std::string& bytes, TextRequest* out);

// Parses the JSON body {"label":{"value":V,"timestamp":T,"context":{...}},...}; returns "" on
// success, else the reason. Context pairs are kept as their JSON text without the braces. A body
// above kMaxHttpBodyBytes or nested deeper than kMaxJsonDepth is refused before it is parsed;
// one of more than kMaxDots members after.
std::string parse_json_body(const std::string& body, std::vector<WireDot>* out);

// True when no object or array in `text` lies deeper than `limit` inside others (brackets in
// strings do not count). For valid JSON this is its nesting; a text that is not JSON may pass
// and is then refused by the parser, which never goes deeper than the brackets it has read.
bool json_nesting_within(const std::string& text, size_t limit);

// The body {"detail":"<text>"} of an HTTP answer, the text escaped as JSON requires.
std::string json_detail(const std::string& text);

// A value text as the server reads it ("%g" text, "nan", "inf"); false when it is not a number.
bool parse_value_text(const std::string& text, double* value);

// The value text of an answer: up to nine significant digits, as "%.9g".
std::string format_value(double value);

struct HttpRequest {
  std::string method;
  std::string path;
  std::string version;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// kTooLarge: the request line and headers are read, but Content-Length is above
// kMaxHttpBodyBytes; the body is not waited for.
enum class HttpParse { kIncomplete, kComplete, kBad, kTooLarge };

// Parses one HTTP/1.1 request from the start of `bytes`: request line, headers, and a body of
// Content-Length bytes. Bytes after the body (the client's closing CR LF) are left alone. A head
// longer than kMaxHttpHeadBytes is bad; one with a Content-Length above kMaxHttpBodyBytes is
// kTooLarge as soon as it is whole, with the request line and headers in `out`.
HttpParse parse_http_request(const std::string& bytes, HttpRequest* out);

struct HttpResponse {
  int status = 200;
  std::string reason = "OK";
  std::string content_type = "application/json";
  std::string body;
  bool chunked = false;  // body sent as one chunk and the last chunk
};

// The response bytes: status line, headers (Content-Type, Content-Length or Transfer-Encoding,
// Connection: close), blank line and body. A chunked body of "21.5" reads "4\r\n21.5\r\n0\r\n\r\n".
std::string http_response_bytes(const HttpResponse& response);

}  // namespace sim
