// A run with its reports.
#include "sim/session/session.h"

#include "sim/report/run_reports.h"

namespace sim::session {

using record::ReportFile;

// Runs a simulation with its reports attached: RunReports takes what the run records and writes to
// the sink, and its summaries are copied into the result after run_simulation returns. The
// overload without a sink goes through this one.
run::RunOutput run_reported(const scenario::Scenario& scenario, record::OutputSink& files,
                            const run::RunHooks& hooks, const run::RealtimeSettings& realtime,
                            const chip::ChipSettings* chip) {
  report::RunReports reports(files, scenario);
  run::RunOutput out = run::run_simulation(scenario, reports, hooks, realtime, chip);
  out.summary_json = reports.summary_json();
  out.summary_text = reports.summary_text();
  return out;
}

run::RunOutput run_reported(const scenario::Scenario& scenario, const run::RunHooks& hooks,
                            const run::RealtimeSettings& realtime, const chip::ChipSettings* chip) {
  // Stands in for the caller's files. The texts are taken only after the run, when the reports
  // object is gone and writes no more.
  record::StringSink texts;
  run::RunOutput out = run_reported(scenario, texts, hooks, realtime, chip);
  out.console_log = texts.take(ReportFile::kConsole);
  out.events_jsonl = texts.take(ReportFile::kEvents);
  out.dash_traffic_log = texts.take(ReportFile::kDashTraffic);
  out.telemetry_csv = texts.take(ReportFile::kTelemetryCsv);
  out.report_html = texts.take(ReportFile::kReportHtml);
  return out;
}

}  // namespace sim::session
