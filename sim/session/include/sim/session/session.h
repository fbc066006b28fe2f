// A run of a scenario with its analysis and reports: the run (sim/run) hands what it records to
// the reports (sim/report), which analyse it and write the files. The command line, the
// console, the plans, the benchmarks and the tests all start a run through here.
#pragma once

#include "sim/record/output_sink.h"
#include "sim/run/simulation.h"
#include "sim/scenario/scenario.h"

namespace sim::chip {
struct ChipSettings;
}  // namespace sim::chip

namespace sim::session {

// Runs `scenario` with its reports appended to `files` as it goes: console.log, events.jsonl,
// dash_traffic.log and telemetry.csv while it runs, the summaries and report.html at its end.
// The summaries are also in the returned RunOutput. The caller finishes `files`.
run::RunOutput run_reported(const scenario::Scenario& scenario, record::OutputSink& files,
                            const run::RunHooks& hooks = {},
                            const run::RealtimeSettings& realtime = {},
                            const chip::ChipSettings* chip = nullptr);

// The same with every report kept in memory, in the returned RunOutput: for short runs.
run::RunOutput run_reported(const scenario::Scenario& scenario, const run::RunHooks& hooks = {},
                            const run::RealtimeSettings& realtime = {},
                            const chip::ChipSettings* chip = nullptr);

}  // namespace sim::session
