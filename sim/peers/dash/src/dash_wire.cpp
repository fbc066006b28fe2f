// The Dash wire format as the server sees it.
#include "sim/peers/dash_wire.h"

#include <algorithm>
#include <cstdio>

namespace sim::dash {

// Builds, reassembles and prints Dash frames: a type byte, a 16-bit id and a 16-bit length, both
// high byte first, then the body. Outgoing frames all pass through encode_with_length, which
// writes the length it is given even if it differs from the body's size. Incoming bytes go through
// FrameReader, where feed buffers them and next cuts off whole frames. The remaining functions
// turn frames, bytes and times into text.
std::string encode_with_length(uint8_t type, uint16_t id, uint16_t length,
                               const std::string& body) {
  std::string out;
  out.reserve(kHeaderSize + body.size());
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(id >> 8));
  out.push_back(static_cast<char>(id & 0xFF));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length & 0xFF));
  out += body;
  return out;
}

std::string encode(uint8_t type, uint16_t id, const std::string& body) {
  return encode_with_length(type, id, static_cast<uint16_t>(body.size()), body);
}

// A response has no body; the length field carries the status, so 200 ends the frame with the
// bytes 00 C8.
std::string response(uint16_t id, uint16_t status) {
  return encode_with_length(kResponse, id, status, "");
}

std::string list(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out += values[i];
  }
  return out;
}

// Nearly the inverse of list: "a\0\0b" gives "a", "" and "b", while an empty body gives no values.
std::vector<std::string> split(const std::string& body) {
  std::vector<std::string> out;
  if (body.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t nul = body.find('\0', start);
    if (nul == std::string::npos) {
      out.push_back(body.substr(start));
      break;
    }
    out.push_back(body.substr(start, nul - start));
    start = nul + 1;
    // A NUL at the very end closes the last value, so "a\0" gives one value; without this check an
    // empty second one would follow.
    if (start == body.size()) break;
  }
  return out;
}

// May take fewer than len bytes, even none when the buffer is full. The caller must then drain
// next() and feed the rest again.
size_t FrameReader::feed(const uint8_t* data, size_t len) {
  // Frames already returned go first, so that the buffer never grows past one frame.
  if (start_ > 0) {
    pending_.erase(0, start_);
    start_ = 0;
  }
  const size_t take = std::min(len, kMaxFrame - pending_.size());
  pending_.append(reinterpret_cast<const char*>(data), take);
  return take;
}

std::optional<Frame> FrameReader::next() {
  if (buffered() < kHeaderSize) return std::nullopt;
  const char* head = pending_.data() + start_;
  Frame f;
  f.type = static_cast<uint8_t>(head[0]);
  f.id =
      static_cast<uint16_t>((static_cast<uint8_t>(head[1]) << 8) | static_cast<uint8_t>(head[2]));
  f.length =
      static_cast<uint16_t>((static_cast<uint8_t>(head[3]) << 8) | static_cast<uint8_t>(head[4]));
  // A response's length is its status; read as a size, status 200 would hold the reader waiting
  // for 200 bytes that are not part of the frame.
  const size_t body = f.type == kResponse ? 0 : f.length;
  // start_ has not moved yet, so a partial frame stays buffered and is parsed again from its
  // header after the next feed.
  if (buffered() < kHeaderSize + body) return std::nullopt;
  f.body.assign(head + kHeaderSize, body);
  start_ += kHeaderSize + body;
  if (start_ == pending_.size()) {
    pending_.clear();
    start_ = 0;
  }
  return f;
}

std::string command_name(uint8_t type) {
  switch (type) {
    case 0:
      return "RESPONSE";
    case 2:
      return "LOGIN";
    case 6:
      return "PING";
    case 12:
      return "TWEET";
    case 13:
      return "EMAIL";
    case 14:
      return "NOTIFY";
    case 15:
      return "BRIDGE";
    case 16:
      return "HARDWARE_SYNC";
    case 17:
      return "INTERNAL";
    case 18:
      return "SMS";
    case 19:
      return "PROPERTY";
    case 20:
      return "HARDWARE";
    case 29:
      return "HW_LOGIN";
    case 41:
      return "REDIRECT";
    case 55:
      return "DEBUG_PRINT";
    case 64:
      return "EVENT_LOG";
    case 65:
      return "EVENT_CLEAR";
    default:
      return "CMD_" + std::to_string(type);
  }
}

std::string render_body(const std::string& body) {
  std::string out;
  const std::vector<std::string> values = split(body);
  char esc[5];
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back('|');
    // Unsigned, so that a byte such as 0x80 prints as \x80 instead of being sign-extended, which
    // would overflow the two hex digits esc has room for.
    for (unsigned char c : values[i]) {
      if (c >= 0x20 && c < 0x7F) {
        out.push_back(static_cast<char>(c));
      } else {
        std::snprintf(esc, sizeof(esc), "\\x%02X", c);
        out += esc;
      }
    }
  }
  return out;
}

std::string describe(const Frame& frame) {
  std::string out = command_name(frame.type) + " id=" + std::to_string(frame.id);
  if (frame.type == kResponse) return out + " status=" + std::to_string(frame.length);
  // Only the first kMaxBody bytes are shown, followed by the full size.
  if (frame.body.size() > kMaxBody) {
    return out + " " + render_body(frame.body.substr(0, kMaxBody)) + " ... (" +
           std::to_string(frame.body.size()) + " bytes)";
  }
  if (!frame.body.empty()) out += " " + render_body(frame.body);
  return out;
}

std::string hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof(buf), "%02X", c);
    if (!out.empty()) out.push_back(' ');
    out += buf;
  }
  return out;
}

// Truncates to milliseconds, without rounding: 1234567 gives "1.234".
std::string seconds_text(uint64_t us) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%llu.%03llu", static_cast<unsigned long long>(us / 1000000),
                static_cast<unsigned long long>((us / 1000) % 1000));
  return buf;
}

}  // namespace sim::dash
