// Piecewise profiles over scenario time.
#include "sim/world/profile.h"

#include <algorithm>
#include <stdexcept>

namespace sim::world {

Profile Profile::constant(double value) {
  Profile p;
  p.initial_ = value;
  return p;
}

Profile Profile::from_points(const std::vector<Point>& points) {
  if (points.empty()) throw std::invalid_argument("a profile needs at least one point");
  Profile p;
  p.initial_ = points.front().value;
  for (size_t i = 1; i < points.size(); ++i) {
    const Point& a = points[i - 1];
    const Point& b = points[i];
    if (b.at < a.at) throw std::invalid_argument("profile points are out of time order");
    // Two points at the same time make a segment of no length: a jump to the second value.
    p.segments_.push_back({a.at, b.at, a.value, b.value, Shape::Linear});
  }
  return p;
}

void Profile::add_segment(const Segment& s) {
  if (s.end <= s.start) throw std::invalid_argument("a segment must end after it starts");
  if (!segments_.empty() && s.start < segments_.back().end) {
    throw std::invalid_argument("segments overlap or are out of time order");
  }
  if (segments_.empty()) initial_ = s.from;
  segments_.push_back(s);
}

double Profile::at(TimeUs t) const {
  // The last segment that has started by `t`.
  auto it = std::upper_bound(segments_.begin(), segments_.end(), t,
                             [](TimeUs x, const Segment& s) { return x < s.start; });
  if (it == segments_.begin()) return initial_;
  const Segment& s = *(it - 1);
  if (t >= s.end) return s.to;  // also every jump, whose end is its start
  const double f = static_cast<double>(t - s.start) / static_cast<double>(s.end - s.start);
  switch (s.shape) {
    case Shape::Linear:
      break;
  }
  return s.from + (s.to - s.from) * f;
}

}  // namespace sim::world
