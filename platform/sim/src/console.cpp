// The simulated console: raw bytes and completed lines with their times.
#include "sim/console.h"

namespace sim {

void Console::reset() {
  lines_.clear();
  raw_.clear();
  partial_.clear();
  listener_ = nullptr;
  keep_ = true;
  begun_ = false;
  ready_ = true;
  timeout_ms_ = 1000;
}

void Console::write(const char* data, size_t len, TimeUs now) {
  if (keep_) raw_.append(data, len);
  for (size_t i = 0; i < len; ++i) {
    const char c = data[i];
    if (c != '\n') {
      partial_.push_back(c);
      continue;
    }
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    ConsoleLine line{now, std::move(partial_)};
    partial_.clear();
    if (keep_) lines_.push_back(line);  // a copy: the listener may print and grow lines_
    if (listener_) listener_(line);
  }
}

}  // namespace sim
