// Reduction of dense series to what a plot of a given width can show, keeping every extreme.
#pragma once

#include <vector>

namespace sim::report {

struct Point {
  double x;
  double y;
};

// For each of `columns` equal columns of [x0, x1]: the first, the lowest, the highest and the
// last point, in their original order (fewer when they coincide). `points` are in x order;
// points outside [x0, x1] are dropped. The lines drawn through the result cover the same pixels
// as those through all points.
std::vector<Point> downsample_min_max(const std::vector<Point>& points, double x0, double x1,
                                      int columns);

}  // namespace sim::report
