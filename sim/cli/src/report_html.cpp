// report.html: the run's headline and four plots over time (water depth, pump and firmware
// state, bottle, telemetry sends), built from the event log and the run's trace.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "report_files.h"
#include "report_page.h"
#include "sim/cli/simulation.h"
#include "sim/cli/time_text.h"
#include "sim/report/scale.h"
#include "sim/report/svg_plot.h"
#include "sim/report/text_escape.h"

namespace sim::cli {

namespace {

using report::Band;
using report::Block;
using report::HLine;
using report::html_escape;
using report::Marker;
using report::Point;
using report::Series;
using report::TimePlot;

// The plots take their x values in seconds, while events and trace samples carry microseconds.
double seconds(TimeUs us) {
  return static_cast<double>(us) / 1e6;
}

// Volumes as the summary shows them: three decimals, or as short as exact for settings.
std::string ml3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}
// Prints six significant digits without trailing zeros, so 1000.0 becomes "1000" and 0.5 stays
// "0.5".
std::string short_number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Shading of each firmware state in the pump plot; Idle is left blank.
const char* state_color(const std::string& s) {
  if (s == "Initialize") return "#e6e6e6";
  if (s == "Priming") return "#fde3a7";
  if (s == "Sampling") return "#c6e9c6";
  if (s == "Purging") return "#c9ddf5";
  if (s == "Reporting") return "#e6d3f3";
  if (s == "Error") return "#f5b7b7";
  // Covers Idle and any state name not listed above; pump_plot then draws no band.
  return nullptr;
}

// The first string of each plot is the name that report_html also lists in its call to
// report_page, so a plot added or renamed here needs the same change there.
struct Plots {
  TimePlot depth{"depth", "Water depth", "depth, cm"};
  TimePlot pump{"pump", "Pump and firmware state", "pump rate, mL/min"};
  TimePlot bottle{"bottle", "Sample bottle", "volume, mL"};
  TimePlot telemetry{"telemetry", "Telemetry sends", "sends (running count)"};
};

// Water depth, the firmware's reading and threshold, and the start of each sampling cycle.
void depth_plot(TimePlot& p, const RunRecord& r, const RunTrace& trace) {
  Series water{"water depth", "#1f77b4", {}, false};
  Series reading{"firmware's depth reading", "#ff7f0e", {}, true, true};
  Series threshold{"firmware's threshold", "#d62728", {}, true, true};
  // Set once a sample holds a real depth reading. NaN stands for no reading, and a run with
  // nothing else gets no reading series at all.
  bool reads = false;
  for (const TraceSample& s : trace.samples()) {
    const double t = seconds(s.at);
    water.points.push_back({t, s.water_depth_cm});
    reading.points.push_back({t, s.firmware_depth_cm});
    threshold.points.push_back({t, static_cast<double>(s.threshold_cm)});
    reads = reads || !std::isnan(s.firmware_depth_cm);
  }
  p.add(std::move(water));
  if (reads) p.add(std::move(reading));
  // Refers to the points inside `threshold`, so it may be used only until that series is moved
  // into the plot.
  const auto& th = threshold.points;
  const bool constant =
      std::all_of(th.begin(), th.end(), [&](const Point& q) { return q.y == th.front().y; });
  // A threshold that never changed is drawn as one horizontal line, a changing one as a series.
  // all_of is true for an empty list, so the check for empty must stay in front of the call to
  // front().
  if (!th.empty() && constant) {
    p.add(HLine{th.front().y, "firmware's threshold", "#d62728"});
  } else {
    p.add(std::move(threshold));
  }
  // Cycles are numbered from 1 in event order, one for each change to Priming.
  int cycle = 0;
  for (const Event& e : r.events) {
    if (text_member(e.body, "type") == "state" && text_member(e.body, "to") == "Priming") {
      p.add(Marker{seconds(e.at), "sampling cycle starts", "#555",
                   "cycle " + std::to_string(++cycle) + " starts " + format_elapsed(e.at)});
    }
  }
}

// Pump runs as blocks (forward up, backward down) over the firmware's states.
void pump_plot(TimePlot& p, const RunRecord& r) {
  // The state before the first state event is taken to be Initialize, beginning at power-on.
  std::string state = "Initialize";
  TimeUs since = 0;
  // Draws the band of the current state from `since` to `until`. States without a color and
  // stretches of no length are left out.
  auto close = [&](TimeUs until) {
    if (const char* c = state_color(state); c && until > since) {
      p.add(Band{seconds(since), seconds(until), state, c});
    }
  };
  for (const Event& e : r.events) {
    const std::string type = text_member(e.body, "type");
    if (type == "state") {
      // The old state's band must be closed before `state` and `since` are overwritten. With
      // changes to Idle at 2 s and to Priming at 10 s, Initialize is shaded from 0 to 2 s, the
      // Idle stretch stays blank, and Priming starts at 10 s.
      close(e.at);
      state = text_member(e.body, "to");
      since = e.at;
    } else if (type == "pump_run") {
      // Without an end time the run counts as having no length, which gives it a rate of 0 below.
      const TimeUs end = number_member<TimeUs>(e.body, "end_us", e.at);
      const double ml = number_member<double>(e.body, "ml", 0.0);
      // There are 60e6 microseconds in a minute: 50 mL pumped in 30 s is 50 / 0.5 = 100 mL/min. A
      // run of no length gets rate 0 instead of a division by zero.
      const double minutes = static_cast<double>(end - e.at) / 60e6;
      const double rate = minutes > 0 ? ml / minutes : 0;
      // Any direction other than "forward" is drawn as backward, below the zero line.
      const bool fwd = text_member(e.body, "direction") == "forward";
      p.add(Block{seconds(e.at), seconds(end), fwd ? 0 : -rate, fwd ? rate : 0,
                  fwd ? "pumping forward (into the bottle)" : "pumping backward (to the source)",
                  fwd ? "#2ca02c" : "#9467bd"});
    }
  }
  // The last state has no later event to end it, so its band is closed at the end of the run.
  close(r.ran_us);
  p.add(HLine{0, "", "#999"});
}

void bottle_plot(TimePlot& p, const RunRecord& r, const RunTrace& trace) {
  Series volume{"water in the bottle", "#8c564b", {}, false};
  for (const TraceSample& s : trace.samples())
    volume.points.push_back({seconds(s.at), s.bottle_ml});
  p.add(std::move(volume));
  const double capacity = r.world->bottle().capacity_ml();
  p.add(HLine{capacity, "capacity " + short_number(capacity) + " mL", "#d62728"});
  // The y axis follows the capacity, not the data, so bottles of equal capacity get the same scale
  // in different reports. The extra 5 percent leaves room above the capacity line: 1000 mL asks
  // for a range up to 1050.
  const auto [lo, hi] = report::nice_range(0, capacity * 1.05);
  p.set_y_range(lo, hi);
}

// Counts for the text under the telemetry plot. `sends` equals `delivered` plus `failed`;
// `stored_requests` counts the distinct receive times of the stored points.
struct SendCounts {
  size_t sends = 0, delivered = 0, failed = 0, stored_requests = 0, unmatched_requests = 0;
};

// Takes the sends from the console events and the receive times from `points`, lets
// telemetry_sends match them, and draws delivered and failed sends as two running counts. The
// counts are returned so that the caption agrees with the plot.
SendCounts telemetry_plot(TimePlot& p, const RunRecord& r, const std::vector<StoredPoint>& points) {
  std::vector<TimeUs> attempts, stored;
  for (const Event& e : r.events) {
    // The console text must equal this message exactly; a line with anything added is not taken as
    // a send.
    if (text_member(e.body, "type") == "console" &&
        text_member(e.body, "text") == "Attempting to reconnect") {
      attempts.push_back(e.at);
    }
  }
  for (const StoredPoint& q : points) {
    // Points with the same receive time count as one stored request: times 5, 5, 5 and 9 s give
    // two. Comparing with the last entry alone is enough because telemetry_points returns its
    // points in time order.
    if (stored.empty() || stored.back() != q.at) stored.push_back(q.at);
  }
  const std::vector<TelemetrySend> sends = telemetry_sends(attempts, stored);
  SendCounts n;
  n.sends = sends.size();
  n.stored_requests = stored.size();
  // Both lines start at zero at power-on. This first point also makes back() valid below when no
  // send was delivered or none failed.
  Series ok{"delivered", "#2ca02c", {{0, 0}}, true};
  Series bad{"failed", "#d62728", {{0, 0}}, true};
  for (const TelemetrySend& s : sends) {
    Series& line = s.delivered ? ok : bad;
    // The counter is raised first, so the point's height includes this send.
    const size_t count = s.delivered ? ++n.delivered : ++n.failed;
    line.points.push_back({seconds(s.at), static_cast<double>(count)});
    if (!s.delivered) {
      p.add(Marker{seconds(s.at), "failed send", "#d62728",
                   "send at " + format_elapsed(s.at) + ": nothing stored"});
    }
  }
  // Carries both lines level to the end of the run, so they do not stop at the last send.
  const double end = seconds(r.ran_us);
  ok.points.push_back({end, ok.points.back().y});
  bad.points.push_back({end, bad.points.back().y});
  p.add(std::move(ok));
  p.add(std::move(bad));
  p.set_whole_numbers();
  // The axis starts at 0 and leaves 8 percent above the larger count: 50 delivered and 3 failed
  // ask for a top of 54. The minimum of 2 keeps a usable scale when there were few sends or none.
  const auto top =
      report::nice_range(0, std::max<double>(2, 1.08 * std::max(n.delivered, n.failed)));
  p.set_y_range(0, top.second);
  // Stored requests that no send of the firmware accounts for.
  n.unmatched_requests = n.stored_requests >= n.delivered ? n.stored_requests - n.delivered : 0;
  return n;
}

// Only the label is escaped. `html` goes in as it is, so callers must escape any free text they
// put into it.
std::string fact(const std::string& label, const std::string& html) {
  return "<tr><th>" + html_escape(label) + "</th><td>" + html + "</td></tr>\n";
}

// Builds the table of facts at the top of the page, one row per call of fact(), from the scenario
// and the run record. Optional rows, such as the description and the real-time mode, appear only
// when they apply.
std::string headline(const RunRecord& r) {
  const Scenario& sc = *r.scenario;
  const int64_t wall = sc.device.wall_clock_start_s;
  std::string o = "<table class=\"facts\">\n";
  o += fact("scenario",
            html_escape(sc.name.empty() ? "(unnamed)" : sc.name) +
                (sc.file.empty() ? "" : " <small>(" + html_escape(sc.file) + ")</small>"));
  if (!sc.description.empty()) o += fact("description", html_escape(sc.description));
  o += fact("seed", std::to_string(sc.seed));
  o += fact("start", html_escape(format_date_time_s(wall)));
  std::string ran = html_escape(format_duration(r.ran_us)) + " of virtual time";
  // The planned duration is added only when the run ended before it.
  if (r.ran_us < sc.duration_us)
    ran += " (of " + html_escape(format_duration(sc.duration_us)) + ")";
  o += fact("duration", ran);
  if (!r.realtime.is_null()) o += fact("mode", "real time: virtual time followed the wall clock");
  std::string outcome = r.exit_code == 0 ? "<span class=\"ok\">ok</span>"
                                         : "<span class=\"failed\">FAILED</span> (exit " +
                                               std::to_string(r.exit_code) + ")";
  // An interruption replaces the plain ok or failed outcome, while a crash message is appended to
  // whichever text stands by then.
  if (r.interrupted_by != 0) {
    outcome = "<span class=\"failed\">INTERRUPTED</span> at " + format_elapsed(r.ran_us) + " by " +
              signal_name(r.interrupted_by) + " (exit " + std::to_string(r.exit_code) +
              "): the run so far";
  }
  if (r.crash) outcome += ": " + html_escape(*r.crash);
  o += fact("outcome", outcome);
  // The state is a raw number from the firmware, so it is checked against 7 before it indexes the
  // table of names; larger values show as "unknown".
  const uint8_t st = r.firmware.state;
  o += fact("firmware",
            html_escape(std::string("final state ") + (st < 7 ? kStateNames[st] : "unknown") +
                        ", " + std::to_string(r.firmware.samples) + " samples taken"));
  o += fact("bottle", ml3(r.world->bottle().volume_ml()) + " of " +
                          ml3(r.world->bottle().capacity_ml()) + " mL");
  size_t met = 0;
  std::string list;
  for (const ExpectationResult& x : r.expectations) {
    // Adds 1 for an expectation that was met and 0 for one that failed.
    met += x.ok;
    list += std::string("<li><span class=\"") + (x.ok ? "ok\">met" : "failed\">FAILED") +
            "</span> " + html_escape(x.what) + ": " + html_escape(x.detail) + "</li>";
  }
  // The list folded when every expectation was met.
  const bool all_met = met == r.expectations.size();
  // The list starts unfolded as soon as one expectation failed, as with 3 of 4 met. With no
  // expectations the counts are equal too, but the row just says "none".
  o += fact("expectations",
            r.expectations.empty()
                ? "none"
                : std::string("<details") + (all_met ? "" : " open") + "><summary>" +
                      std::to_string(met) + " of " + std::to_string(r.expectations.size()) +
                      " met</summary><ul class=\"list\">" + list + "</ul></details>");
  std::string findings = r.findings.empty() ? "none" : std::to_string(r.findings.size());
  if (!r.findings.empty()) {
    // Keeps the page short: with 25 findings, the first 20 are listed and a last entry says that 5
    // more are in summary.json.
    constexpr size_t kShown = 20;  // all of them are in summary.json
    findings += "<ul class=\"list\">";
    for (size_t i = 0; i < r.findings.size() && i < kShown; ++i) {
      // The three keys are read without a fallback, so whatever adds to `r.findings` has to set
      // t_us, kind and message on each entry.
      const Json& f = r.findings[i];
      findings += "<li>[" + html_escape(format_elapsed(f["t_us"].get<TimeUs>())) + "] " +
                  html_escape(f["kind"].get<std::string>()) + ": " +
                  html_escape(f["message"].get<std::string>()) + "</li>";
    }
    if (r.findings.size() > kShown) {
      findings +=
          "<li>... " + std::to_string(r.findings.size() - kShown) + " more in summary.json</li>";
    }
    findings += "</ul>";
  }
  o += fact("findings", findings);
  return o + "</table>\n";
}

// The title is escaped but the note is inserted as HTML. The plot is rendered here, so all its
// series, markers and ranges must have been set before.
std::string section(const TimePlot& p, const std::string& title, const std::string& note) {
  return "<h2>" + html_escape(title) + "</h2>\n<p class=\"note\">" + note + "</p>\n" + p.svg() +
         "\n";
}

}  // namespace

