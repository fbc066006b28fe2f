// The Dash traffic log, the Telemetry CSV and the matching of telemetry sends to stored points,
// written as the run goes.
#include "sim/report/run_report.h"

#include <algorithm>

#include "sim/report/svg_plot.h"
#include "sim/report/text_escape.h"
#include "sim/scenario/time_text.h"

namespace sim::report {

namespace {

// The quotient moves the scenario's start forward in whole seconds and the remainder passes on as
// microseconds: 61,250,000 us after power-on is the start plus 61 s and 250000 us.
std::string wall_at(const Scenario& sc, TimeUs since_power_on) {
  return format_date_time(
      sc.device.wall_clock_start_s + static_cast<int64_t>(since_power_on / 1000000),
      static_cast<uint32_t>(since_power_on % 1000000));
}

double seconds(TimeUs us) {
  return static_cast<double>(us) / 1e6;
}

// The first point at (0, 0) is relied on: telemetry_plot reads the last point of these series
// without asking whether there is one, also in a run without sends.
BoundedSeries count_series(double planned_s) {
  BoundedSeries s(0, planned_s, TimePlot::kPlotWidth, TracePlot::kSeriesCap);
  s.add({0, 0});
  return s;
}

}  // namespace

// Times must come in ascending order, here and in stored(), since settle looks just at the fronts
// of the two queues and at the send after the front.
void SendMatcher::attempt(TimeUs at) {
  attempts_.push_back(at);
}

void SendMatcher::stored(TimeUs at) {
  stored_.push_back(at);
}

// Decides the sends whose window is over, oldest first. A window runs from the send up to, but not
// including, the earlier of its time limit and the next send. With sends at 10 s and 12 s, a limit
// longer than 2 s and one request stored at 13 s, the first send fails and the second is
// delivered.
void SendMatcher::settle(TimeUs until, std::vector<TelemetrySend>& out) {
  while (!attempts_.empty()) {
    const TimeUs from = attempts_.front();
    TimeUs end = from + kSendWindowUs;
    if (attempts_.size() > 1) {
      end = std::min(end, attempts_[1]);
    } else if (end > until) {
      break;  // the next send may still begin within the window
    }
    while (!stored_.empty() && stored_.front() < from) stored_.pop_front();
    // The matching request stays queued; the next round or the clearing below drops it. Further
    // requests inside the same window therefore still make one delivered send.
    out.push_back({from, !stored_.empty() && stored_.front() < end});
    attempts_.pop_front();
  }
  // With no send waiting, what was stored so far belongs to none still to come.
  if (attempts_.empty()) {
    while (!stored_.empty() && stored_.front() < until) stored_.pop_front();
  }
}

std::vector<TelemetrySend> telemetry_sends(const std::vector<TimeUs>& attempts,
                                           const std::vector<TimeUs>& stored_at) {
  SendMatcher m;
  for (TimeUs a : attempts) m.attempt(a);
  for (TimeUs s : stored_at) m.stored(s);
  std::vector<TelemetrySend> sends;
  // No window ends later than this limit, so the last send is decided too instead of waiting for
  // more.
  m.settle(UINT64_MAX, sends);
  return sends;
}

PlotHistory::PlotHistory(double planned_s)
    : delivered_(count_series(planned_s)), failed_(count_series(planned_s)) {}

void PlotHistory::event(TimeUs at, const Json& body) {
  const std::string type = text_member(body, "type");
  if (type == "state") {
    const std::string to = text_member(body, "to");
    if (to == "Priming") cycles_.push_back(at);
    // Closes the span of the state being left. The state entered stays open in state_ and since_,
    // and pump_plot draws it up to the end of the run.
    states_.push_back({since_, at, state_});
    state_ = to;
    since_ = at;
  } else if (type == "pump_run") {
    const TimeUs end = number_member<TimeUs>(body, "end_us", at);
    const double ml = number_member<double>(body, "ml", 0.0);
    // Microseconds to minutes: 50 mL in 30 s is 0.5 min, so 100 mL/min. An event without end_us
    // gets length 0 and rate 0 instead of a division by zero.
    const double minutes = static_cast<double>(end - at) / 60e6;
    pumping_.push_back(
        {at, end, minutes > 0 ? ml / minutes : 0, text_member(body, "direction") == "forward"});
  } else if (type == "brown_out") {
    // A battery that browns out over and over gives marks past reading; the count is the
    // summary's.
    if (brown_outs_.size() < 1000) brown_outs_.push_back(at);
  } else if (type == "console" && text_member(body, "text") == "Attempting to reconnect") {
    matcher_.attempt(at);
  }
}

void PlotHistory::stored(TimeUs at) {
  // Compares with the last time alone, which is enough because write_before hands the points over
  // in time order. The flag keeps a first request at time 0 from passing for a repeat.
  if (any_stored_ && at == last_stored_) return;  // one request, many points
  any_stored_ = true;
  last_stored_ = at;
  ++stored_requests_;
  matcher_.stored(at);
}

void PlotHistory::settle(TimeUs until) {
  settled_.clear();
  matcher_.settle(until, settled_);
  for (const TelemetrySend& s : settled_) {
    if (s.delivered) {
      delivered_.add({seconds(s.at), static_cast<double>(++delivered_count_)});
    } else {
      failed_.add({seconds(s.at), static_cast<double>(++failed_count_)});
      failed_at_.push_back(s.at);
    }
  }
}

ReportWriter::ReportWriter(OutputSink& sink, const Scenario& sc, double planned_s)
    : sink_(sink), sc_(sc), history_(planned_s), filter_(sink.log_level()) {
  sink_.append(
      ReportFile::kDashTraffic,
      "# The Dash server's log of this run: one line per frame it received (dev>srv) or sent\n"
      "# (srv>dev), per connection opened or closed, and per write of the operator.\n"
      "# Columns: time since power-on, wall-clock time (UTC), the entry.\n");
  if (sink_.log_level() == LogLevel::kLean) {
    sink_.append(ReportFile::kDashTraffic,
                 "# Lean log: the keep-alive pings, both ways, and their success answers are left "
                 "out.\n");
  }
  sink_.append(ReportFile::kTelemetryCsv,
               csv_row({"time", "wall_time", "device", "variable", "value", "channel"}));
}

void ReportWriter::event(TimeUs at, const Json& body) {
  history_.event(at, body);
  if (text_member(body, "type") != "peer" || text_member(body, "peer") != "dash") return;
  ++dash_lines_;  // the traffic there was, whatever the log keeps of it
  if (!filter_.keeps(body)) return;
  sink_.append(ReportFile::kDashTraffic, "[" + format_elapsed(at) + "]  " + wall_at(sc_, at) +
                                             "  " + text_member(body, "log") + '\n');
}

void ReportWriter::add_points(std::vector<StoredPoint> points) {
  for (StoredPoint& p : points) {
    // The arrival number makes each key unique and keeps points equal in time, device and variable
    // in the order they came. The key copies its strings before the point is moved from.
    auto key = std::make_tuple(p.at, p.device, p.variable, arrivals_++);
    held_.emplace(std::move(key), std::move(p));
  }
}

// The caller promises that no point earlier than `safe` is still to come; one exactly at `safe`
// stays held. Sends are settled last, when the matcher knows every request before that time.
void ReportWriter::write_before(TimeUs safe) {
  while (!held_.empty() && std::get<0>(held_.begin()->first) < safe) {
    const StoredPoint& p = held_.begin()->second;
    sink_.append(ReportFile::kTelemetryCsv, csv_row({format_elapsed(p.at), wall_at(sc_, p.at),
                                                     p.device, p.variable, p.value, p.channel}));
    // Has to precede the erase, which destroys the point that p refers to.
    history_.stored(p.at);
    held_.erase(held_.begin());
  }
  history_.settle(safe);
}

void ReportWriter::finish(const AnalysedRun& r, const TracePlot& trace) {
  write_before(UINT64_MAX);
  if (dash_lines_ == 0) {
    sink_.append(ReportFile::kDashTraffic,
                 r.realtime.is_null()
                     ? "# (no traffic)\n"
                     : "# (this run reached a real Dash server, which keeps its own log)\n");
  }
  // Comes after write_before, which has by then settled the remaining sends into the history that
  // the page draws.
  sink_.append(ReportFile::kReportHtml, report_html(r, trace, history_));
}

}  // namespace sim::report
