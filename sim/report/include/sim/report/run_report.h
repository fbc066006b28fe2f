// The run's reports for people: the Dash server's frame log, the Telemetry server's stored
// points as CSV, and report.html with the run's headline and plots. The two logs are written
// as the run goes, and what the page plots is gathered meanwhile, within bounds.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "sim/analysis/analysis.h"
#include "sim/record/output_sink.h"
#include "sim/record/routine_traffic.h"
#include "sim/record/run_record.h"
#include "sim/report/downsample.h"
#include "sim/report/trace_plot.h"

namespace sim::report {

// These are the reports of a run, in the terms of its record.
using namespace sim::record;

// A finished run as its reports read it: its record and what the analysis made of it.
struct AnalysedRun : RunRecord {
  // What the run did, missed and why, from its events; null where no analysis was made.
  const analysis::RunAnalysis* analysis = nullptr;
};

// One telemetry send of the firmware. The firmware prints "Attempting to reconnect" as each
// send begins; a send counts as delivered when the Telemetry server stored points within
// kSendWindowUs after it and before the next send began.
struct TelemetrySend {
  TimeUs at;
  bool delivered;
};
constexpr TimeUs kSendWindowUs = 15000000;  // reconnect pauses, connect and answer wait

// The sends judged as their beginnings and the server's stores come, each in time order.
class SendMatcher {
 public:
  void attempt(TimeUs at);
  void stored(TimeUs at);
  // Every beginning and store before `until` has been given: appends the sends settled by then.
  void settle(TimeUs until, std::vector<TelemetrySend>& out);

 private:
  std::deque<TimeUs> attempts_;  // not judged yet
  std::deque<TimeUs> stored_;    // not before the first of them
};

std::vector<TelemetrySend> telemetry_sends(const std::vector<TimeUs>& attempts,
                                           const std::vector<TimeUs>& stored_at);

// What report.html plots from the event log and the stored points, gathered as they are
// written. Per sampling cycle, state and stretch of pumping a few bytes; the send counts as
// bounded series.
class PlotHistory {
 public:
  explicit PlotHistory(double planned_s);

  void event(TimeUs at, const Json& body);  // in time order
  void stored(TimeUs at);                   // each time the server stored points, in order
  void settle(TimeUs until);                // sends settled before `until`

  struct StateSpan {
    TimeUs from, until;
    std::string state;
  };
  struct Pumping {
    TimeUs from, until;
    double rate;  // mL per minute
    bool forward;
  };
  const std::vector<TimeUs>& cycle_starts() const { return cycles_; }
  // The firmware's states shown as bands; the one it is in now from current_state_since().
  const std::vector<StateSpan>& states() const { return states_; }
  const std::string& current_state() const { return state_; }
  TimeUs current_state_since() const { return since_; }
  const std::vector<Pumping>& pumping() const { return pumping_; }
  // Running counts of delivered and failed sends, each from (0, 0).
  const BoundedSeries& delivered() const { return delivered_; }
  const BoundedSeries& failed() const { return failed_; }
  const std::vector<TimeUs>& failed_at() const { return failed_at_; }
  size_t sends() const { return delivered_count_ + failed_count_; }
  size_t delivered_count() const { return delivered_count_; }
  size_t failed_count() const { return failed_count_; }
  size_t stored_requests() const { return stored_requests_; }
  // Where the battery browned the device out (a few at most in a sound run).
  const std::vector<TimeUs>& brown_outs() const { return brown_outs_; }

 private:
  std::vector<TimeUs> cycles_;
  std::vector<StateSpan> states_;
  std::string state_ = "Initialize";
  TimeUs since_ = 0;
  std::vector<Pumping> pumping_;
  SendMatcher matcher_;
  std::vector<TelemetrySend> settled_;
  BoundedSeries delivered_, failed_;
  std::vector<TimeUs> failed_at_;
  std::vector<TimeUs> brown_outs_;
  size_t delivered_count_ = 0, failed_count_ = 0, stored_requests_ = 0;
  bool any_stored_ = false;
  TimeUs last_stored_ = 0;
};

// dash_traffic.log and telemetry.csv as the run goes, and report.html at its end. The Dash
// traffic log keeps what the sink's log level keeps; the page is drawn from every event.
class ReportWriter {
 public:
  ReportWriter(OutputSink& sink, const Scenario& sc, double planned_s);

  // Each event as the event log writes it.
  void event(TimeUs at, const Json& body);
  // Points stored since the last call, as they came.
  void add_points(std::vector<StoredPoint> points);
  // Writes the points stored before `safe`; every later one is at `safe` or after.
  void write_before(TimeUs safe);
  // After the event log was written whole: the rest, and report.html.
  void finish(const AnalysedRun& r, const TracePlot& trace);

  const PlotHistory& history() const { return history_; }

 private:
  OutputSink& sink_;
  const Scenario& sc_;
  PlotHistory history_;
  size_t dash_lines_ = 0;
  RoutineFilter filter_;
  // Held points by time, then the order the CSV has always listed them in: device, variable,
  // arrival.
  std::map<std::tuple<TimeUs, std::string, std::string, uint64_t>, StoredPoint> held_;
  uint64_t arrivals_ = 0;
};

// The summary of a finished run, as summary.json and summary.txt (summary.cpp).
Json summary_json(const AnalysedRun& r);
std::string summary_text(const AnalysedRun& r);

// The self-contained report page (report_html.cpp).
std::string report_html(const AnalysedRun& r, const TracePlot& trace, const PlotHistory& history);

}  // namespace sim::report
