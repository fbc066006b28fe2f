// The progress line and the folded console echo of sampler-sim on a terminal.
#include "sim/cli/terminal.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string_view>

#include "sim/record/routine_traffic.h"
#include "sim/scenario/time_text.h"

namespace sim::cli {

namespace {

// Two independent helpers for a terminal. One turns simulated time done and wall time spent into a
// progress line that is redrawn in place, at most once per kRedrawSeconds, and erased by clear().
// The other echoes console entries but holds back a routine one while the same text keeps coming,
// then prints the last of them with a count. A held entry is printed by flush(), which line()
// calls before anything different goes out.
constexpr const char* kEraseLine = "\r\x1b[K";  // back to the line's start, erase to its end

// "[time] text" split at the first "] ": the time and the text. False for any other line.
bool split_entry(const std::string& entry, std::string_view& at, std::string_view& text) {
  // "[12.5] ok" gives "12.5" and "ok". Both views point into `entry`, so they must be copied to
  // outlive it.
  const size_t close = entry.find("] ");
  if (entry.empty() || entry[0] != '[' || close == std::string::npos) return false;
  const std::string_view e(entry);
  at = e.substr(1, close - 1);
  text = e.substr(close + 2);
  return true;
}

}  // namespace

WallClock steady_wall_clock() {
  return [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
}

std::string wall_time_text(double seconds) {
  // Rounds up, and zero, negative or NaN input gives 0: 59.2 becomes "1m 00s".
  const uint64_t s = seconds > 0 ? static_cast<uint64_t>(std::ceil(seconds)) : 0;
  std::ostringstream t;
  t << std::setfill('0');
  if (s < 60) {
    t << s << 's';
  } else if (s < 3600) {
    t << s / 60 << "m " << std::setw(2) << s % 60 << 's';
  } else {
    // Minutes round up too: 3601 s gives "1h 01m".
    const uint64_t m = (s + 59) / 60;
    t << m / 60 << "h " << std::setw(2) << m % 60 << 'm';
  }
  return t.str();
}

std::string progress_text(TimeUs done, TimeUs total, double wall_seconds) {
  // The integer division drops the fraction first, so the four characters cut next are zeros.
  std::string at = scenario::format_elapsed(done / 1000000 * 1000000);
  at.resize(at.size() - 4);  // whole seconds: no ".000"
  // Rounded down, so that 100% means done.
  const double percent =
      total > 0 ? std::floor(static_cast<double>(done) * 1000.0 / static_cast<double>(total)) / 10
                : 100.0;
  std::ostringstream t;
  t << at << " of " << scenario::format_duration(total) << " (" << std::fixed
    << std::setprecision(1) << percent << "%)";
  // Guards both divisions. With 60 s of 660 s done in 2 s, the speed is 30 and about 20 s are
  // left.
  if (wall_seconds > 0 && done > 0) {
    const double speed = static_cast<double>(done) / 1e6 / wall_seconds;
    t << ", " << std::setprecision(0) << speed << " x real time";
    if (done < total) {
      t << ", about " << wall_time_text(static_cast<double>(total - done) / 1e6 / speed) << " left";
    }
  }
  return t.str();
}

ProgressLine::ProgressLine(std::ostream& err, WallClock clock)
    : err_(err), clock_(std::move(clock)), start_(clock_()), drawn_at_(start_) {}

void ProgressLine::update(TimeUs done, TimeUs total) {
  const double now = clock_();
  if (now - drawn_at_ < kRedrawSeconds) return;
  drawn_at_ = now;
  err_ << kEraseLine << progress_text(done, total, now - start_) << std::flush;
  shown_ = true;
}

void ProgressLine::clear() {
  if (!shown_) return;
  err_ << kEraseLine << std::flush;
  shown_ = false;
}

ConsoleEcho::ConsoleEcho(Print print, bool fold) : print_(std::move(print)), fold_(fold) {}

void ConsoleEcho::line(const std::string& entry) {
  std::string_view at, text;
  // `text` is set only if the split succeeds, so the order of these tests matters.
  const bool routine = fold_ && split_entry(entry, at, text) && record::routine_console_line(text);
  if (routine && held_ > 0 && text == held_text_) {
    ++held_;
    last_entry_ = entry;
    return;
  }
  flush();
  if (!routine) {
    print_(entry);
    return;
  }
  held_ = 1;
  held_text_ = text;
  first_at_ = at;
  last_entry_ = entry;
}

void ConsoleEcho::flush() {
  if (held_ == 0) return;
  // Three equal entries at 1, 2 and 3 print as the one at 3 with "(x3 since 1)".
  print_(held_ == 1 ? last_entry_
                    : last_entry_ + " (x" + std::to_string(held_) + " since " + first_at_ + ")");
  held_ = 0;
}

}  // namespace sim::cli
