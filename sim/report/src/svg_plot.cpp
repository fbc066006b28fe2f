// SVG rendering of a time plot. Coordinates are written with one decimal, so the output is
// compact and the same on every run.
#include "sim/report/svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>

#include "sim/report/scale.h"
#include "sim/report/text_escape.h"

namespace sim::report {

namespace {

// 12.04 becomes "12.0" and then "12"; -0.04 becomes "-0.0", then "0.0" and "0". The sign has to go
// first, or the shortening would leave "-0".
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s = buf;
  if (s == "-0.0") s = "0.0";
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

// A shaded span in pixels, possibly several input spans merged because they touch at this scale.
struct PixelSpan {
  // Pixels grow downwards, so y0 is the upper edge. When spans merge, count adds up, while note
  // stays that of the first one.
  double x0, x1, y0, y1;
  std::string label, color, note;
  int count;
};

enum class Swatch { kLine, kDashed, kBox, kVertical };

}  // namespace

// Collects the entries of a plot's legend. The order of calls matters: add for each entry, then
// layout, which sets the positions and the number of rows, then svg, which only reads them.
struct TimePlot::Legend {
  struct Item {
    Swatch swatch;
    std::string label, color;
    double x, y;
  };
  std::vector<Item> items;
  int rows = 0;

