// The Telemetry service's wire formats as the server reads them: the pipe-separated text
// requests (POST and LV), the JSON body of the HTTP API, and HTTP/1.1 requests and responses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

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
// Dots are split on ',', so a context text must not contain ',' or '|'.
std::string parse_text_request(const std::string& bytes, TextRequest* out);

// Parses the JSON body {"label":{"value":V,"timestamp":T,"context":{...}},...}; returns "" on
// success, else the reason. Context pairs are kept as their JSON text without the braces.
std::string parse_json_body(const std::string& body, std::vector<WireDot>* out);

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

enum class HttpParse { kIncomplete, kComplete, kBad };

// Parses one HTTP/1.1 request from the start of `bytes`: request line, headers, and a body of
// Content-Length bytes. Bytes after the body (the client's closing CR LF) are left alone.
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
