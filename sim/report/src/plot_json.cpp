// A time plot as JSON for the page's chart code (sim/report/page/charts.js): the same content
// as its SVG, lines reduced to kDataColumns min/max columns (more than the plot is wide, so a
// zoomed chart still shows detail), spans that touch at that resolution merged. Numbers are
// written short and the same on every run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>

#include "sim/report/svg_plot.h"
#include "sim/report/text_escape.h"

namespace sim::report {

namespace {

// Times to the millisecond, values to six significant digits; NaN as null.
std::string time_number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}
std::string value_number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return std::string(buf) == "-0" ? "0" : buf;
}

template <typename T, typename F>
std::string array(const std::vector<T>& items, F&& each) {
  std::string o = "[";
  for (size_t i = 0; i < items.size(); ++i) o += (i ? "," : "") + each(items[i]);
  return o + "]";
}

std::string label_color(const std::string& label, const std::string& color) {
  return "\"label\":" + json_string(label) + ",\"color\":" + json_string(color);
}

// Items grouped by label and colour, in the order each group first comes.
template <typename T>
std::vector<std::vector<const T*>> groups(const std::vector<T>& items) {
  std::vector<std::vector<const T*>> out;
  std::map<std::tuple<std::string, std::string>, size_t> index;
  for (const T& i : items) {
    const auto [it, added] = index.try_emplace(std::make_tuple(i.label, i.color), out.size());
    if (added) out.emplace_back();
    out[it->second].push_back(&i);
  }
  return out;
}

std::string series_json(const Series& s, double t0, double t1) {
  const std::vector<Point> pts = downsample_min_max(s.points, t0, t1, TimePlot::kDataColumns);
  std::string x = "[", y = "[";
  for (size_t i = 0; i < pts.size(); ++i) {
    x += (i ? "," : "") + time_number(pts[i].x);
    y += (i ? "," : "") + value_number(pts[i].y);
  }
  return "{" + label_color(s.label, s.color) + ",\"steps\":" + (s.steps ? "true" : "false") +
         ",\"dashed\":" + (s.dashed ? "true" : "false") + ",\"x\":" + x + "],\"y\":" + y + "]}";
}

// Bands of one kind, those closer than `gap` merged.
std::string bands_json(const std::vector<const Band*>& g, double gap) {
  std::vector<std::pair<double, double>> spans;
  for (const Band* b : g) {
    if (!spans.empty() && b->x0 <= spans.back().second + gap) {
      spans.back().second = std::max(spans.back().second, b->x1);
    } else {
      spans.push_back({b->x0, b->x1});
    }
  }
  std::string o = "{" + label_color(g[0]->label, g[0]->color) + ",\"spans\":[";
  for (size_t i = 0; i < spans.size(); ++i) {
    o += std::string(i ? "," : "") + "[" + time_number(spans[i].first) + "," +
         time_number(spans[i].second) + "]";
  }
  return o + "]}";
}

// Blocks of one kind, those closer than `gap` merged into one spanning all their values.
std::string blocks_json(const std::vector<const Block*>& g, double gap) {
  struct Box {
    double x0, x1, lo, hi;
  };
  std::vector<Box> boxes;
  for (const Block* b : g) {
    const double lo = std::min(b->y0, b->y1), hi = std::max(b->y0, b->y1);
    if (!boxes.empty() && b->x0 <= boxes.back().x1 + gap) {
      Box& last = boxes.back();
      last.x1 = std::max(last.x1, b->x1);
      last.lo = std::min(last.lo, lo);
      last.hi = std::max(last.hi, hi);
    } else {
      boxes.push_back({b->x0, b->x1, lo, hi});
    }
  }
  std::string o = "{" + label_color(g[0]->label, g[0]->color) + ",\"boxes\":[";
  for (size_t i = 0; i < boxes.size(); ++i) {
    const Box& b = boxes[i];
    o += std::string(i ? "," : "") + "[" + time_number(b.x0) + "," + time_number(b.x1) + "," +
         value_number(b.lo) + "," + value_number(b.hi) + "]";
  }
  return o + "]}";
}

std::string markers_json(const std::vector<const Marker*>& g) {
  std::string at = "[", notes = "[";
  for (size_t i = 0; i < g.size(); ++i) {
    at += (i ? "," : "") + time_number(g[i]->x);
    notes += (i ? "," : "") + json_string(g[i]->note);
  }
  return "{" + label_color(g[0]->label, g[0]->color) + ",\"at\":" + at + "],\"notes\":" + notes +
         "]}";
}

}  // namespace

std::string TimePlot::json() const {
  const double gap = (t1_ - t0_) / kDataColumns;  // spans closer than this are merged
  std::string o = "{\"name\":" + json_string(name_) + ",\"title\":" + json_string(title_) +
                  ",\"yLabel\":" + json_string(y_label_);
  o += ",\"range\":[" + time_number(t0_) + "," + time_number(t1_) + "]";
  o += ",\"wallStart\":" + std::to_string(wall_start_s_);
  if (fixed_y_) o += ",\"y\":[" + value_number(y_lo_) + "," + value_number(y_hi_) + "]";
  if (whole_numbers_) o += ",\"whole\":true";
  o += ",\"series\":" + array(series_, [&](const Series& s) { return series_json(s, t0_, t1_); });
  o += ",\"bands\":" +
       array(groups(bands_), [&](const std::vector<const Band*>& g) { return bands_json(g, gap); });
  o += ",\"boxes\":" + array(groups(blocks_), [&](const std::vector<const Block*>& g) {
         return blocks_json(g, gap);
       });
  o += ",\"lines\":" + array(hlines_, [](const HLine& h) {
         return "{" + label_color(h.label, h.color) + ",\"y\":" + value_number(h.y) + "}";
       });
  o += ",\"markers\":" + array(groups(markers_), markers_json);
  return o + "}";
}

}  // namespace sim::report
