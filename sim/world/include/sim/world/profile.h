// A quantity that follows the scenario over time (water depth, battery voltage): a sequence of
// segments, each shaping the value between its start and its end.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "sim/clock.h"

namespace sim::world {

// How a segment moves from its first value to its last. Only straight ramps exist so far; a
// shape is a function of the fraction of the segment passed, so new shapes slot in here.
enum class Shape : uint8_t { Linear };

struct Segment {
  TimeUs start;  // scenario time (since power-on) at which the segment begins
  TimeUs end;    // end > start (a jump between two points at one time has end == start)
  double from;   // value at start
  double to;     // value at end
  Shape shape = Shape::Linear;
};

struct Point {
  TimeUs at;
  double value;
};

class Profile {
 public:
  // A value that never changes.
  static Profile constant(double value);
  // Straight lines between the points, the first value before the first point and the last
  // after the last. Points must be in time order; two points at the same time make a jump.
  // Throws std::invalid_argument on an empty list or points out of order.
  static Profile from_points(const std::vector<Point>& points);

  // Appends a segment; it must not start before the previous one ends. Throws
  // std::invalid_argument otherwise. Between segments the last value holds.
  void add_segment(const Segment& s);

  // Value at scenario time `t`.
  double at(TimeUs t) const;
  const std::vector<Segment>& segments() const { return segments_; }

 private:
  double initial_ = 0.0;
  std::vector<Segment> segments_;
};

}  // namespace sim::world
