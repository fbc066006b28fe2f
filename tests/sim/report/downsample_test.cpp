// Min/max downsampling of dense series.
#include "sim/report/downsample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace sim::report {
namespace {

// A week of one point per second: a slow wave with one spike up and one down.
std::vector<Point> week_with_spikes() {
  std::vector<Point> pts;
  for (int i = 0; i <= 7 * 86400; ++i) {
    double y = 30 + 5 * std::sin(i / 20000.0);
    if (i == 123457) y = 80;
    if (i == 400001) y = -12;
    pts.push_back({static_cast<double>(i), y});
  }
  return pts;
}

TEST(Downsample, KeepsEveryExtremeAndAtMostFourPointsPerColumn) {
  const std::vector<Point> pts = week_with_spikes();
  const int columns = 880;
  const std::vector<Point> out = downsample_min_max(pts, 0, 7 * 86400, columns);
  EXPECT_LE(out.size(), static_cast<size_t>(4 * columns));
  EXPECT_GE(out.size(), static_cast<size_t>(columns));
  const auto y_of = [](const Point& p) { return p.y; };
  std::vector<double> ys;
  std::transform(out.begin(), out.end(), std::back_inserter(ys), y_of);
  EXPECT_EQ(*std::max_element(ys.begin(), ys.end()), 80);
  EXPECT_EQ(*std::min_element(ys.begin(), ys.end()), -12);
  // In x order, first and last points kept.
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end(),
                             [](const Point& a, const Point& b) { return a.x < b.x; }));
  EXPECT_EQ(out.front().x, 0);
  EXPECT_EQ(out.back().x, 7 * 86400);
  // Every column's range is kept: the reduced series' min and max per column match the input's.
  const double w = 7 * 86400.0 / columns;
  for (int c : {0, 140, 141, 462, 879}) {
    double lo_in = INFINITY, hi_in = -INFINITY, lo_out = INFINITY, hi_out = -INFINITY;
    for (const Point& p : pts) {
      if (std::min(columns - 1, static_cast<int>(p.x / w)) == c) {
        lo_in = std::min(lo_in, p.y), hi_in = std::max(hi_in, p.y);
      }
    }
    for (const Point& p : out) {
      if (std::min(columns - 1, static_cast<int>(p.x / w)) == c) {
        lo_out = std::min(lo_out, p.y), hi_out = std::max(hi_out, p.y);
      }
    }
    EXPECT_EQ(lo_in, lo_out) << "column " << c;
    EXPECT_EQ(hi_in, hi_out) << "column " << c;
  }
}

TEST(Downsample, SparseSeriesPassUnchangedAndEdgeCasesGiveNothing) {
  const std::vector<Point> sparse{{0, 1}, {10, 5}, {20, 2}, {30, 2}};
  const std::vector<Point> out = downsample_min_max(sparse, 0, 30, 100);
  ASSERT_EQ(out.size(), sparse.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].x, sparse[i].x);
    EXPECT_EQ(out[i].y, sparse[i].y);
  }
  EXPECT_TRUE(downsample_min_max({}, 0, 10, 100).empty());
  EXPECT_TRUE(downsample_min_max(sparse, 0, 30, 0).empty());
  EXPECT_TRUE(downsample_min_max(sparse, 30, 0, 10).empty());
}

TEST(Downsample, DropsPointsOutsideTheRangeAndKeepsGaps) {
  std::vector<Point> pts;
  for (int i = -50; i <= 150; ++i) {
    pts.push_back({static_cast<double>(i), i == 40 || i == 41 ? NAN : static_cast<double>(i % 7)});
  }
  const std::vector<Point> out = downsample_min_max(pts, 0, 100, 10);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front().x, 0);
  EXPECT_EQ(out.back().x, 100);
  const size_t gaps =
      std::count_if(out.begin(), out.end(), [](const Point& p) { return std::isnan(p.y); });
  EXPECT_EQ(gaps, 2u);
  // The points either side of the gap stay, so the line stops and starts where the data does.
  const auto at = [&](double x) {
    return std::any_of(out.begin(), out.end(), [x](const Point& p) { return p.x == x; });
  };
  EXPECT_TRUE(at(39));
  EXPECT_TRUE(at(42));
}

}  // namespace
}  // namespace sim::report
