// What sampler-sim shows on a terminal while a run goes on: a progress line on stderr, redrawn
// in place, and the console echo on stdout with the routine lines folded. Neither changes a
// report file.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "sim/clock.h"

namespace sim::cli {

// Seconds of a steady wall clock, from any origin; tests give a fake one.
using WallClock = std::function<double()>;
WallClock steady_wall_clock();

// A wall time still to wait, rounded up: "42s", "4m 05s", "2h 05m" (to the minute from an hour).
std::string wall_time_text(double seconds);

// The progress line: "12d 04:32:05 of 90d (13.5%), 41230 x real time, about 4m 12s left".
// The speed and the time left are those of the run so far, given once some wall time passed.
std::string progress_text(TimeUs done, TimeUs total, double wall_seconds);

// The progress line on a terminal: redrawn in place at most every kRedrawSeconds, taken away
// before another line is printed and when the run is over.
class ProgressLine {
 public:
  static constexpr double kRedrawSeconds = 0.25;

  // The run's wall time counts from now.
  ProgressLine(std::ostream& err, WallClock clock);

  void update(TimeUs done, TimeUs total);
  // Takes the line away until the next redraw: a line of the console is printed in its place.
  void clear();
  // The run is over: the line is taken away for good.
  void finish() { clear(); }

 private:
  std::ostream& err_;
  WallClock clock_;
  double start_;
  double drawn_at_;
  bool shown_ = false;
};

// The console echo. Folding, identical routine console lines (sim::record::routine_console_line) in
// a row are printed as one, stamped with the last one's time and counted from the first:
// "[1d 02:00:00.000] Attempting to reconnect (x12 since 1d 01:38:00.000)". A routine line is
// held until a line of another text comes, which is printed after it, or flush(); one alone is
// printed as it came.
class ConsoleEcho {
 public:
  using Print = std::function<void(const std::string& line)>;
  ConsoleEcho(Print print, bool fold);

  // A console entry as the run gives it: "[00:02:01.261] Attempting to reconnect".
  void line(const std::string& entry);
  // Prints the held line, if any: at the end of the run.
  void flush();

 private:
  Print print_;
  bool fold_;
  size_t held_ = 0;         // routine lines held, all of the same text
  std::string held_text_;   // that text
  std::string first_at_;    // the time of the first of them, as its entry wrote it
  std::string last_entry_;  // the last of them
};

}  // namespace sim::cli
