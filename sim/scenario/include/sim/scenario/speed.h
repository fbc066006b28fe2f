// The pace a person asks of a run: paused, a multiple of real time, or as fast as the host goes.
// The command line and the dashboard's page read it; the run's pacer keeps to it.
#pragma once

#include <optional>
#include <string>

namespace sim::scenario {

struct Speed {
  enum class Kind { kPaused, kTimes, kFastest };
  Kind kind = Kind::kTimes;
  double times = 1.0;  // virtual seconds per wall-clock second, for kTimes

  static Speed paused() { return {Kind::kPaused, 0.0}; }
  static Speed fastest() { return {Kind::kFastest, 0.0}; }
  static Speed times_real(double x) { return {Kind::kTimes, x}; }

  // "pause", "fastest", or the factor ("1", "600", "2.5").
  std::string text() const;
  // The same texts back; a factor must be a finite number from 0.001 to 1000000.
  static std::optional<Speed> parse(const std::string& text);
};

}  // namespace sim::scenario
