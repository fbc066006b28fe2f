// What a real-time run keeps of the Dash frames a real server sent the device: every frame
// counted, the first few kept as the frame log writes them, the rest counted only, so that a
// server streaming frames for hours makes the record no larger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim::run {

// The frames kept of each real Dash server's traffic; past it frames are counted only.
constexpr size_t kKeptDashFrames = 32;
// The bytes of a kept frame's body kept for its description.
constexpr size_t kKeptDashBody = 64;
// The pin writes a real server sent that are told to the run, for its analysis to know the
// operator's settings as the device received them; past it they are counted only.
constexpr uint64_t kToldDashWrites = 10000;

// Told of each pin write (a HARDWARE frame "vw|PIN|VALUE") the device read from a real server,
// in the frame log's words ("HARDWARE id=9 vw|1|250").
using DashWriteListener = std::function<void(const std::string&)>;

// Cuts the bytes the device read on its connections to one server into Dash frames (a
// response has no body, every other type `length` bytes), keeping no more than the part of a
// kept frame its description shows.
class DashFrameTally {
 public:
  // Where one connection stands between two reads: a header or a body part way.
  struct Cursor {
    uint8_t header[5] = {};
    uint8_t header_have = 0;
    uint32_t body_left = 0;
    bool keeping = false;  // the frame being read is one of the kept ones
    std::string body;      // of a kept frame, its first kKeptDashBody bytes
  };

  explicit DashFrameTally(size_t kept_limit = kKeptDashFrames) : kept_limit_(kept_limit) {}

  // Who is told of the pin writes; none: they are counted only.
  void tell_writes(const DashWriteListener* listener) { writes_ = listener; }
  uint64_t writes_told() const { return writes_told_; }
  uint64_t writes_not_told() const { return writes_not_told_; }

  void read(Cursor& at, const uint8_t* data, size_t n);

  uint64_t frames() const { return frames_; }
  size_t kept_limit() const { return kept_limit_; }
  // "PING id=7", "HARDWARE id=9 vw|1|250": the first frames, as the Dash frame log shows them.
  const std::vector<std::string>& kept() const { return kept_; }
  uint64_t not_kept() const { return frames_ - kept_.size(); }
  // The status of the last response to id 1, the id of the device's login; none if none came.
  std::optional<uint16_t> login_answer() const { return login_answer_; }
  // Whether any of them accepted the login (200, or 4: already registered).
  bool login_accepted() const { return login_accepted_; }

 private:
  void frame_done(const Cursor& at);

  size_t kept_limit_;
  uint64_t frames_ = 0;
  std::vector<std::string> kept_;
  std::optional<uint16_t> login_answer_;
  bool login_accepted_ = false;
  const DashWriteListener* writes_ = nullptr;
  uint64_t writes_told_ = 0;
  uint64_t writes_not_told_ = 0;
};

}  // namespace sim::run
