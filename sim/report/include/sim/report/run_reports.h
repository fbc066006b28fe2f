// A run's analysis and reports, made from what the run records as it goes: dash_traffic.log and
// telemetry.csv as the run goes, and at its end the analysis, report.html and the summaries.
// Given to the run as its record sink; the run's own logs go to the same files.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "sim/analysis/analysis.h"
#include "sim/record/record_sink.h"
#include "sim/report/run_report.h"
#include "sim/report/trace_plot.h"

namespace sim::report {

class RunReports final : public RecordSink {
 public:
  // `sc` is the run's scenario; it and `files` must outlive the reports.
  RunReports(OutputSink& files, const Scenario& sc);

  void event(TimeUs at, const Json& body) override;
  void points(std::vector<StoredPoint> points) override;
  void sample(const TraceSample& s) override;
  void tally(TimeUs t_us, const EnergyTally& totals) override;
  void released(TimeUs safe) override;
  void finished(const RunRecord& r) override;

  // The two summaries as written, once the run is over.
  const std::string& summary_json() const { return summary_json_; }
  const std::string& summary_text() const { return summary_text_; }

 private:
  // The samples held back until every event up to their time has reached the analysis.
  void feed_samples(TimeUs before);

  ReportWriter reports_;
  analysis::RunAnalysis analysis_;
  TracePlot plot_;
  std::deque<analysis::Sample> held_;
  std::string summary_json_;
  std::string summary_text_;
};

}  // namespace sim::report
