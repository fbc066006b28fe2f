// A quantity that follows the scenario over time (water depth, battery voltage): a sequence of
// segments, each shaping the value between its start and its end.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "sim/clock.h"

namespace sim::world {

// How a segment moves from its first value to its last. A shape is a pure function of the
// fraction of the segment passed (see shape_value()).
enum class Shape : uint8_t {
  Linear,  // a straight ramp; a hold when both values are equal
  Storm,   // a storm pulse: a smooth rise to a crest, then an exponential recession
};

struct Segment {
  TimeUs start;  // scenario time (since power-on) at which the segment begins
  TimeUs end;    // end > start (a jump between two points at one time has end == start)
  double from;   // value at start
  double to;     // value at end
  Shape shape = Shape::Linear;
  // Storm pulses only (see storm_segment()):
  double peak = 0.0;       // value at the crest, not below `from` or `to`
  double crest = 0.0;      // fraction of the segment at which the crest comes, 0 < crest < 1
  double recession = 0.0;  // recession time constant as a fraction of the segment, > 0
};

// A storm pulse over [start, end): from `from` it rises over `rise` to `peak` along a half
// cosine (gentle start, rounded crest), then recedes towards `to` like a reservoir draining,
// with the time constant `recession`, normalised so that it reaches `to` exactly at `end`.
Segment storm_segment(TimeUs start, TimeUs end, double from, double peak, double to, TimeUs rise,
                      TimeUs recession);

// Value of segment `s` at fraction `f` (0..1) of its length.
double shape_value(const Segment& s, double f);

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

  // Appends a segment; it must not start before the previous one ends, and a storm's figures
  // must make a pulse (see Segment). Throws std::invalid_argument otherwise. Between segments
  // the last value holds.
  void add_segment(const Segment& s);

  // Value at scenario time `t`.
  double at(TimeUs t) const;
  // Index of the segment that `t` falls in (start <= t < end), -1 between or outside them.
  int64_t segment_at(TimeUs t) const;
  const std::vector<Segment>& segments() const { return segments_; }

 private:
  double initial_ = 0.0;
  std::vector<Segment> segments_;
};

}  // namespace sim::world
