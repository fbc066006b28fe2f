// The run's analysis and reports, fed as the run goes.
#include "sim/report/run_reports.h"

#include <algorithm>
#include <cstdint>
#include <sstream>

namespace sim::report {

namespace {

// What the analysis needs to know of the device and the world; the firmware's own figures
// keep their defaults.
analysis::AnalysisSettings analysis_settings(const Scenario& sc) {
  analysis::AnalysisSettings a;
  a.wall_start_s = sc.device.wall_clock_start_s;
  // Microseconds become whole milliseconds by integer division, so 1,999 us gives 1 ms; the cast
  // keeps the low 32 bits, so the value wraps after about 49.7 days.
  a.clock_start_ms = static_cast<uint32_t>(sc.device.clock_start_us / 1000);
  a.intake_height_cm = sc.world.intake_height_cm;
  a.line_volume_ml = sc.world.line_volume_ml;
  a.bottle_capacity_ml = sc.world.bottle_capacity_ml;
  a.pump_drift_percent_per_day = sc.world.pump_drift_percent_per_day;
  a.site = sc.site;
  a.permit = sc.permit;
  if (const auto& q = sc.world.quality) {
    for (const world::Constituent& c : q->constituents) {
      // Name and unit are pushed together, so one index serves both lists.
      a.constituents.push_back(c.name);
      a.constituent_units.push_back(c.unit);
    }
    // Days become microseconds, rounded to the nearest: 0.5 days gives 43,200,000,000.
    a.antecedent_dry_us = static_cast<uint64_t>(std::llround(q->antecedent_dry_days * 86400e6));
  }
  return a;
}

double planned_seconds(const Scenario& sc) {
  // The floor of one second keeps a zero or very short duration from giving the reports and plots
  // an empty time range.
  return std::max(1.0, static_cast<double>(sc.duration_us) / 1e6);
}

}  // namespace

RunReports::RunReports(OutputSink& files, const Scenario& sc)
    : RecordSink(files),
      reports_(files, sc, planned_seconds(sc)),
      analysis_(analysis_settings(sc)),
      plot_(planned_seconds(sc), sc.world.rating.has_value(),
            sc.world.quality ? sc.world.quality->constituents.size() : 0) {}

void RunReports::event(TimeUs at, const Json& body) {
  reports_.event(at, body);
  analysis_.on_event(at, body);
}

void RunReports::points(std::vector<StoredPoint> points) {
  reports_.add_points(std::move(points));
}

// The plot takes the sample at once, but the analysis gets only a copy queued in held_, which
// waits for released() or finished(). Events, by contrast, go to the analysis as they come.
void RunReports::sample(const TraceSample& s) {
  plot_.add(s);
  analysis::Sample a{s.t_us,         s.water_depth_cm, s.reading_cm,
                     s.threshold_cm, s.bottle_ml,      s.spilled_ml};
  a.storm_key = s.storm_key;
  a.dash_online = s.dash_online;
  a.flow_lps = s.flow_ls;
  static_assert(analysis::kMaxQuality == world::kMaxConstituents,
                "one concentration a constituent");
  a.conc = s.conc;
  held_.push_back(a);
}

void RunReports::tally(TimeUs t_us, const EnergyTally& totals) {
  plot_.tally(t_us, totals);
}

void RunReports::released(TimeUs safe) {
  reports_.write_before(safe);
  feed_samples(safe);
}

// Stops at the first sample not before the limit, so it relies on samples having been queued in
// time order. The limit itself is excluded: with 4 s and 5 s held and a limit of 5 s, only the 4 s
// sample goes.
void RunReports::feed_samples(TimeUs before) {
  while (!held_.empty() && held_.front().t_us < before) {
    analysis_.on_sample(held_.front());
    held_.pop_front();
  }
}

void RunReports::finished(const RunRecord& r) {
  // The largest time drains the queue, which must happen before the analysis is finished.
  feed_samples(UINT64_MAX);
  analysis_.finish(r.ran_us);
  AnalysedRun run;
  // Copies the record into the base part of `run`, then adds a pointer to this object's own
  // analysis; `run` lives only for this call.
  static_cast<RunRecord&>(run) = r;
  run.analysis = &analysis_;
  reports_.finish(run, plot_);

  Json summary = report::summary_json(run);
  summary["wall_clock"] = Json{{"seconds", r.wall_seconds}, {"speed", r.speed}};
  // Beside the measured figures: all else in the summary is the same at every log level.
  summary["log_level"] = log_level_name(files().log_level());
  // The replace handler turns invalid UTF-8 into the replacement character; the default handler
  // would throw and lose the summary.
  summary_json_ = summary.dump(2, ' ', false, Json::error_handler_t::replace) + '\n';
  std::ostringstream speed;
  speed.precision(0);
  speed << std::fixed << "speed: " << r.speed << " x real time\n";
  summary_text_ = report::summary_text(run) + speed.str();
  files().append(ReportFile::kSummaryJson, summary_json_);
  files().append(ReportFile::kSummaryText, summary_text_);
}

}  // namespace sim::report
