// The device's terminal as lines, shared by every console.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "sim/dashboard/console_source.h"

namespace sim::dashboard {

namespace {
// The end of the text seen last, compared to tell a log that went on from one that was
// cleared or trimmed.
constexpr size_t kTailCompared = 64;
}  // namespace

void TerminalLines::take(const std::string& terminal) {
  const bool goes_on =
      terminal.size() >= size_seen_ &&
      terminal.compare(size_seen_ - tail_seen_.size(), tail_seen_.size(), tail_seen_) == 0;
  std::string fresh;
  if (goes_on) {
    fresh = terminal.substr(size_seen_);
  } else {
    // Cleared by the device ("clr") or trimmed by the server: what it holds now is all new.
    if (!partial_.empty()) fresh = "\n";
    fresh += terminal;
  }
  size_seen_ = terminal.size();
  const size_t tail = std::min(kTailCompared, terminal.size());
  tail_seen_ = terminal.substr(terminal.size() - tail);
  for (const char ch : fresh) {
    if (ch != '\n') {
      partial_ += ch;
      continue;
    }
    lines_.push_back(std::move(partial_));
    partial_.clear();
    ++total_;
    if (lines_.size() > kLines) lines_.pop_front();
  }
}

nlohmann::json TerminalLines::json(bool fresh, uint64_t& seen) const {
  const uint64_t first_kept = total_ - lines_.size();
  const uint64_t first_sent = total_ - std::min<uint64_t>(lines_.size(), kPageLines);
  const bool reset = fresh || seen < first_sent;
  const uint64_t from = reset ? first_sent : seen;
  nlohmann::json lines = nlohmann::json::array();
  for (uint64_t i = from; i < total_; ++i) lines.push_back(lines_[i - first_kept]);
  seen = total_;
  return {{"reset", reset},
          {"lines", std::move(lines)},
          {"first", from},
          {"oldest", first_kept},
          {"partial", partial_}};
}

nlohmann::json TerminalLines::older(uint64_t before, size_t count) const {
  const uint64_t first_kept = total_ - lines_.size();
  const uint64_t end = std::clamp(before, first_kept, total_);
  const uint64_t from = end - std::min<uint64_t>(count, end - first_kept);
  nlohmann::json lines = nlohmann::json::array();
  for (uint64_t i = from; i < end; ++i) lines.push_back(lines_[i - first_kept]);
  return {{"first", from}, {"lines", std::move(lines)}, {"oldest", first_kept}};
}

}  // namespace sim::dashboard
