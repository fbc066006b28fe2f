// Reduction of dense series to what a plot of a given width can show, keeping every extreme.
#pragma once

#include <cstddef>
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

// A series that grows a point at a time and never holds more than `cap` points. Each time it
// passes the cap it is reduced as a plot of [x0, x1] `columns` wide draws it
// (downsample_min_max, each run of gaps folded into one gap), so that such a plot of it is the
// same as one of every point. Should that leave more than half the cap (gaps in every column),
// the columns are halved, down to one, and at one column gaps are dropped: every column's first,
// lowest, highest and last point stay.
class BoundedSeries {
 public:
  BoundedSeries(double x0, double x1, int columns, size_t cap);

  void add(Point p);  // in x order
  const std::vector<Point>& points() const { return points_; }
  int columns() const { return columns_; }  // of the reduction in use

 private:
  void reduce();

  double x0_, x1_;
  int columns_;
  size_t cap_;
  std::vector<Point> points_;
};

}  // namespace sim::report