  void add(Swatch s, const std::string& label, const std::string& color) {
    // An unlabelled item gets no entry, and items equal in swatch, label and colour share one, so
    // many markers of one kind appear once.
    if (label.empty()) return;
    for (const Item& i : items) {
      if (i.swatch == s && i.label == label && i.color == color) return;
    }
    items.push_back({s, label, color, 0, 0});
  }
  // Places the items in rows across `width`, starting at `left`.
  void layout(double left, double width) {
    double x = left;
    rows = items.empty() ? 0 : 1;
    for (Item& i : items) {
      // The text width is an estimate of 7 px per byte, as nothing here can measure the font:
      // "depth" takes 34 + 35 = 69 px, and the next item starts 79 px further on.
      const double w = 34 + 7.0 * static_cast<double>(i.label.size());
      // An item too wide for any row stays where it is if it is already first in its row;
      // otherwise an empty row would come before it.
      if (x > left && x + w > left + width) {
        x = left;
        ++rows;
      }
      i.x = x;
      i.y = 14 + 18.0 * (rows - 1);
      x += w + 10;
    }
  }
  std::string svg() const {
    std::string o = "<g class=\"legend\">";
    for (const Item& i : items) {
      const std::string c = html_escape(i.color);
      const double sy = i.y - 4;
      switch (i.swatch) {
        case Swatch::kLine:
        case Swatch::kDashed:
          o += "<line x1=\"" + num(i.x) + "\" y1=\"" + num(sy) + "\" x2=\"" + num(i.x + 24) +
               "\" y2=\"" + num(sy) + "\" stroke=\"" + c + "\" stroke-width=\"2\"" +
               (i.swatch == Swatch::kDashed ? " stroke-dasharray=\"6 3\"" : "") + "/>";
          break;
        case Swatch::kBox:
          o += "<rect x=\"" + num(i.x + 4) + "\" y=\"" + num(sy - 6) +
               "\" width=\"16\" height=\"12\" fill=\"" + c + "\"/>";
          break;
        case Swatch::kVertical:
          o += "<line x1=\"" + num(i.x + 12) + "\" y1=\"" + num(sy - 7) + "\" x2=\"" +
               num(i.x + 12) + "\" y2=\"" + num(sy + 7) + "\" stroke=\"" + c +
               "\" stroke-width=\"2\"/>";
          break;
      }
      o += "<text x=\"" + num(i.x + 30) + "\" y=\"" + num(i.y) + "\">" + html_escape(i.label) +
           "</text>";
    }
    return o + "</g>";
  }
};

TimePlot::TimePlot(std::string name, std::string title, std::string y_label)
    : name_(std::move(name)), title_(std::move(title)), y_label_(std::move(y_label)) {}

void TimePlot::set_time_range(double t0_s, double t1_s, int64_t wall_start_s) {
  t0_ = t0_s;
  // An end that is not after the start is moved to one second after it, so the time scale always
  // has some width.
  t1_ = t1_s > t0_s ? t1_s : t0_s + 1;
  wall_start_s_ = wall_start_s;
}

void TimePlot::set_y_range(double lo, double hi) {
  fixed_y_ = true;
  y_lo_ = lo;
  y_hi_ = hi > lo ? hi : lo + 1;
}

// Reference lines do not count as data: a plot with nothing else still says "no data".
bool TimePlot::empty() const {
  for (const Series& s : series_) {
    if (!s.points.empty()) return false;
  }
  return bands_.empty() && blocks_.empty() && markers_.empty();
}

// Without a fixed range, the range comes from the points inside the time range and from all blocks
// and reference lines, whatever their time.
std::pair<double, double> TimePlot::y_range() const {
  if (fixed_y_) return {y_lo_, y_hi_};
  double lo = INFINITY, hi = -INFINITY;
  auto take = [&](double y) {
    // NaN marks a gap in a series, and an infinite value would spoil the range, so neither takes
    // part.
    if (!std::isfinite(y)) return;
    lo = std::min(lo, y);
    hi = std::max(hi, y);
  };
  for (const Series& s : series_) {
    for (const Point& p : s.points) {
      if (p.x >= t0_ && p.x <= t1_) take(p.y);
    }
  }
  for (const Block& b : blocks_) take(b.y0), take(b.y1);
  for (const HLine& h : hlines_) take(h.y);
  // A little room, so that a line at an extreme does not run along the frame.
  const double pad = hi > lo ? (hi - lo) * 0.04 : 0;
  // Values from 2 to 12 are padded to 1.6 and 12.4 and give an axis from 0 to 15. With no values
  // at all, lo is still above hi and nice_range answers 0 to 1.
  return nice_range(lo - pad, hi + pad);
}

std::string TimePlot::time_note(double x0, double x1) const {
  const auto at = [&](double x) {
    // Rounds down to the whole second, also for a time before the start of the run.
    return wall_text(wall_start_s_ + static_cast<int64_t>(std::floor(x)));
  };
  return x1 > x0 ? at(x0) + " to " + at(x1) : at(x0);
}

std::string TimePlot::svg() const {
  // The legend is laid out before anything is drawn, because its number of rows decides where the
  // plot area begins: one row puts the top at 28, two at 46. The picture grows by that much, while
  // the plot area keeps its height.
  Legend legend;
  for (const Series& s : series_) {
    legend.add(s.dashed ? Swatch::kDashed : Swatch::kLine, s.label, s.color);
  }
  for (const HLine& h : hlines_) legend.add(Swatch::kDashed, h.label, h.color);
  for (const Marker& m : markers_) legend.add(Swatch::kVertical, m.label, m.color);
  for (const Block& b : blocks_) legend.add(Swatch::kBox, b.label, b.color);
  for (const Band& b : bands_) legend.add(Swatch::kBox, b.label, b.color);
  legend.layout(kLeft, plot_width());

  const double top = 10 + 18.0 * legend.rows;
  const double left = kLeft, right = kWidth - kRight, bottom = top + kPlotHeight;
  const int height = static_cast<int>(bottom) + kBottom;
  const auto [ylo, yhi] = y_range();
  const LinearScale sx{t0_, t1_, left, right};
  // The lowest value maps to the bottom, since SVG's y axis points down.
  const LinearScale sy{ylo, yhi, bottom, top};
  const std::string id = html_escape(name_);

  std::string o = "<svg class=\"plot\" data-plot=\"" + id +
                  "\" xmlns=\"http://www.w3.org/2000/svg\"" + " width=\"" + std::to_string(kWidth) +
                  "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
                  std::to_string(kWidth) + " " + std::to_string(height) +
                  "\" font-family=\"sans-serif\" font-size=\"12\" role=\"img\" aria-label=\"" +
                  html_escape(title_) + "\"><title>" + html_escape(title_) + "</title>";
  // The id is built from the plot's name, so plots on one page need different names; with a shared
  // id, one would be clipped to the other's area.
  o += "<clipPath id=\"clip-" + id + "\"><rect x=\"" + num(left) + "\" y=\"" + num(top) +
       "\" width=\"" + num(right - left) + "\" height=\"" + num(bottom - top) + "\"/></clipPath>";
  o += "<rect x=\"" + num(left) + "\" y=\"" + num(top) + "\" width=\"" + num(right - left) +
       "\" height=\"" + num(bottom - top) + "\" fill=\"#fff\" stroke=\"#999\"/>";

  // Spans (bands across the height, blocks in data coordinates), merged where they touch.
  auto spans = [&](std::vector<PixelSpan> in) {
    std::vector<PixelSpan> out;
    // Holds, for each label and colour, the index in `out` of its latest span. A new span is
    // compared with that one only, and merging never moves x0 to the left, so spans of one kind
    // must come in order of their start.
    std::map<std::tuple<std::string, std::string>, size_t> last;
    for (PixelSpan& s : in) {
      s.x0 = std::clamp(s.x0, left, right);
      s.x1 = std::clamp(s.x1, left, right);
      // A very short span is widened to one pixel so that it stays visible. One that starts at or
      // beyond the right edge has no room for that and is dropped.
      if (s.x1 - s.x0 < 1) s.x1 = std::min(right, s.x0 + 1);
      if (s.x1 <= s.x0) continue;
      const auto key = std::make_tuple(s.label, s.color);
      auto it = last.find(key);
      // Half a pixel of gap still counts as touching: 100 to 101 and 101.4 to 103 become one span
      // from 100 to 103, but one starting at 101.6 stays separate.
      if (it != last.end() && s.x0 <= out[it->second].x1 + 0.5) {
        PixelSpan& m = out[it->second];
        m.x1 = std::max(m.x1, s.x1);
        m.y0 = std::min(m.y0, s.y0);
        m.y1 = std::max(m.y1, s.y1);
        m.count += s.count;
        continue;
      }
      last[key] = out.size();
      out.push_back(std::move(s));
    }
    std::string g;
    for (const PixelSpan& s : out) {
      const std::string note =
          s.count > 1 ? s.label + ": " + std::to_string(s.count) + " spans from " + s.note : s.note;
      // The exact comparison works for bands because they carry the very same top and bottom
      // values. A flat block still gets a height of one pixel.
      g += "<rect class=\"data " + std::string(s.y0 == top && s.y1 == bottom ? "band" : "block") +
           "\" x=\"" + num(s.x0) + "\" y=\"" + num(s.y0) + "\" width=\"" + num(s.x1 - s.x0) +
           "\" height=\"" + num(std::max(1.0, s.y1 - s.y0)) + "\" fill=\"" + html_escape(s.color) +
           "\"><title>" + html_escape(note) + "</title></rect>";
    }
    return g;
  };
  std::vector<PixelSpan> band_px;
  for (const Band& b : bands_) {
    band_px.push_back({sx(b.x0), sx(b.x1), top, bottom, b.label, b.color,
                       b.label + ": " + time_note(b.x0, b.x1), 1});
  }
  // SVG paints in document order, so the bands go first and lie beneath the grid and the data.
  o += "<g class=\"bands\">" + spans(std::move(band_px)) + "</g>";

  // Grid and ticks.
  o += "<g class=\"axes\" stroke=\"#e3e3e3\">";
  const std::vector<Tick> yt = value_ticks(ylo, yhi, 5, whole_numbers_ ? 1 : 0);
  const std::vector<Tick> xt = time_ticks(t0_, t1_, wall_start_s_, 8);
  for (const Tick& t : yt) {
    o += "<line x1=\"" + num(left) + "\" y1=\"" + num(sy(t.at)) + "\" x2=\"" + num(right) +
         "\" y2=\"" + num(sy(t.at)) + "\"/>";
  }
  for (const Tick& t : xt) {
    o += "<line x1=\"" + num(sx(t.at)) + "\" y1=\"" + num(top) + "\" x2=\"" + num(sx(t.at)) +
         "\" y2=\"" + num(bottom + 4) + "\"/>";
  }
  o += "</g><g class=\"labels\" fill=\"#333\">";
  for (const Tick& t : yt) {
    o += "<text x=\"" + num(left - 6) + "\" y=\"" + num(sy(t.at) + 4) + "\" text-anchor=\"end\">" +
         html_escape(t.label) + "</text>";
  }
  for (const Tick& t : xt) {
    o += "<text x=\"" + num(sx(t.at)) + "\" y=\"" + num(bottom + 18) +
         "\" text-anchor=\"middle\">" + html_escape(t.label) + "</text>";
  }
  o += "<text x=\"8\" y=\"" + num(bottom + 18) + "\">UTC</text>";
  o += "<text transform=\"translate(14 " + num((top + bottom) / 2) +
       ") rotate(-90)\" text-anchor=\"middle\">" + html_escape(y_label_) + "</text></g>";

  // Data, clipped to the plot area.
  o += "<g clip-path=\"url(#clip-" + id + ")\">";
  std::vector<PixelSpan> block_px;
  for (const Block& b : blocks_) {
    // A block's two values may come in either order; the larger one becomes the upper edge.
    block_px.push_back({sx(b.x0), sx(b.x1), sy(std::max(b.y0, b.y1)), sy(std::min(b.y0, b.y1)),
                        b.label, b.color, b.label + ": " + time_note(b.x0, b.x1), 1});
  }
  o += spans(std::move(block_px));
  for (const HLine& h : hlines_) {
    o += "<line class=\"ref\" x1=\"" + num(left) + "\" y1=\"" + num(sy(h.y)) + "\" x2=\"" +
         num(right) + "\" y2=\"" + num(sy(h.y)) + "\" stroke=\"" + html_escape(h.color) +
         "\" stroke-width=\"1.5\" stroke-dasharray=\"6 3\"/>";
  }
  for (const Series& s : series_) {
    const std::vector<Point> pts = downsample_min_max(s.points, t0_, t1_, plot_width());
    std::string d;
    bool pen = false;
    double prev_y = 0;
    for (const Point& p : pts) {
      // A NaN lifts the pen: the next real point starts a new subpath with M, which leaves a
      // visible gap.
      if (std::isnan(p.y)) {
        pen = false;
        continue;
      }
      // Values are held within one axis height above and below the range, so on an axis from 0 to
      // 10 they stay between -10 and 20. Infinities thus become finite coordinates, and a line
      // that leaves the frame still does so visibly, with the rest clipped.
      const double px = sx(p.x), py = sy(std::clamp(p.y, ylo - (yhi - ylo), yhi + (yhi - ylo)));
      if (!pen) {
        d += "M" + num(px) + " " + num(py);
        pen = true;
      } else if (s.steps) {
        // The old value is held until the new time, and only then does the line jump; an unchanged
        // value needs no vertical part.
        d += "H" + num(px);
        if (py != prev_y) d += "V" + num(py);
      } else {
        d += "L" + num(px) + " " + num(py);
      }
      prev_y = py;
    }
    // A series without a drawable point leaves no empty path behind.
    if (d.empty()) continue;
    o += "<path class=\"data series\" d=\"" + d + "\" fill=\"none\" stroke=\"" +
         html_escape(s.color) + "\" stroke-width=\"1.6\" stroke-linejoin=\"round\"" +
         (s.dashed ? " stroke-dasharray=\"5 3\"" : "") + "><title>" + html_escape(s.label) +
         "</title></path>";
  }
  double last_px = -1;
  std::string last_label;
  for (const Marker& m : markers_) {
    // Positions are rounded to half pixels, so 100.2 becomes 100 and 100.3 becomes 100.5.
    // Neighbouring markers with the same label and position are drawn once, with the first one's
    // note.
    const double px = std::round(sx(m.x) * 2) / 2;
    if (px < left || px > right || (px == last_px && m.label == last_label)) continue;
    last_px = px;
    last_label = m.label;
    o += "<line class=\"data marker\" x1=\"" + num(px) + "\" y1=\"" + num(top) + "\" x2=\"" +
         num(px) + "\" y2=\"" + num(bottom) + "\" stroke=\"" + html_escape(m.color) +
         "\" stroke-width=\"1\"><title>" + html_escape(m.note) + "</title></line>";
  }
  o += "</g>";
  // Asks whether the plot was given data, not whether some of it fell inside the time range.
  if (empty()) {
    o += "<text x=\"" + num((left + right) / 2) + "\" y=\"" + num((top + bottom) / 2) +
         "\" text-anchor=\"middle\" fill=\"#777\">no data</text>";
  }
  // Added after the clipped group has closed, because the legend lies above the plot area and
  // would be cut away inside it.
  o += legend.svg();
  return o + "</svg>";
}

}  // namespace sim::report
