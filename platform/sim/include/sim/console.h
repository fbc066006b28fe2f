// The simulated USB serial console: every line the firmware prints, with the virtual time at
// which its line end was written.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim/clock.h"

namespace sim {

struct ConsoleLine {
  TimeUs at;
  std::string text;  // without the CR LF
};

class Console {
 public:
  void reset();
  // Bytes as written by the firmware. A line ends at LF; a CR right before it is dropped.
  void write(const char* data, size_t len, TimeUs now);
  const std::vector<ConsoleLine>& lines() const { return lines_; }
  // Raw bytes exactly as written, CR LF included.
  const std::string& raw() const { return raw_; }
  // Text written since the last line end.
  const std::string& partial() const { return partial_; }
  // Called for every completed line (the simulator echoes it).
  void set_line_listener(std::function<void(const ConsoleLine&)> fn) { listener_ = std::move(fn); }
  bool begun() const { return begun_; }
  void set_begun(bool b) { begun_ = b; }

 private:
  std::vector<ConsoleLine> lines_;
  std::string raw_;
  std::string partial_;
  std::function<void(const ConsoleLine&)> listener_;
  bool begun_ = false;
};

}  // namespace sim
