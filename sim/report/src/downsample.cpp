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

}  // namespace sim::report
