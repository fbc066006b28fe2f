// The Dash frames a real server sent, counted and the first few kept.
#include "realtime_frames.h"

#include <algorithm>

#if SAMPLER_SIM_DASH_PEER
#include "sim/peers/dash_wire.h"
#endif

namespace sim::run {

namespace {

// Cuts incoming bytes into Dash frames and turns them into totals, short text lines and the
// outcome of the login. The caller holds one Cursor per connection and passes it to read() with
// each chunk, so a frame may be split anywhere between calls. When a frame is complete,
// frame_done() updates the counters and lists that all cursors of a tally share, and describe()
// words it for the kept list and the write listener alike.
constexpr uint8_t kResponse = 0;
constexpr uint8_t kHardware = 20;
constexpr uint16_t kLoginOk = 200;
constexpr uint16_t kAlreadyRegistered = 4;

uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

std::string describe(const uint8_t* header, const std::string& body, uint32_t body_size) {
  const uint8_t type = header[0];
  std::string out;
#if SAMPLER_SIM_DASH_PEER
  out = dash::command_name(type);
#else
  out = "CMD_" + std::to_string(type);
#endif
  out += " id=" + std::to_string(be16(header + 1));
  if (type == kResponse) return out + " status=" + std::to_string(be16(header + 3));
  if (body_size == 0) return out;
#if SAMPLER_SIM_DASH_PEER
  out += " " + dash::render_body(body);
#else
  out += " " + std::to_string(body.size()) + " bytes";
#endif
  if (body_size > body.size()) out += " ... (" + std::to_string(body_size) + " bytes)";
  return out;
}

}  // namespace

void DashFrameTally::read(Cursor& at, const uint8_t* data, size_t n) {
  while (n > 0) {
    if (at.header_have < sizeof at.header) {
      const size_t take = std::min<size_t>(n, sizeof at.header - at.header_have);
      std::copy_n(data, take, at.header + at.header_have);
      at.header_have = static_cast<uint8_t>(at.header_have + take);
      data += take;
      n -= take;
      if (at.header_have < sizeof at.header) return;
      // The last two header bytes are a status in a response: taken as a length, status 200 would
      // swallow the next 200 bytes.
      at.body_left = at.header[0] == kResponse ? 0 : be16(at.header + 3);
      // A pin write's body is kept for its telling, however many frames came before.
      at.keeping = kept_.size() < kept_limit_ || at.header[0] == kHardware;
      at.body.clear();
    }
    // The whole body is consumed but only its start stored: of 100 bytes 64 are kept, and
    // describe() adds "... (100 bytes)".
    const size_t take = std::min<size_t>(n, at.body_left);
    if (at.keeping && at.body.size() < kKeptDashBody) {
      at.body.append(reinterpret_cast<const char*>(data),
                     std::min(take, kKeptDashBody - at.body.size()));
    }
    at.body_left -= static_cast<uint32_t>(take);
    data += take;
    n -= take;
    // An empty body passes here even with n at 0, so its frame is finished without waiting for
    // another read.
    if (at.body_left > 0) return;
    frame_done(at);
    at.header_have = 0;
  }
}

void DashFrameTally::frame_done(const Cursor& at) {
  ++frames_;
  if (at.header[0] == kResponse && be16(at.header + 1) == 1) {
    login_answer_ = be16(at.header + 3);
    login_accepted_ |= *login_answer_ == kLoginOk || *login_answer_ == kAlreadyRegistered;
  }
  const uint32_t size = at.header[0] == kResponse ? 0 : be16(at.header + 3);
  // The explicit length 3 keeps the NUL in the pattern; a shorter body just compares unequal.
  if (at.header[0] == kHardware && at.body.compare(0, 3, std::string("vw\0", 3)) == 0) {
    if (writes_ != nullptr && *writes_ && writes_told_ < kToldDashWrites) {
      ++writes_told_;
      (*writes_)(describe(at.header, at.body, size));
    } else {
      ++writes_not_told_;
    }
  }
  // Checked again because pin writes set keeping even when the list is full.
  if (!at.keeping || kept_.size() >= kept_limit_) return;
  kept_.push_back(describe(at.header, at.body, size));
}

}  // namespace sim::run
