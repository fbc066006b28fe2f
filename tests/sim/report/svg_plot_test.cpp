// Time plots as SVG and as the page's chart data: what is drawn, how dense input is bounded,
// and that the bytes are stable.
#include "sim/report/svg_plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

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

// The chart data of a week: every extreme and every cycle kept, within a bound, the same bytes.
TEST(TimePlotJson, AWeekKeepsItsExtremesAndCyclesWithinABound) {
  const std::string a = week_plot().json();
  EXPECT_EQ(a, week_plot().json());
  EXPECT_LT(a.size(), 400u * 1024);
  const nlohmann::json j = nlohmann::json::parse(a);
  EXPECT_EQ(j["name"], "depth");
  EXPECT_EQ(j["range"], nlohmann::json::parse("[0, 604800]"));
  EXPECT_EQ(j["wallStart"], kStart);
  ASSERT_EQ(j["series"].size(), 1u);
  const auto& xs = j["series"][0]["x"];
  const auto& ys = j["series"][0]["y"];
  ASSERT_EQ(xs.size(), ys.size());
  EXPECT_LE(xs.size(), 4u * TimePlot::kDataColumns);
  EXPECT_GT(xs.size(), static_cast<size_t>(TimePlot::kDataColumns));  // finer than the SVG
  EXPECT_EQ(xs.front(), 0);
  EXPECT_EQ(xs.back(), 604800);
  double lo = 1e9, hi = -1e9;
  for (const auto& y : ys) lo = std::min(lo, y.get<double>()), hi = std::max(hi, y.get<double>());
  EXPECT_NEAR(lo, 20, 1e-4);
  EXPECT_NEAR(hi, 40, 1e-4);
  // Half-hourly bands are further apart than a data column (177 s): each kept, by state.
  ASSERT_EQ(j["bands"].size(), 2u);
  EXPECT_EQ(j["bands"][0]["label"], "Priming");
  EXPECT_EQ(j["bands"][0]["spans"].size(), 336u);
  EXPECT_EQ(j["bands"][1]["spans"][0], nlohmann::json::parse("[64, 190]"));
  ASSERT_EQ(j["markers"].size(), 1u);
  EXPECT_EQ(j["markers"][0]["at"].size(), 336u);
  EXPECT_EQ(j["markers"][0]["notes"][335], "cycle 336");
  EXPECT_EQ(j["lines"],
            nlohmann::json::parse(R"([{"label":"threshold","color":"#d62728","y":5}])"));
}

// Spans closer than a data column merge into one with their whole extent; those further apart
// stay apart; a fixed range, whole numbers and gaps (NaN) are passed on.
TEST(TimePlotJson, CloseSpansMergeAndGapsStayGaps) {
  TimePlot p("pump", "Pump", "mL/min");
  p.set_time_range(0, 86400, kStart);  // a data column is 25.2 s
  p.set_y_range(-200, 200);
  p.set_whole_numbers();
  for (int i = 0; i < 1000; ++i) {
    p.add(Block{10.0 * i, 10.0 * i + 5, 0, i == 500 ? 120.0 : 60.0, "forward", "#2ca02c"});
  }
  p.add(Block{20000, 20100, -80, 0, "backward", "#9467bd"});
  p.add(Block{30000, 30100, -50, 0, "backward", "#9467bd"});
  p.add(Series{"rate", "#000", {{0, 1}, {10, NAN}, {20, 2}}, true});
  const nlohmann::json j = nlohmann::json::parse(p.json());
  EXPECT_EQ(j["y"], nlohmann::json::parse("[-200, 200]"));
  EXPECT_EQ(j["whole"], true);
  ASSERT_EQ(j["boxes"].size(), 2u);
  EXPECT_EQ(j["boxes"][0]["boxes"], nlohmann::json::parse("[[0, 9995, 0, 120]]"));
  EXPECT_EQ(j["boxes"][1]["boxes"],
            nlohmann::json::parse("[[20000, 20100, -80, 0], [30000, 30100, -50, 0]]"));
  EXPECT_EQ(j["series"][0]["y"], nlohmann::json::parse("[1, null, 2]"));
  EXPECT_EQ(j["series"][0]["steps"], true);
}

// The data stand in a <script> element of the page: no label can end it.
TEST(TimePlotJson, LabelsCannotEndTheScriptElement) {
  TimePlot p("x", "A </script> B", "cm");
  p.set_time_range(0, 10, kStart);
  p.add(Series{"</script><script>alert(1)", "#000", {{0, 1}, {10, 2}}, false});
  p.add(Marker{5, "m", "#000", "<!-- note"});
  const std::string text = p.json();
  EXPECT_EQ(text.find('<'), std::string::npos);
  const nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["title"], "A </script> B");
  EXPECT_EQ(j["series"][0]["label"], "</script><script>alert(1)");
  EXPECT_EQ(j["markers"][0]["notes"][0], "<!-- note");
}

}  // namespace
}  // namespace sim::report
