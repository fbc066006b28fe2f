// One request's end, read strictly within bounds.
#include "sim/dashboard/request_reader.h"

#include <cstdint>
#include <optional>

namespace sim::dashboard {

namespace {

using Kind = RequestRead::Kind;

// Decides whether the bytes received so far hold one whole HTTP request, are incomplete, or must
// be refused with a status. read_request() walks the head line by line, passes the first line to
// check_request_line() and a chunked body to read_chunked(). It keeps nothing between calls: the
// caller passes the whole buffer again as it grows. Limits are tested on unfinished input too, so
// an oversized or malformed request is refused early.
RequestRead refused(int status, std::string message) {
  RequestRead r;
  r.kind = Kind::kRefused;
  r.status = status;
  r.message = std::move(message);
  return r;
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (const char t : std::string_view("!#$%&'*+-.^_`|~")) {
    if (c == t) return true;
  }
  return false;
}

// Used for the method and header names. "Host " with a space before its colon fails here, as does
// an empty name.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// Visible characters, spaces and tabs, and bytes past ASCII; no control character.
bool is_field_text(std::string_view s) {
  for (const char ch : s) {
    // Unsigned, because where char is signed a byte such as 0xC3 is negative and would pass for a
    // control character.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool is_visible_ascii(std::string_view s) {
  if (s.empty()) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares without regard to ASCII case, independent of the locale: 'A' is 65, and 65 + 32 is 'a'.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The request line: METHOD SP TARGET SP HTTP/1.x.
std::optional<RequestRead> check_request_line(std::string_view line, RequestRead& r) {
  const size_t sp1 = line.find(' ');
  // Exactly two spaces are allowed. If the first is missing, sp2 becomes npos as well, and the
  // test below refuses the line before any substr uses these positions.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos ||
      !is_token(line.substr(0, sp1)) || !is_visible_ascii(line.substr(sp1 + 1, sp2 - sp1 - 1))) {
    return refused(400, "the request line is not METHOD TARGET HTTP/1.1");
  }
  const std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    // "HTTP/2.0" is a version not served and gets 505; "FTP/1" is not HTTP at all and gets 400.
    return refused(version.rfind("HTTP/", 0) == 0 ? 505 : 400, "this server speaks HTTP/1.1");
  }
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  return std::nullopt;
}

// A chunked body from `at`: where it ends, or why it is refused, or that more is needed.
RequestRead read_chunked(std::string_view bytes, size_t at, const RequestLimits& limits,
                         RequestRead r) {
  // Bounds the bytes as sent, framing included, which the sum of chunk sizes does not show:
  // "1\r\nx\r\n" spends 6 bytes on 1 byte of data. With a body limit of 1000, raw is 2000, and
  // some 333 such chunks fill it.
  const size_t max_raw = 2 * limits.max_body_bytes;
  const size_t start = at;
  size_t data = 0;
  for (;;) {
    const size_t eol = bytes.find("\r\n", at);
    // An unfinished line counts as far as it has come, so an endless one is refused without its
    // end.
    const size_t line_end = eol == std::string_view::npos ? bytes.size() : eol + 2;
    if (line_end - start > max_raw) {
      return refused(
          413, "the chunked body is longer than " + std::to_string(max_raw) + " bytes as sent");
    }
    if (eol == std::string_view::npos) {
      // A line still coming is checked as far as it goes: a bare LF or a CR inside is wrong now.
      const size_t cr = bytes.find('\r', at);
      // A CR as the very last byte may be the first half of CR LF, so it is not yet wrong.
      if (bytes.find('\n', at) != std::string_view::npos ||
          (cr != std::string_view::npos && cr + 1 < bytes.size())) {
        return refused(400, "a chunk line ends with CR LF");
      }
      return r;
    }
    const std::string_view line = bytes.substr(at, eol - at);
    size_t digits = 0;
    uint64_t size = 0;
    while (digits < line.size() && hex_digit(line[digits]) >= 0) {
      size = size * 16 + static_cast<uint64_t>(hex_digit(line[digits]));
      // Tested after each digit, so size cannot overflow however many digits follow. For "1a" it
      // goes 1, then 1 * 16 + 10 = 26.
      if (size > limits.max_body_bytes) {
        return refused(
            413, "the body is longer than " + std::to_string(limits.max_body_bytes) + " bytes");
      }
      ++digits;
    }
    // After the digits only a ';' extension may follow; its text is checked for control characters
    // and otherwise ignored.
    if (digits == 0 || (digits < line.size() && line[digits] != ';') ||
        !is_field_text(line.substr(digits))) {
      return refused(400, "a chunk size is hex digits");
    }
    data += size;
    if (data > limits.max_body_bytes) {
      return refused(413,
                     "the body is longer than " + std::to_string(limits.max_body_bytes) + " bytes");
    }
    at = eol + 2;
    if (size == 0) {
      if (at + 2 - start > max_raw) {
        return refused(
            413, "the chunked body is longer than " + std::to_string(max_raw) + " bytes as sent");
      }
      // With one byte present, a CR means waiting for its LF; anything else would begin a trailer
      // and is refused now.
      if (bytes.size() - at < 2) {
        if (bytes.size() > at && bytes[at] != '\r') return refused(400, "trailers are not taken");
        return r;
      }
      if (bytes.substr(at, 2) != "\r\n") return refused(400, "trailers are not taken");
      r.kind = Kind::kWhole;
      // Counts from the start of the request and includes the framing. With the body at 100,
      // "5\r\nhello\r\n0\r\n\r\n" moves at to 110, then 113, and the length is 115.
      r.length = at + 2;
      r.expects_continue = false;
      return r;
    }
    // Judged from the announced size, before the data has arrived.
    if (at + size + 2 - start > max_raw) {
      return refused(
          413, "the chunked body is longer than " + std::to_string(max_raw) + " bytes as sent");
    }
    if (bytes.size() < at + size + 2) {
      if (bytes.size() > at + size && bytes[at + size] != '\r') {
        return refused(400, "a chunk's data ends with CR LF");
      }
      return r;
    }
    if (bytes.substr(at + size, 2) != "\r\n") return refused(400, "a chunk's data ends with CR LF");
    at += size + 2;
  }
}

}  // namespace

// Whole requests report their length, so bytes beyond it can be told apart. Returning r unchanged
// in kind means that more input is needed.
RequestRead read_request(std::string_view bytes, const RequestLimits& limits) {
  RequestRead r;
  const std::string head_bound = std::to_string(limits.max_head_bytes);
  size_t at = 0;
  size_t headers = 0;
  bool have_length = false;
  uint64_t length = 0;
  bool chunked = false;
  bool transfer_encoding = false;
  bool expect = false;
  for (size_t line_no = 0;; ++line_no) {
    const size_t nl = bytes.find('\n', at);
    // Includes the LF once it is there, and otherwise measures the part received, so the limit
    // holds for lines still coming.
    const size_t line_bytes = (nl == std::string_view::npos ? bytes.size() : nl + 1) - at;
    if (line_bytes > limits.max_line_bytes) {
      return line_no == 0 ? refused(414, "the request line is longer than " +
                                             std::to_string(limits.max_line_bytes) + " bytes")
                          : refused(431, "a header line is longer than " +
                                             std::to_string(limits.max_line_bytes) + " bytes");
    }
    if (nl == std::string_view::npos) {
      if (bytes.size() > limits.max_head_bytes) {
        return refused(431, "the request's head is longer than " + head_bound + " bytes");
      }
      // A line still coming may not hold a lone CR.
      const size_t cr = bytes.find('\r', at);
      if (cr != std::string_view::npos && cr + 1 < bytes.size()) {
        return refused(400, "a line ends with CR LF");
      }
      return r;
    }
    if (nl + 1 > limits.max_head_bytes) {
      return refused(431, "the request's head is longer than " + head_bound + " bytes");
    }
    // Testing nl == at first keeps bytes[nl - 1] from reading before the line, which for the first
    // line would be before the buffer.
    if (nl == at || bytes[nl - 1] != '\r') return refused(400, "a line ends with CR LF");
    const std::string_view line = bytes.substr(at, nl - 1 - at);
    const size_t line_at = at;
    at = nl + 1;
    // The CR before the LF is already cut off, so one found here stands inside the line.
    if (line.find('\r') != std::string_view::npos) return refused(400, "a line ends with CR LF");
    if (line_no == 0) {
      if (auto bad = check_request_line(line, r)) return *bad;
      continue;
    }
    // at already points past the blank line, to the first byte of the body.
    if (line.empty()) break;  // the head's end
    if (++headers > limits.max_headers) {
      return refused(431, "more than " + std::to_string(limits.max_headers) + " header lines");
    }
    if (line.front() == ' ' || line.front() == '\t') {
      return refused(400, "a header line is not folded onto the next");
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return refused(400, "a header line is NAME: VALUE");
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (!is_field_text(value)) return refused(400, "a header's value holds a control character");
    if (same_name(name, "Content-Length")) {
      // Refused even if both values agree, so the body's end never depends on which header a
      // reader picks. Transfer-Encoding and the mix of both are treated as strictly.
      if (have_length) return refused(400, "Content-Length is given more than once");
      have_length = true;
      // Nineteen digits always fit in 64 bits, so the sum below cannot wrap before it is compared
      // with the limit.
      if (value.empty() || value.size() > 19 ||
          value.find_first_not_of("0123456789") != std::string_view::npos) {
        return refused(400, "Content-Length is a number of bytes");
      }
      for (const char c : value) length = length * 10 + static_cast<uint64_t>(c - '0');
    } else if (same_name(name, "Transfer-Encoding")) {
      if (transfer_encoding) return refused(400, "Transfer-Encoding is given more than once");
      transfer_encoding = true;
      if (!same_name(value, "chunked")) return refused(501, "a body comes whole or chunked");
      chunked = true;
    } else if (same_name(name, "Expect")) {
      if (expect) return refused(400, "Expect is given more than once");
      expect = true;
      if (!same_name(value, "100-continue")) return refused(417, "only 100-continue is expected");
      // Marks the whole line with its CR LF, so the caller can erase exactly that range and leave
      // a well-formed head.
      r.expect_at = line_at;
      r.expect_length = at - line_at;
    }
  }
  r.head_length = at;
  if (have_length && chunked) return refused(400, "a body has a Content-Length or is chunked");
  if (have_length && length > limits.max_body_bytes) {
    return refused(413,
                   "the body is longer than " + std::to_string(limits.max_body_bytes) + " bytes");
  }
  const bool body_missing = chunked ? bytes.size() == at : bytes.size() - at < length;
  // A client is told to continue only while it may be waiting: not with Content-Length 0, nor once
  // the body is complete or a chunked one has begun.
  r.expects_continue = expect && body_missing && (chunked || length > 0);
  if (chunked) return read_chunked(bytes, at, limits, r);
  if (bytes.size() - at < length) return r;
  r.kind = Kind::kWhole;
  // Without a Content-Length the length is 0, so a plain GET is whole at the end of its head. A
  // head of 120 bytes with Content-Length 5 ends at 125.
  r.length = at + static_cast<size_t>(length);
  r.expects_continue = false;
  return r;
}

}  // namespace sim::dashboard
