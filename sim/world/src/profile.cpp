// Piecewise profiles over scenario time.
#include "sim/world/profile.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sim::world {

namespace {

constexpr double kPi = 3.14159265358979323846;

}  // namespace

Segment storm_segment(TimeUs start, TimeUs end, double from, double peak, double to, TimeUs rise,
                      TimeUs recession) {
  Segment s{start, end, from, to, Shape::Storm};
  s.peak = peak;
  if (end > start) {
    const double length = static_cast<double>(end - start);
    s.crest = static_cast<double>(rise) / length;
    s.recession = static_cast<double>(recession) / length;
  }
  return s;
}

double shape_value(const Segment& s, double f) {
  switch (s.shape) {
    case Shape::Linear:
      break;
    case Shape::Storm: {
      if (f < s.crest) {
        // Rising limb: a half cosine, flat at the start and at the crest.
        const double x = f / s.crest;
        return s.from + (s.peak - s.from) * 0.5 * (1.0 - std::cos(kPi * x));
      }
      // Recession: exp(-t/T) from the crest, rescaled so that what is left at the segment's
      // end is zero and the value meets `to` there without a step.
      const double x = (f - s.crest) / (1.0 - s.crest);
      const double k = (1.0 - s.crest) / s.recession;
      // (exp(-kx) - exp(-k)) / (1 - exp(-k)), in a form that stays exact when the recession
      // is far longer than the segment (k near 0: nearly a straight line).
      const double h = (std::expm1(-k * x) - std::expm1(-k)) / -std::expm1(-k);
      return s.to + (s.peak - s.to) * h;
    }
  }
  return s.from + (s.to - s.from) * f;
}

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
  if (!std::isfinite(s.from) || !std::isfinite(s.to)) {
    throw std::invalid_argument("segment values must be finite numbers");
  }
  if (s.shape == Shape::Storm) {
    if (!std::isfinite(s.peak) || s.peak < s.from || s.peak < s.to) {
      throw std::invalid_argument("a storm's peak must not be below its start or end value");
    }
    if (!(s.crest > 0.0 && s.crest < 1.0)) {
      throw std::invalid_argument("a storm's crest must come after its start and before its end");
    }
    if (!(s.recession > 0.0) || !std::isfinite(s.recession)) {
      throw std::invalid_argument("a storm's recession time must be positive");
    }
  }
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
  return shape_value(s, f);
}

int64_t Profile::segment_at(TimeUs t) const {
  auto it = std::upper_bound(segments_.begin(), segments_.end(), t,
                             [](TimeUs x, const Segment& s) { return x < s.start; });
  if (it == segments_.begin() || t >= (it - 1)->end) return -1;
  return (it - 1) - segments_.begin();
}

}  // namespace sim::world
