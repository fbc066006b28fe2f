// A plot over time: lines, coloured background bands, blocks, horizontal reference lines and
// vertical markers. Written as a self-contained SVG element (lines downsampled to the plot's
// width, wall-clock time ticks, a value axis and a legend) and as JSON for the page's chart
// code (plot_json.cpp). The same input gives the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/report/downsample.h"

namespace sim::report {

struct Series {
  std::string label;
  std::string color;
  std::vector<Point> points;  // x in seconds since power-on, in x order; a NaN y breaks the line
  bool steps = false;         // hold each value until the next point
  bool dashed = false;        // for a line drawn over another
};

// A span of time shaded across the whole height, such as a state of the firmware.
struct Band {
  double x0, x1;
  std::string label;
  std::string color;
};

// A rectangle in data coordinates, such as a stretch of pumping.
struct Block {
  double x0, x1, y0, y1;
  std::string label;
  std::string color;
};

struct HLine {
  double y;
  std::string label;
  std::string color;
};

// A vertical line at one time; `note` becomes its tooltip.
struct Marker {
  double x;
  std::string label;
  std::string color;
  std::string note;
};

class TimePlot {
 public:
  static constexpr int kWidth = 960;
  static constexpr int kLeft = 64;   // room for the value labels
  static constexpr int kRight = 40;  // room for the last time label
  static constexpr int kPlotHeight = 190;
  static constexpr int kBottom = 34;                          // room for the time labels
  static constexpr int kPlotWidth = kWidth - kLeft - kRight;  // the columns lines are drawn in
  // The min/max columns of the lines in json(): enough for a chart zoomed in fourfold.
  static constexpr int kDataColumns = 4 * kPlotWidth;

  // `name` identifies the plot in the page (data-plot attribute).
  TimePlot(std::string name, std::string title, std::string y_label);

  // Times shown, in seconds since power-on; power-on was `wall_start_s` (seconds since 1970).
  void set_time_range(double t0_s, double t1_s, int64_t wall_start_s);
  // A fixed value range; without one the range fits the data.
  void set_y_range(double lo, double hi);
  // Value ticks at whole numbers only, for counts.
  void set_whole_numbers() { whole_numbers_ = true; }

  void add(Series s) { series_.push_back(std::move(s)); }
  void add(Band b) { bands_.push_back(std::move(b)); }
  void add(Block b) { blocks_.push_back(std::move(b)); }
  void add(HLine h) { hlines_.push_back(std::move(h)); }
  void add(Marker m) { markers_.push_back(std::move(m)); }

  // True when nothing would be drawn in the plot area.
  bool empty() const;
  std::string svg() const;
  // {"name", "title", "yLabel", "range": [t0, t1], "wallStart", "y": [lo, hi] (fixed only),
  //  "whole" (whole numbers only), "series": [{"label", "color", "steps", "dashed", "x", "y"}],
  //  "bands": [{"label", "color", "spans": [[x0, x1]]}], "boxes": [{..., "boxes": [[x0, x1,
  //  y0, y1]]}], "lines": [{..., "y"}], "markers": [{..., "at": [x], "notes": [text]}]}: the
  // marks grouped by label and colour, as charts.js draws them. Text is safe in a <script>.
  std::string json() const;

  int plot_width() const { return kPlotWidth; }
  const std::string& name() const { return name_; }

 private:
  struct Legend;
  std::pair<double, double> y_range() const;
  std::string time_note(double x0, double x1) const;

  std::string name_, title_, y_label_;
  double t0_ = 0, t1_ = 1;
  int64_t wall_start_s_ = 0;
  bool fixed_y_ = false;
  bool whole_numbers_ = false;
  double y_lo_ = 0, y_hi_ = 1;
  std::vector<Series> series_;
  std::vector<Band> bands_;
  std::vector<Block> blocks_;
  std::vector<HLine> hlines_;
  std::vector<Marker> markers_;
};

}  // namespace sim::report
