// report.html: the run's headline and four plots over time (water depth, pump and firmware
// state, bottle, telemetry sends), a fifth of the flow when the site has a rating, built from
// what the run gathered from its event log and stored points (PlotHistory) and from its trace.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "quality_plots.h"
#include "report_page.h"
#include "sim/record/run_record.h"
#include "sim/report/run_report.h"
#include "sim/report/scale.h"
#include "sim/report/svg_plot.h"
#include "sim/report/text_escape.h"
#include "sim/scenario/time_text.h"

namespace sim::report {

namespace {

double seconds(TimeUs us) {
  return static_cast<double>(us) / 1e6;
}

// Volumes as the summary shows them: three decimals, or as short as exact for settings.
std::string ml3(double v) {
  // Rounds to three decimals and keeps trailing zeros: 12.5 becomes "12.500".
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}
std::string short_number(double v) {
  char buf[64];
  // Six significant digits without trailing zeros: 1000.0 becomes "1000" and 12.5 stays "12.5",
  // while 1234567 turns into "1.23457e+06".
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Shading of each firmware state in the pump plot; Idle is left blank.
const char* state_color(const std::string& s) {
  // The names must match the event log's text exactly. Any other name, Idle among them, gives
  // null, which pump_plot takes as no shading.
  if (s == "Initialize") return "#e6e6e6";
  if (s == "Priming") return "#fde3a7";
  if (s == "Sampling") return "#c6e9c6";
  if (s == "Purging") return "#c9ddf5";
  if (s == "Reporting") return "#e6d3f3";
  if (s == "Error") return "#f5b7b7";
  return nullptr;
}

// The first string of each plot is its key in the page: section() builds the chart's data-plot
// attribute and the id of its data from it, and report_html lists the same names for the page
// check. Rename one in all these places together.
struct Plots {
  TimePlot depth{"depth", "Water depth", "depth, cm"};
  TimePlot pump{"pump", "Pump and firmware state", "pump rate, mL/min"};
  TimePlot bottle{"bottle", "Sample bottle", "volume, mL"};
  TimePlot telemetry{"telemetry", "Telemetry sends", "sends (running count)"};
};

// A light colour per reason a window was missed, so the plot tells them apart.
const char* missed_color(analysis::Reason r) {
  // There is no default label, so a compiler that warns of unhandled enumerators can point out a
  // newly added reason. Unexplained leaves the switch for the neutral grey below.
  switch (r) {
    case analysis::Reason::IntervalNotDue:
      return "rgba(188,189,34,0.16)";
    case analysis::Reason::BottleCountReached:
      return "rgba(214,39,40,0.18)";
    case analysis::Reason::HaltedInError:
      return "rgba(148,103,189,0.22)";
    case analysis::Reason::PumpRunning:
      return "rgba(127,127,127,0.14)";
    case analysis::Reason::DepthNotMeasured:
      return "rgba(23,190,207,0.18)";
    case analysis::Reason::NoVolume:
      return "rgba(255,127,14,0.18)";
    case analysis::Reason::StartingUp:
      return "rgba(140,86,75,0.16)";
    case analysis::Reason::Unexplained:
      break;
  }
  return "rgba(0,0,0,0.12)";
}

// The analysis on the depth plot: the missed windows shaded by their reason and the waits for
// the interval apart, each of the site's storms as a box from its base flow to its crest, and
// the intake's height, below which a prime moves air.
void analysis_marks(TimePlot& p, const AnalysedRun& r) {
  if (r.scenario->world.intake_height_cm > 0) {
    p.add(HLine{r.scenario->world.intake_height_cm, "intake's height", "#8c564b"});
  }
  // The analysis is optional. The intake's line is added before this test, so it shows in a run
  // without one too.
  if (!r.analysis) return;
  for (const analysis::MissedWindow& w : r.analysis->result().windows) {
    p.add(Band{seconds(w.start_us), seconds(w.end_us),
               std::string("missed: ") + analysis::reason_words(w.reason), missed_color(w.reason)});
  }
  for (const analysis::MissedWindow& w : r.analysis->result().waits) {
    p.add(Band{seconds(w.start_us), seconds(w.end_us),
               "waiting for the sampling interval (V3), not a miss", "rgba(120,120,120,0.10)"});
  }
  for (const analysis::SiteStorm& s : r.analysis->result().storms) {
    const bool sampled = s.sampled();
    // Spans the storm in time and from base to crest in depth, so the height of the box is the
    // rise of the water.
    p.add(Block{seconds(s.start_us), seconds(s.end_us), s.base_cm, s.crest_cm,
                sampled ? "storm with a sample" : "storm without a sample",
                sampled ? "rgba(44,160,44,0.22)" : "rgba(214,39,40,0.28)"});
  }
}

// Water depth, the firmware's reading and threshold, and the start of each sampling cycle.
void depth_plot(TimePlot& p, const AnalysedRun& r, const TracePlot& trace, const PlotHistory& h) {
  analysis_marks(p, r);
  p.add(Series{"water depth", "#1f77b4", trace.water_depth().points(), false});
  if (trace.firmware_read()) {
    p.add(
        Series{"firmware's depth reading", "#ff7f0e", trace.firmware_depth().points(), true, true});
  }
  const auto& th = trace.threshold().points();
  // A threshold that held through the run is drawn as one labelled line at its first value. One
  // that changed, or that has no samples or points to take a value from, goes in as a series
  // instead.
  if (trace.samples() > 0 && trace.threshold_constant() && !th.empty()) {
    p.add(HLine{th.front().y, "firmware's threshold", "#d62728"});
  } else {
    p.add(Series{"firmware's threshold", "#d62728", th, true, true});
  }
  // Cycles are numbered from 1 in the order of their Priming events, so the first marker reads
  // "cycle 1 starts" and then its time.
  int cycle = 0;
  for (TimeUs at : h.cycle_starts()) {
    p.add(Marker{seconds(at), "sampling cycle starts", "#555",
                 "cycle " + std::to_string(++cycle) + " starts " + format_elapsed(at)});
  }
}

// Pump runs as blocks (forward up, backward down) over the firmware's states.
void pump_plot(TimePlot& p, const RunRecord& r, const PlotHistory& h) {
  // Leaves out states without a colour and spans without length, such as one that ends in the same
  // microsecond it began.
  auto band = [&](const std::string& state, TimeUs since, TimeUs until) {
    if (const char* c = state_color(state); c && until > since) {
      p.add(Band{seconds(since), seconds(until), state, c});
    }
  };
  for (const PlotHistory::StateSpan& s : h.states()) band(s.state, s.from, s.until);
  // The last state has no event that ends it, so it is carried to the end of the run. Without this
  // line the background would stop at the last change of state.
  band(h.current_state(), h.current_state_since(), r.ran_us);
  for (const PlotHistory::Pumping& run : h.pumping()) {
    const bool fwd = run.forward;
    // The lower edge comes before the upper one for both directions: at 80 mL/min a forward run
    // spans 0 to 80 and a backward run -80 to 0.
    p.add(Block{seconds(run.from), seconds(run.until), fwd ? 0 : -run.rate, fwd ? run.rate : 0,
                fwd ? "pumping forward (into the bottle)" : "pumping backward (to the source)",
                fwd ? "#2ca02c" : "#9467bd"});
  }
  p.add(HLine{0, "", "#999"});
}

void bottle_plot(TimePlot& p, const RunRecord& r, const TracePlot& trace) {
  p.add(Series{"water in the bottle", "#8c564b", trace.bottle().points(), false});
  const double capacity = r.world->bottle().capacity_ml();
  p.add(HLine{capacity, "capacity " + short_number(capacity) + " mL", "#d62728"});
  // Asks for 5 percent above the capacity, 1050 for a bottle of 1000 mL, so that the capacity line
  // does not lie on the plot's upper edge. The scale follows the bottle and not the water in it.
  const auto [lo, hi] = nice_range(0, capacity * 1.05);
  p.set_y_range(lo, hi);
}

// Draws the two running counts as lines and a marker at each failed send. The history must be
// settled before this, or the last sends would be absent from both.
void telemetry_plot(TimePlot& p, const RunRecord& r, const PlotHistory& h) {
  for (TimeUs at : h.failed_at()) {
    p.add(Marker{seconds(at), "failed send", "#d62728",
                 "send at " + format_elapsed(at) + ": nothing stored"});
  }
  const double end = seconds(r.ran_us);
  Series ok{"delivered", "#2ca02c", h.delivered().points(), true};
  Series bad{"failed", "#d62728", h.failed().points(), true};
  // Carries each count flat to the end of the run: with a fourth delivery at 300 s in a run of 900
  // s, the point (900, 4) is added. back() needs a point to be there, which PlotHistory sees to by
  // starting both series at (0, 0).
  ok.points.push_back({end, ok.points.back().y});
  bad.points.push_back({end, bad.points.back().y});
  p.add(std::move(ok));
  p.add(std::move(bad));
  p.set_whole_numbers();
  // The larger count plus 8 percent sets the top, so 50 sends ask for 54. The floor of 2 gives a
  // run with no sends an axis with some height. Just the upper end of the range is used, and the
  // axis starts at 0.
  const auto top =
      nice_range(0, std::max<double>(2, 1.08 * std::max(h.delivered_count(), h.failed_count())));
  p.set_y_range(0, top.second);
}

// Declared ahead of its definition because energy_sections calls it first.
std::string section(const TimePlot& p, const std::string& title, const std::string& note);

// The battery: its terminal voltage as the firmware's input reads it, a modelled battery's cut-off
// and restart levels, and each brown-out.
void brown_out_marks(TimePlot& p, const PlotHistory& h) {
  for (TimeUs at : h.brown_outs()) {
    p.add(Marker{seconds(at), "brown-out", "#d62728", "browned out at " + format_elapsed(at)});
  }
}

void battery_plot(TimePlot& p, const RunRecord& r, const TracePlot& trace, const PlotHistory& h) {
  p.add(Series{"terminal voltage", "#1f77b4", trace.battery_volts().points(), false});
  // A record without a battery entry gives an empty object, so the test below fails and the
  // voltage and brown-outs are drawn without levels.
  const Json& battery = r.energy.value("battery", Json::object());
  if (battery.contains("cutoff_volts")) {
    // The cut-off stands for both levels: a record that has cutoff_volts must have restart_volts
    // as well, since the next line reads it without a test of its own.
    p.add(HLine{battery["cutoff_volts"].get<double>(), "cut-off", "#d62728"});
    p.add(HLine{battery["restart_volts"].get<double>(), "restart level", "#2ca02c"});
  }
  brown_out_marks(p, h);
}

void charge_plot(TimePlot& p, const TracePlot& trace, const PlotHistory& h) {
  p.add(Series{"state of charge", "#ff7f0e", trace.charge_percent().points(), false});
  // Fixed to the full scale rather than to the data, so that a small drain looks small and the
  // charts of different runs compare.
  p.set_y_range(0, 100);
  brown_out_marks(p, h);
}

// One colour per consumer and per service, in the order the run tallies them.
const char* consumer_color(const std::string& name) {
  // Names outside this list share the last colour, so a new consumer needs an entry of its own to
  // stand out in the stack.
  if (name == "controller") return "#1f77b4";
  if (name == "sensors") return "#17becf";
  if (name == "modem") return "#ff7f0e";
  if (name == "stepper_holding") return "#9467bd";
  if (name == "pump") return "#2ca02c";
  if (name == "off") return "#7f7f7f";
  return "#8c564b";
}
const char* service_color(const std::string& name) {
  if (name == "Dash") return "#1f77b4";
  if (name == "Telemetry") return "#2ca02c";
  if (name == "name lookups") return "#ff7f0e";
  return "#8c564b";
}

// A bar a day (for a long run a bar for every few days, at most kBars), as a stack of blocks,
// one a name, of what it used a day: a part of a day shows its rate, so that it stands beside
// whole days. The bars stand apart, since blocks of one kind that touch are drawn as one.
constexpr size_t kBars = 120;

// Rounds up, so that the bars stay within kBars: 120 days give 1 day a bar, 121 give 2 and 365
// give 4. No days give 0, which daily_stacks raises to 1 for its step.
size_t days_a_bar(const TracePlot& trace) {
  return (trace.days().size() + kBars - 1) / kBars;
}

// Sums each group of k days by name, turns the sums into daily rates and piles these up from zero.
// `energy` chooses between the consumers' mAh and the services' bytes, and with it the colours;
// `scale` divides the rate into the unit shown.
void daily_stacks(TimePlot& p, const TracePlot& trace, bool energy, double scale,
                  const char* unit) {
  const std::vector<TracePlot::Span>& days = trace.days();
  const size_t k = std::max<size_t>(1, days_a_bar(trace));
  double top = 0;
  for (size_t i = 0; i < days.size(); i += k) {
    // The last group may be short. With 365 days and k = 4 the final bar begins at index 364 and
    // holds that day alone.
    const size_t last = std::min(days.size(), i + k) - 1;
    const double from = days[i].from_s, to = days[last].to_s;
    // Leaves 6 percent free at each side: a bar for one whole day starts 5184 s late and ends 5184
    // s early. The rate below still divides by the full span, so the gap does not change the
    // height.
    const double inset = (to - from) * 0.06;
    // A vector and not a map, to keep the names in the order they are first met. That order is the
    // order of the stack from the bottom up, and sorting by name would change it.
    std::vector<std::pair<std::string, double>> used;
    for (size_t d = i; d <= last; ++d) {
      for (const auto& named : energy ? days[d].used.mah : days[d].used.bytes) {
        auto it = std::find_if(used.begin(), used.end(),
                               [&](const auto& u) { return u.first == named.first; });
        if (it == used.end()) {
          used.push_back(named);
        } else {
          it->second += named.second;
        }
      }
    }
    double y = 0;
    for (const auto& [name, v] : used) {
      // A name that used nothing would give a block without height, so it is left out of the
      // stack.
      if (v <= 0) continue;
      // 86400 s make a day. 60 mAh over half a day shows as 120 mAh a day; 3,000,000 bytes over
      // two days at a scale of 1000 show as 1500 kB a day.
      const double rate = v / ((to - from) / 86400.0) / scale;
      p.add(Block{from + inset, to - inset, y, y + rate, energy ? name : name + " (" + unit + ")",
                  energy ? consumer_color(name) : service_color(name)});
      // The next name's block starts where this one ends, so after the loop y is the height of the
      // whole bar.
      y += rate;
    }
    top = std::max(top, y);
  }
  // The tallest bar plus 8 percent sets the top, but at least 1, so that a run whose days used
  // nothing still gets a usable axis.
  const auto [lo, hi] = nice_range(0, std::max(1.0, top * 1.08));
  p.set_y_range(lo, hi);
}

std::string fixed_text(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The energy and data sections: the battery beside the depth, what each day took by consumer
// and by service.
std::string energy_sections(const RunRecord& r, const TracePlot& trace, const PlotHistory& h,
                            double end, std::vector<std::string>& names) {
  const int64_t wall = r.scenario->device.wall_clock_start_s;
  TimePlot battery{"battery", "Battery", "volts, V"};
  battery.set_time_range(0, end, wall);
  battery_plot(battery, r, trace, h);
  const std::string brown = h.brown_outs().empty() ? "No brown-out."
                                                   : std::to_string(h.brown_outs().size()) +
                                                         " brown-outs, each a red line.";
  // A known charge means that the battery was modelled. It picks the wording of the note and
  // decides whether there is a charge section at all; a voltage profile has no charge to show.
  const bool modelled = trace.charge_known();
  std::string o = section(
      battery, "Battery",
      modelled ? "The battery's terminal voltage under the device's load, as its battery input "
                 "reads it, against the cut-off below which the device browns out and the "
                 "level at which it starts again. " +
                     brown
               : "The supply's voltage as the scenario gives it (a voltage profile: nothing "
                 "drains it). " +
                     brown);
  // A name is listed together with its section and not otherwise. The page's check looks for a
  // chart under each listed name and reports it as missing when there is none.
  names.push_back("battery");
  if (modelled) {
    TimePlot charge{"charge", "State of charge", "charge, %"};
    charge.set_time_range(0, end, wall);
    charge_plot(charge, trace, h);
    o += section(charge, "State of charge",
                 "The modelled battery's charge left, in percent of its capacity, after what the "
                 "loads drew and the panel put back.");
    names.push_back("charge");
  }
  // Without daily tallies the battery sections stand alone. Past this line there is at least one
  // day, so k is at least 1 and the note can name the length of a bar.
  if (trace.days().empty()) return o;
  const size_t k = days_a_bar(trace);
  const std::string bar = k <= 1 ? "day" : std::to_string(k) + " days";
  TimePlot energy{"energy", "Energy by consumer", "mAh a day"};
  energy.set_time_range(0, end, wall);
  daily_stacks(energy, trace, true, 1.0, "mAh");
  // A missing total gives zeros in the note rather than a failure.
  const Json& total = r.energy.value("total", Json::object());
  o += section(energy, "Energy by consumer",
               "What each " + bar +
                   " drew from the battery, stacked by consumer, in mAh a day "
                   "(a part of a day at its rate). Over the run: " +
                   fixed_text(total.value("mah_per_day", 0.0), 1) + " mAh, " +
                   fixed_text(total.value("wh_per_day", 0.0), 2) +
                   " Wh a day on average; summary.txt lists each consumer.");
  names.push_back("energy");
  TimePlot data{"data", "Data by service", "kB a day"};
  data.set_time_range(0, end, wall);
  // Divides by 1000, not 1024, as the sums in the note below do: 45,000,000 bytes a month read as
  // 45.00 MB.
  daily_stacks(data, trace, false, 1000.0, "kB");
  const Json& air = r.data.value("total", Json::object());
  o += section(
      data, "Data by service",
      "What each " + bar +
          " sent and received over the air, stacked by service, in kB "
          "a day (payload, TCP/IP and UDP headers, handshakes and closes). Over the run: " +
          fixed_text(air.value("bytes_per_day", 0.0) / 1000.0, 1) + " kB a day, " +
          fixed_text(air.value("bytes_per_month", 0.0) / 1e6, 2) + " MB a month of 30 days.");
  names.push_back("data");
  return o;
}

// The label is escaped here, but `html` goes in as it is so that it may hold markup. Callers must
// escape any text in it that comes from the scenario, the firmware or a crash message.
std::string fact(const std::string& label, const std::string& html) {
  return "<tr><th>" + html_escape(label) + "</th><td>" + html + "</td></tr>\n";
}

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
  if (r.ran_us < sc.duration_us)
    ran += " (of " + html_escape(format_duration(sc.duration_us)) + ")";
  o += fact("duration", ran);
  if (!r.realtime.is_null()) o += fact("mode", "real time: virtual time followed the wall clock");
  std::string outcome = r.exit_code == 0 ? "<span class=\"ok\">ok</span>"
                                         : "<span class=\"failed\">FAILED</span> (exit " +
                                               std::to_string(r.exit_code) + ")";
  // An interruption replaces the verdict taken from the exit code, even when that code is 0. A
  // crash message is added after either wording.
  if (r.interrupted_by != 0) {
    outcome = "<span class=\"failed\">INTERRUPTED</span> at " + format_elapsed(r.ran_us) + " by " +
              signal_name(r.interrupted_by) + " (exit " + std::to_string(r.exit_code) +
              "): the run so far";
  }
  if (r.crash) outcome += ": " + html_escape(*r.crash);
  o += fact("outcome", outcome);
  const uint8_t st = r.firmware.state;
  o += fact("firmware", html_escape(std::string("final state ") + state_name(st) + ", " +
                                    std::to_string(r.firmware.samples) + " samples taken"));
  o += fact("bottle", ml3(r.world->bottle().volume_ml()) + " of " +
                          ml3(r.world->bottle().capacity_ml()) + " mL");
  size_t met = 0;
  std::string list;
  for (const ExpectationResult& x : r.expectations) {
    met += x.ok;
    // The class attribute is left open here and each branch closes it itself, which is why the
    // pieces begin in the middle of a tag. An expectation that is neither ok nor reached is shown
    // without the colour of a failure.
    list += std::string("<li><span class=\"") +
            (x.ok         ? "ok\">met"
             : !x.reached ? "\">not reached"
                          : "failed\">FAILED") +
            "</span> " + html_escape(x.what) + ": " + html_escape(x.detail) + "</li>";
  }
  // The list folded when every expectation was met.
  bool all_met = true;
  // The folding asks failed() while the count above asks ok, so the two answer different
  // questions.
  for (const ExpectationResult& x : r.expectations) all_met = all_met && !x.failed();
  o += fact("expectations",
            r.expectations.empty()
                ? "none"
                : std::string("<details") + (all_met ? "" : " open") + "><summary>" +
                      std::to_string(met) + " of " + std::to_string(r.expectations.size()) +
                      " met</summary><ul class=\"list\">" + list + "</ul></details>");
  std::string findings = r.findings.empty() ? "none" : std::to_string(r.findings.size());
  if (!r.findings.empty()) {
    // Keeps the page short when a run has many findings: of 25, the first 20 are listed and a last
    // line says "5 more". The number in front of the list is the full count.
    constexpr size_t kShown = 20;  // all of them are in summary.json
    findings += "<ul class=\"list\">";
    for (size_t i = 0; i < r.findings.size() && i < kShown; ++i) {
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

// A plot as a chart drawn by the page's chart code from its data, and as a still image for a
// reader without scripts.
std::string section(const TimePlot& p, const std::string& title, const std::string& note) {
  const std::string name = html_escape(p.name());
  return "<h2>" + html_escape(title) + "</h2>\n<p class=\"note\">" + note +
         "</p>\n<div class=\"chart\" data-plot=\"" + name + "\"></div>\n<noscript>" + p.svg() +
         "</noscript>\n<script type=\"application/json\" id=\"data-" + name + "\">" + p.json() +
         "</script>\n";
}

}  // namespace

// Fills the plots first, then writes the sections in reading order and collects the plot names
// beside them, and last wraps it all in report_page. The trace and the history must be complete by
// then, as ReportWriter::finish sees to.
std::string report_html(const AnalysedRun& r, const TracePlot& trace, const PlotHistory& h) {
  const Scenario& sc = *r.scenario;
  // At least one second, so that a run that stopped at once still has a time axis with some width.
  const double end = std::max(1.0, seconds(r.ran_us));
  Plots plots;
  for (TimePlot* p : {&plots.depth, &plots.pump, &plots.bottle, &plots.telemetry}) {
    p->set_time_range(0, end, sc.device.wall_clock_start_s);
  }
  depth_plot(plots.depth, r, trace, h);
  // The flow, by the site's rating, only where a rating is set.
  TimePlot flow{"flow", "Flow", "flow, L/s"};
  if (trace.rated()) {
    flow.set_time_range(0, end, sc.device.wall_clock_start_s);
    flow.add(Series{"flow by the site's rating", "#17becf", trace.flow().points(), false});
  }
  pump_plot(plots.pump, r, h);
  bottle_plot(plots.bottle, r, trace);
  telemetry_plot(plots.telemetry, r, h);
  // Stored requests that no send of the firmware accounts for.
  const size_t unmatched =
      h.stored_requests() >= h.delivered_count() ? h.stored_requests() - h.delivered_count() : 0;

  const std::string title =
      "sampler-sim: " + (sc.name.empty() ? std::string("(unnamed)") : sc.name) + ", seed " +
      std::to_string(sc.seed);
  std::string body = "<h1>" + html_escape(title) + "</h1>\n" + headline(r);
  body +=
      "<p class=\"note\">Drag across a chart to zoom into that stretch, shift-drag (or turn the "
      "wheel while zoomed) to move along the run, double-click to see the whole run again. "
      "Charts count time from power-on; the legend gives the time on the device's wall clock "
      "(UTC) as well. Point at a shaded stretch or a mark to read what it is.</p>\n";
  body += section(plots.depth, "Water depth",
                  "The water's depth in the world, the firmware's last measured depth and its "
                  "threshold, the least depth for a scheduled sample; a vertical line marks the "
                  "start of each sampling cycle. Each storm of the site (the water risen above its "
                  "base flow by the site's setting, whatever the threshold) is a box from the "
                  "base flow to its crest, green when it got a sample; shading marks the missed "
                  "windows (at or above the threshold and no cycle began) by the firmware's "
                  "reason, and in grey the waits for the sampling interval, listed under Run "
                  "analysis.");
  // Collects the name of each chart that is really written. The optional sections add their own,
  // so a site without a rating has no "flow" for the page check to miss.
  std::vector<std::string> names{"depth"};
  if (trace.rated()) {
    // Reads the rating without testing for it, relying on trace.rated() being true just for a site
    // whose configuration has one. Both uses of the flow plot need the same condition.
    const world::Rating& rating = *r.world->config().rating;
    body += section(flow, "Flow",
                    "The flow in L/s from the water's depth by the site's rating (" +
                        html_escape(world::section_name(rating.section)) +
                        " section, flowing from a gauge reading of " +
                        html_escape(short_number(rating.zero_cm)) + " cm).");
    names.push_back("flow");
  }
  body += energy_sections(r, trace, h, end, names);
  if (r.analysis) {
    body +=
        "<h2>Run analysis</h2>\n<p class=\"note\">What the run did and missed, from what "
        "the world and the peers saw: each sampling cycle, each storm of the site and why it "
        "went unsampled, each stretch at or above the threshold, the windows in them in which "
        "no cycle began with the firmware's reason (the waits for the sampling interval "
        "apart), and what went wrong, in words. All of it is in summary.json under "
        "\"analysis\".</p>\n" +
        r.analysis->to_html();
  }
  body += quality_sections(r, trace, names);
  body += section(plots.pump, "Pump and firmware state",
                  "Each stretch of pumping as a block: its rate in mL per minute, up when "
                  "pumping into the bottle, down when pumping back to the source. The "
                  "background shows the firmware's state (blank: Idle).");
  body += section(plots.bottle, "Sample bottle",
                  "Water in the bottle against its capacity; water beyond it spills.");
  body +=
      section(plots.telemetry, "Telemetry sends",
              std::to_string(h.sends()) + " sends: " + std::to_string(h.delivered_count()) +
                  " delivered, " + std::to_string(h.failed_count()) +
                  " failed. A send begins where the firmware logs "
                  "\"Attempting to reconnect\"; it counts as delivered when the Telemetry server "
                  "stored its points within " +
                  std::to_string(kSendWindowUs / 1000000) +
                  " s and before the next send, otherwise as failed. The server stored " +
                  std::to_string(h.stored_requests()) + " requests" +
                  (unmatched ? " (" + std::to_string(unmatched) + " outside any send)" : "") +
                  "; every point is in telemetry.csv.");
  body +=
      "<p class=\"note\">In this folder: summary.txt, summary.json, events.jsonl, "
      "console.log, dash_traffic.log, telemetry.csv.</p>";
  // These three sections are written in every report, so their names need no condition.
  // report_page joins the names with spaces and its check splits them there again, so a plot's
  // name must not contain a space.
  for (const char* n : {"pump", "bottle", "telemetry"}) names.emplace_back(n);
  return report_page(title, body, names);
}

}  // namespace sim::report
