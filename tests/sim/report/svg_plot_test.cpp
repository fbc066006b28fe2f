// SVG time plots: what is drawn, how dense input is bounded, and that the bytes are stable.
#include "sim/report/svg_plot.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sim::report {
namespace {

constexpr int64_t kStart = 1781258460;  // 2026-06-12 10:01:00 UTC

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A week of depth, one point per second, with the firmware's cycles as bands and markers.
TimePlot week_plot() {
  TimePlot p("depth", "Water depth", "cm");
  p.set_time_range(0, 7 * 86400, kStart);
  Series depth{"water depth", "#1f77b4", {}, false};
  for (int i = 0; i <= 7 * 86400; ++i) {
    depth.points.push_back({static_cast<double>(i), 30 + 10 * std::sin(i / 30000.0)});
  }
  p.add(std::move(depth));
  p.add(HLine{5, "threshold", "#d62728"});
  for (int c = 0; c < 7 * 48; ++c) {
    const double t = 1800.0 * c + 60;
    p.add(Band{t, t + 4, "Priming", "#ffe9a8"});
    p.add(Band{t + 4, t + 130, "Sampling", "#c8f0c8"});
    p.add(Marker{t, "sampling cycle", "#555", "cycle " + std::to_string(c + 1)});
  }
  return p;
}

TEST(TimePlot, SameInputSameBytesAndAWeekStaysSmall) {
  const std::string a = week_plot().svg();
  const std::string b = week_plot().svg();
  EXPECT_EQ(a, b);
  // 604801 points and 672 bands reduced to what 856 pixel columns can show.
  EXPECT_LT(a.size(), 200u * 1024);
  EXPECT_EQ(count(a, "class=\"data series\""), 1u);
  // Half-hourly bands are over a pixel apart at a week's scale (707 s per pixel), so they stay
  // apart; markers one per cycle.
  EXPECT_EQ(count(a, "class=\"data marker\""), 336u);
  EXPECT_GT(count(a, "class=\"data band\""), 300u);
  EXPECT_NE(a.find("data-plot=\"depth\""), std::string::npos);
  EXPECT_NE(a.find(">Jun 13<"), std::string::npos);
  EXPECT_NE(a.find(">threshold<"), std::string::npos);
}

TEST(TimePlot, SpansCloserThanAPixelMergeAndKeepTheirExtent) {
  TimePlot p("pump", "Pump", "mL/min");
  p.set_time_range(0, 86400, kStart);
  p.set_y_range(0, 200);
  // 1000 blocks 10 s apart: about a tenth of a pixel each at a day's scale.
  for (int i = 0; i < 1000; ++i) {
    p.add(Block{10.0 * i, 10.0 * i + 5, 0, i == 500 ? 120.0 : 60.0, "forward", "#2ca02c"});
  }
  const std::string svg = p.svg();
  EXPECT_EQ(count(svg, "class=\"data block\""), 1u);
  EXPECT_NE(svg.find("1000 spans"), std::string::npos);
  // The tallest block sets the merged height: 120 of 200 over the 190 pixels of the plot area.
  EXPECT_NE(svg.find("height=\"114\""), std::string::npos);
}

TEST(TimePlot, EmptyPlotSaysSoAndDrawsNoData) {
  TimePlot p("telemetry", "Telemetry sends", "sends");
  p.set_time_range(0, 90, kStart);
  p.add(Series{"delivered", "#2ca02c", {}, true});
  EXPECT_TRUE(p.empty());
  const std::string svg = p.svg();
  EXPECT_EQ(count(svg, "class=\"data"), 0u);
  EXPECT_NE(svg.find(">no data<"), std::string::npos);
  // Ticks still label the time range.
  EXPECT_NE(svg.find(">10:01:30<"), std::string::npos);
}

TEST(TimePlot, PointsMapInsideThePlotAreaAndStepsHoldTheirValue) {
  TimePlot p("bottle", "Bottle", "mL");
  p.set_time_range(0, 100, kStart);
  p.set_y_range(0, 200);
  p.add(Series{"bottle", "#000", {{0, 0}, {50, 100}, {100, 100}}, true});
  const std::string svg = p.svg();
  const std::string head = "class=\"data series\" d=\"";
  const size_t at = svg.find(head);
  ASSERT_NE(at, std::string::npos);
  const size_t from = at + head.size();
  // Left edge 64, right edge 920; the y axis runs from the bottom (0) up to the top (200).
  const std::string d = svg.substr(from, svg.find('"', from) - from);
  EXPECT_EQ(d.substr(0, 3), "M64");
  EXPECT_NE(d.find("H492V"), std::string::npos);  // held at 0 until t = 50 s, then up
  EXPECT_NE(d.find("H920"), std::string::npos);
  EXPECT_EQ(d.find('L'), std::string::npos);
}

TEST(TimePlot, LabelsAreEscaped) {
  TimePlot p("x<1>", "A & B", "\"cm\"");
  p.set_time_range(0, 10, kStart);
  p.add(Series{"<script>", "#000", {{0, 1}, {10, 2}}, false});
  const std::string svg = p.svg();
  EXPECT_EQ(svg.find("<script>"), std::string::npos);
  EXPECT_NE(svg.find("&lt;script&gt;"), std::string::npos);
  EXPECT_NE(svg.find("A &amp; B"), std::string::npos);
  EXPECT_NE(svg.find("data-plot=\"x&lt;1&gt;\""), std::string::npos);
}

}  // namespace
}  // namespace sim::report
