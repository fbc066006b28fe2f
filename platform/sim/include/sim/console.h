// The simulated USB serial console: every line the firmware prints, with the virtual time at
// which its line end was written.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "sim/clock.h"

namespace sim {

struct ConsoleLine {
  TimeUs at;
  std::string text;  // without the line end

  bool operator==(const ConsoleLine& o) const { return at == o.at && text == o.text; }
};

class Console {
 public:
  // Forgets all output, the listener and the begun state; the port is ready again.
  void reset();
  // Bytes as written by the firmware. A line ends at LF; a CR right before it is dropped (a CR
  // elsewhere stays in the text).
  void write(const char* data, size_t len, TimeUs now);
  const std::vector<ConsoleLine>& lines() const { return lines_; }
  // Raw bytes exactly as written, CR LF included.
  const std::string& raw() const { return raw_; }
  // Text written since the last line end.
  const std::string& partial() const { return partial_; }
  // Called for every completed line (the simulator echoes it).
  void set_line_listener(std::function<void(const ConsoleLine&)> fn) { listener_ = std::move(fn); }
  // Whether lines() and raw() keep everything written: the default, restored by reset(). A
  // caller that hears each line through the listener may turn it off, so that a long run does
  // not hold its whole console.
  void set_keep_history(bool keep) { keep_ = keep; }

  // Serial.begin() was called.
  bool begun() const { return begun_; }
  void set_begun(bool b) { begun_ = b; }
  // Whether the USB port is enabled (the host opened it); the firmware's readiness test is
  // begun() && ready().
  bool ready() const { return ready_; }
  void set_ready(bool r) { ready_ = r; }
  uint32_t timeout_ms() const { return timeout_ms_; }
  void set_timeout_ms(uint32_t ms) { timeout_ms_ = ms; }

 private:
  std::vector<ConsoleLine> lines_;
  std::string raw_;
  std::string partial_;
  std::function<void(const ConsoleLine&)> listener_;
  bool keep_ = true;
  bool begun_ = false;
  bool ready_ = true;
  uint32_t timeout_ms_ = 1000;
};

}  // namespace sim
