// A chart a storm: the trace's flow and concentration over the storm, the event mean and the
// composite as lines, and each aliquot where it was taken in.
#include "quality_plots.h"

#include <algorithm>
#include <cmath>

#include "sim/analysis/analysis.h"
#include "sim/report/svg_plot.h"
#include "sim/report/text_escape.h"

namespace sim::report {

namespace {

// More storms than this are in the tables and summary.json only: the page stays small.
constexpr size_t kStormCharts = 12;

double seconds(uint64_t us) {
  return static_cast<double>(us) / 1e6;
}

// Both ends are inclusive and only x is tested, so points with a NaN y stay in and still break the
// drawn line.
std::vector<Point> within(const std::vector<Point>& points, double x0, double x1) {
  std::vector<Point> out;
  for (const Point& p : points) {
    if (p.x >= x0 && p.x <= x1) out.push_back(p);
  }
  return out;
}

}  // namespace

// Walks the analysed storms in order, building one TimePlot for each that has quality figures. The
// plot names are appended to `names`, which is not cleared first; on an empty result it is left as
// it was.
std::string quality_sections(const AnalysedRun& r, const TracePlot& trace,
                             std::vector<std::string>& names) {
  // The null test must come first, since the analysis is dereferenced below. The last test is what
  // allows concentration().front() in the loop.
  if (r.analysis == nullptr || !r.scenario->world.quality || trace.concentration().empty()) {
    return "";
  }
  const analysis::Analysis& a = r.analysis->result();
  // Only the first constituent is charted, so every [0] below (emc, composite, conc, error) has to
  // refer to this same one.
  const world::Constituent& c = r.scenario->world.quality->constituents.front();
  std::string body;
  size_t n = 0;
  for (const analysis::SiteStorm& s : a.storms) {
    // Skipped before counting, so numbers run over storms with quality only: if the second of
    // three has none, the third is titled "Storm 2".
    if (!s.has_quality) continue;
    if (++n > kStormCharts) break;
    const analysis::StormQuality& q = s.quality;
    // The storm and a tenth of its length either side, for the rise and the tail.
    const double from = seconds(s.start_us), to = seconds(s.end_us);
    // At least ten minutes: a one-hour storm gets 600 s rather than 360, a two-hour one 720. The
    // left edge is then held at power-on.
    const double pad = std::max(600.0, (to - from) / 10);
    const double x0 = std::max(0.0, from - pad), x1 = to + pad;
    TimePlot p{"storm" + std::to_string(n), "Storm " + std::to_string(n), "flow, L/s; " + c.unit};
    p.set_time_range(x0, x1, r.scenario->device.wall_clock_start_s);
    p.add(Band{from, to, "the storm", "rgba(31,119,180,0.08)"});
    p.add(Series{"flow, L/s", "#17becf", within(trace.flow().points(), x0, x1), false});
    p.add(Series{c.name + ", " + c.unit, "#8c564b",
                 within(trace.concentration().front().points(), x0, x1), false});
    // A mean or composite that is not finite gets no line.
    if (std::isfinite(q.emc[0])) p.add(HLine{q.emc[0], "event mean", "#2ca02c"});
    if (std::isfinite(q.composite[0])) p.add(HLine{q.composite[0], "composite", "#d62728"});
    for (const analysis::Aliquot& al : a.aliquots) {
      // Tested against the storm itself, not the padded range, so an aliquot in the margins gets
      // no mark.
      if (al.t_us < s.start_us || al.t_us > s.end_us) continue;
      p.add(Marker{seconds(al.t_us), "aliquot", "#555",
                   analysis::num_text(al.ml, 0) + " mL at " + analysis::num_text(al.conc[0], 1) +
                       " " + c.unit});
    }
    const std::string misses = analysis::quality_misses(s, r.scenario->permit);
    std::string note = analysis::num_text(q.volume_m3, 0) + " m3 passed the gauge; event mean " +
                       analysis::num_text(q.emc[0], 1) + " " + c.unit;
    // The error is a fraction: 0.05 is shown as 5 %.
    if (q.aliquots > 0) {
      note += ", composite of " + std::to_string(q.aliquots) + " aliquots " +
              analysis::num_text(q.composite[0], 1) + " " + c.unit + " (" +
              analysis::num_text(q.error[0] * 100, 1) + " %)";
    }
    note += misses.empty() ? "; every rule of the permit met." : "; missed: " + misses + ".";
    const std::string name = html_escape(p.name());
    body += "<h3>" +
            html_escape("Storm " + std::to_string(n) + " from " +
                        analysis::utc_text(r.scenario->device.wall_clock_start_s +
                                           static_cast<int64_t>(s.start_us / 1000000))) +
            "</h3>\n<p class=\"note\">" + html_escape(note) +
            "</p>\n<div class=\"chart\" data-plot=\"" + name + "\"></div>\n<noscript>" + p.svg() +
            "</noscript>\n<script type=\"application/json\" id=\"data-" + name + "\">" + p.json() +
            "</script>\n";
    names.push_back(p.name());
  }
  // With no storm charted there is no heading either.
  if (body.empty()) return "";
  std::string head =
      "<h2>What the water carried</h2>\n<p class=\"note\">Storm by storm: the flow, the "
      "concentration of " +
      html_escape(c.name) +
      " in the water (built up on the catchment between storms, washed off by the runoff), the "
      "event mean over the storm (flow-weighted) and the composite of the storm's aliquots, a "
      "mark at each aliquot's intake.";
  // n passes the limit only when a thirteenth storm with quality broke the loop; exactly twelve
  // leave it at 12 and add no sentence.
  if (n > kStormCharts) {
    head += " The first " + std::to_string(kStormCharts) +
            " storms are drawn; summary.json holds "
            "every one.";
  }
  return head + "</p>\n" + body;
}

}  // namespace sim::report
