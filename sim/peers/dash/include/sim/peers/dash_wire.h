// The Dash wire format as the server sees it: building frames, cutting the device's byte stream
// into frames, and the readable rendering used by the frame log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace sim::dash {

// Command codes and statuses the server uses.
enum : uint8_t {
  kResponse = 0,
  kLogin = 2,
  kPing = 6,
  kBridge = 15,
  kHardwareSync = 16,
  kInternal = 17,
  kHardware = 20,
  kHwLogin = 29,
  kRedirect = 41,
  kDebugPrint = 55,
};
enum : uint16_t {
  kSuccess = 200,
  kIllegalCommand = 2,
  kAlreadyRegistered = 4,
  kNotAuthenticated = 5,
  kInvalidToken = 9,
};

constexpr size_t kHeaderSize = 5;
constexpr size_t kMaxBody = 1024;  // the device's input limit
// The largest frame the header can announce: the most a reader ever holds of one connection.
constexpr size_t kMaxFrame = kHeaderSize + 0xFFFF;

struct Frame {
  uint8_t type = 0;
  uint16_t id = 0;
  uint16_t length = 0;  // the status of a response
  std::string body;     // empty for a response
};

// Header and body; the header's length is the body size unless `length` is given.
std::string encode(uint8_t type, uint16_t id, const std::string& body);
std::string encode_with_length(uint8_t type, uint16_t id, uint16_t length, const std::string& body);
std::string response(uint16_t id, uint16_t status);
// Values joined by NUL bytes, without a NUL after the last one (as the device sends lists).
std::string list(const std::vector<std::string>& values);
// The values of a body (a final NUL ends the last value, it does not start an empty one).
std::vector<std::string> split(const std::string& body);

// Cuts a byte stream into frames: a response has no body, every other type `length` bytes.
// Taking frames as they complete keeps at most one frame's bytes: feed() takes what fits up to
// kMaxFrame and says how much, next() frees what it returns.
class FrameReader {
 public:
  // Takes up to kMaxFrame - buffered() bytes of `data`; returns how many it took.
  size_t feed(const uint8_t* data, size_t len);
  std::optional<Frame> next();
  size_t buffered() const { return pending_.size() - start_; }

 private:
  std::string pending_;
  size_t start_ = 0;  // bytes of `pending_` already returned as frames
};

// "HARDWARE", "PING", ... or "CMD_<n>" for a code without a name.
std::string command_name(uint8_t type);
// The body as text: values joined by '|', bytes outside printable ASCII as \xNN.
std::string render_body(const std::string& body);
// "RESPONSE id=1 status=200", "HARDWARE id=7 vw|2|clr", "PING id=3". A body above kMaxBody
// bytes shows its first kMaxBody and its size, so that no line is much longer than the
// device's own.
std::string describe(const Frame& frame);
// Bytes as "14 00 07".
std::string hex(const std::string& bytes);
// Virtual microseconds as seconds with three decimals: 12345678 -> "12.345".
std::string seconds_text(uint64_t us);

}  // namespace sim::dash