std::string report_html(const RunRecord& r, const RunTrace& trace,
                        const std::vector<StoredPoint>& points) {
  const Scenario& sc = *r.scenario;
  // A run shorter than one second still gets a time axis of one second, so the range is never
  // empty.
  const double end = std::max(1.0, seconds(r.ran_us));
  Plots plots;
  // All four plots share one time range, so the same moment sits at the same place on each time
  // axis.
  for (TimePlot* p : {&plots.depth, &plots.pump, &plots.bottle, &plots.telemetry}) {
    p->set_time_range(0, end, sc.device.wall_clock_start_s);
  }
  depth_plot(plots.depth, r, trace);
  pump_plot(plots.pump, r);
  bottle_plot(plots.bottle, r, trace);
  // The returned counts are needed further down for the sentence under this plot.
  const SendCounts n = telemetry_plot(plots.telemetry, r, points);

  const std::string title =
      "sampler-sim: " + (sc.name.empty() ? std::string("(unnamed)") : sc.name) + ", seed " +
      std::to_string(sc.seed);
  std::string body = "<h1>" + html_escape(title) + "</h1>\n" + headline(r);
  body += section(plots.depth, "Water depth",
                  "The water's depth in the world, the firmware's last measured depth and its "
                  "threshold, the least depth for a scheduled sample; a vertical line marks the "
                  "start of each sampling cycle. Times are UTC on the device's wall clock.");
  body += section(plots.pump, "Pump and firmware state",
                  "Each stretch of pumping as a block: its rate in mL per minute, up when "
                  "pumping into the bottle, down when pumping back to the source. The "
                  "background shows the firmware's state (blank: Idle).");
  body += section(plots.bottle, "Sample bottle",
                  "Water in the bottle against its capacity; water beyond it spills.");
  body += section(
      plots.telemetry, "Telemetry sends",
      std::to_string(n.sends) + " sends: " + std::to_string(n.delivered) + " delivered, " +
          std::to_string(n.failed) +
          " failed. A send begins where the firmware logs "
          "\"Attempting to reconnect\"; it counts as delivered when the Telemetry server "
          "stored its points within " +
          std::to_string(kSendWindowUs / 1000000) +
          " s and before the next send, otherwise as failed. The server stored " +
          std::to_string(n.stored_requests) + " requests" +
          (n.unmatched_requests ? " (" + std::to_string(n.unmatched_requests) + " outside any send)"
                                : "") +
          "; every point is in telemetry.csv.");
  body +=
      "<p class=\"note\">In this folder: summary.txt, summary.json, events.jsonl, "
      "console.log, dash_traffic.log, telemetry.csv.</p>";
  // These names repeat the first strings of the plots in Plots.
  return report_page(title, body, {"depth", "pump", "bottle", "telemetry"});
}

}  // namespace sim::cli
