// Min/max downsampling: per pixel column the first, lowest, highest and last point.
#include "sim/report/downsample.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace sim::report {

std::vector<Point> downsample_min_max(const std::vector<Point>& points, double x0, double x1,
                                      int columns) {
  std::vector<Point> out;
  if (columns < 1 || !(x1 >= x0)) return out;
  const double width = x1 > x0 ? x1 - x0 : 1.0;
  size_t i = 0;
  while (i < points.size()) {
    const Point& p = points[i];
    if (!(p.x >= x0 && p.x <= x1)) {
      ++i;
      continue;
    }
    const int col =
        std::min(columns - 1, static_cast<int>(std::floor((p.x - x0) / width * columns)));
    // The run of points in this column (a NaN y is a gap and is kept on its own).
    size_t first = i, lo = i, hi = i, last = i;
    size_t j = i;
    bool gap = std::isnan(p.y);
    if (!gap) {
      for (j = i + 1; j < points.size(); ++j) {
        const Point& q = points[j];
        if (!(q.x >= x0 && q.x <= x1) || std::isnan(q.y)) break;
        const int c =
            std::min(columns - 1, static_cast<int>(std::floor((q.x - x0) / width * columns)));
        if (c != col) break;
        if (q.y < points[lo].y) lo = j;
        if (q.y > points[hi].y) hi = j;
        last = j;
      }
    } else {
      j = i + 1;
    }
    std::array<size_t, 4> keep{first, lo, hi, last};
    std::sort(keep.begin(), keep.end());
    for (size_t k = 0; k < keep.size(); ++k) {
      if (k == 0 || keep[k] != keep[k - 1]) out.push_back(points[keep[k]]);
    }
    i = j;
  }
  return out;
}

BoundedSeries::BoundedSeries(double x0, double x1, int columns, size_t cap)
    : x0_(x0), x1_(x1), columns_(std::max(1, columns)), cap_(std::max<size_t>(cap, 16)) {}

void BoundedSeries::add(Point p) {
  // Room for the whole series up to its next reduction, taken once: a run adds a point to each
  // series every simulated second.
  if (points_.capacity() <= cap_) points_.reserve(cap_ + 1);
  points_.push_back(p);
  if (points_.size() > cap_) reduce();
}

void BoundedSeries::reduce() {
  for (;;) {
    std::vector<Point> kept = downsample_min_max(points_, x0_, x1_, columns_);
    // Consecutive gaps draw as one.
    std::vector<Point> folded;
    folded.reserve(kept.size());
    for (const Point& p : kept) {
      if (std::isnan(p.y) && !folded.empty() && std::isnan(folded.back().y)) continue;
      folded.push_back(p);
    }
    points_ = std::move(folded);
    if (points_.size() <= cap_ / 2) return;
    if (columns_ == 1) {
      points_.erase(std::remove_if(points_.begin(), points_.end(),
                                   [](const Point& p) { return std::isnan(p.y); }),
                    points_.end());
      points_ = downsample_min_max(points_, x0_, x1_, 1);
      return;
    }
    columns_ /= 2;
  }
}

}  // namespace sim::report
