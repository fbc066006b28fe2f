// Where one HTTP request ends in the bytes a client has sent so far, read strictly and within
// fixed bounds, before any of it is parsed further: the console's web server hands a request
// on only once it is whole, so no client makes the server hold more than these bounds or wait
// for more than one request at a time. A request that breaks a bound is refused as soon as the
// bytes show it, whether or not the rest has come.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sim::dashboard {

struct RequestLimits {
  size_t max_head_bytes = 16384;  // the request line, the headers and the blank line
  size_t max_headers = 64;        // header lines
  // A line with its CR LF: the request line (past it 414) and each header line (431), as the
  // web library behind the gate bounds them.
  size_t max_line_bytes = 8192;
  size_t max_body_bytes = 4096;  // by Content-Length, or a chunked body's data
  // A chunked body as sent, its chunk lines and line ends included, is at most twice
  // max_body_bytes: a body in tiny chunks takes no more room than that.
};

struct RequestRead {
  enum class Kind {
    kIncomplete,  // nothing wrong so far; more bytes are needed
    kWhole,       // the first request is whole: `length` bytes, head and body as sent
    kRefused,     // `status` (400, 413, 414, 417, 431, 501, 505) and why
  };
  Kind kind = Kind::kIncomplete;
  size_t length = 0;
  int status = 0;
  std::string message;
  // Once the head is whole: its length, the request's target, and whether the client waits
  // for "100 Continue" before it sends a body still missing. An Expect line's place in the
  // head (offset and length, 0 for none), for whoever answers it to take it out.
  size_t head_length = 0;
  std::string target;
  bool expects_continue = false;
  size_t expect_at = 0;
  size_t expect_length = 0;
};

// The first request in `bytes` (what the client sent, from its first byte). Every line ends in
// CR LF; the request line is METHOD SP TARGET SP HTTP/1.0 or HTTP/1.1; a header line is a name
// (a token), a colon and a value of visible characters, spaces and tabs; no line is folded.
// At most one Content-Length, of digits alone, and at most one Transfer-Encoding, "chunked",
// never both; a chunk size is hex digits (an extension after ';' is let through) and a chunked
// body ends without trailers. Without either, the body is empty.
// An Expect header is 100-continue alone.
// Refusals: 400 malformed or ambiguous, 413 a body over its bound (by a Content-Length as soon
// as the head is read), 414 a request line over its bound, 417 another expectation, 431 a head
// or a header line over its bounds, 501 another transfer coding, 505 another HTTP version.
RequestRead read_request(std::string_view bytes, const RequestLimits& limits);

}  // namespace sim::dashboard
