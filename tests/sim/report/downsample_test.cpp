// Min/max downsampling of dense series, and series kept within a bound as they grow.
#include "sim/report/downsample.h"

#include "sim/report/svg_plot.h"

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

// The plot drawn from `points` over [0, end] (its SVG, which is what a report shows).
std::string plot_of(const std::vector<Point>& points, double end) {
  TimePlot p("p", "P", "y");
  p.set_time_range(0, end, 0);
  p.add(Series{"y", "#000", points, false});
  return p.svg();
}

// Added a point at a time, a series stays within its cap and draws, over the range it was
// made for, the same plot as every point would: a week of seconds with spikes, gaps (an hour
// and single seconds) and steps.
TEST(BoundedSeries, AWeekAddedPointByPointDrawsTheSamePlotWithinItsCap) {
  const double end = 7 * 86400;
  struct Case {
    const char* what;
    double (*y)(int i);
  } cases[] = {
      {"a wave with spikes",
       [](int i) { return i == 123457   ? 80.0
                          : i == 400001 ? -12.0
                                        : 30 + 5 * std::sin(i / 2e4); }},
      {"gaps",
       [](int i) {
         if ((i >= 200000 && i < 203600) || i % 50000 == 7) return static_cast<double>(NAN);
         return std::fmod(i * 0.37, 11.0);
       }},
      {"steps", [](int i) { return static_cast<double>(i / 3600 % 5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr size_t kCap = 8192;
    BoundedSeries bounded(0, end, TimePlot::kPlotWidth, kCap);
    std::vector<Point> all;
    size_t most = 0;
    for (int i = 0; i <= 7 * 86400; ++i) {
      const Point p{static_cast<double>(i), c.y(i)};
      all.push_back(p);
      bounded.add(p);
      most = std::max(most, bounded.points().size());
    }
    EXPECT_LE(most, kCap);
    EXPECT_LT(bounded.points().size(), all.size() / 50);
    EXPECT_EQ(bounded.columns(), TimePlot::kPlotWidth);
    EXPECT_EQ(plot_of(bounded.points(), end), plot_of(all, end));
  }
}

// A series with a gap in every other second cannot be drawn the same within the cap: it stays
// within it anyway, in x order, with its lowest and highest points.
TEST(BoundedSeries, GapsEverywhereStillStayWithinTheCapAndKeepTheExtremes) {
  constexpr size_t kCap = 1000;
  BoundedSeries bounded(0, 100000, TimePlot::kPlotWidth, kCap);
  size_t most = 0;
  for (int i = 0; i <= 100000; ++i) {
    const double y = i % 2 ? NAN : i == 77778 ? 500.0 : i == 3332 ? -500.0 : std::sin(i);
    bounded.add({static_cast<double>(i), y});
    most = std::max(most, bounded.points().size());
  }
  EXPECT_LE(most, kCap);
  const std::vector<Point>& pts = bounded.points();
  EXPECT_TRUE(std::is_sorted(pts.begin(), pts.end(),
                             [](const Point& a, const Point& b) { return a.x < b.x; }));
  const auto has = [&](double y) {
    return std::any_of(pts.begin(), pts.end(), [y](const Point& p) { return p.y == y; });
  };
  EXPECT_TRUE(has(500.0));
  EXPECT_TRUE(has(-500.0));
}

}  // namespace
}  // namespace sim::report
