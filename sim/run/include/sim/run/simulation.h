// One simulation run: the device, the world and the peers made from a scenario, the firmware
// run in virtual time in one-second slices, and what it records handed to a record sink as the
// run goes (sim/record). The programs and tests run it with its analysis and reports through
// sim/session.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/record/record_sink.h"
#include "sim/run/live_run.h"
#include "sim/run/realtime.h"
#include "sim/scenario/scenario.h"

namespace sim::chip {
struct ChipSettings;
}  // namespace sim::chip

namespace sim::run {

// The run keeps its record in the record's terms.
using namespace sim::record;

// A run is of a scenario, and reports its times as scenarios write them.
using namespace sim::scenario;

struct RunOutput {
  // Byte-identical for the same scenario and seed. The report texts are filled by a run that
  // keeps them in memory (sim/session); one with a folder wrote them there and has here only
  // the two summaries, which are short. The run alone fills none of them.
  std::string console_log;       // console lines with virtual timestamps
  std::string events_jsonl;      // the event log, one JSON object per line
  std::string summary_json;      // summary; its "wall_clock" member is the only varying part
  std::string summary_text;      // one-screen summary; its last line ("speed: ...") varies
  std::string dash_traffic_log;  // the Dash server's log with virtual and wall-clock times
  std::string telemetry_csv;     // every point the Telemetry server stored
  std::string report_html;       // one page: the run's headline and its plots
  // 0 ok, 1 crash, broken invariant or failed expectation; 128 + the signal for a run stopped
  // by one (RunHooks::stop).
  int exit_code = 0;
  int interrupted_by = 0;  // the signal that stopped the run before its end; 0: none
  TimeUs ran_us = 0;       // virtual time run since power-on

  // Measured, not deterministic: virtual seconds run per wall-clock second.
  double wall_seconds = 0.0;
  double speed = 0.0;
};

// What a caller sees while a run goes on.
struct RunHooks {
  // Each console line as printed ("[00:00:08.123] From Initialize to Purging"), when it happens.
  std::function<void(const std::string& entry)> console_line;
  // After each slice of virtual time: the time run so far and the run's duration.
  std::function<void(TimeUs done, TimeUs total)> progress;
  // After each slice of virtual time: a signal number (SIGINT, SIGTERM) stops the run there,
  // 0 lets it go on. The reports of a stopped run say where it stopped and make none of the
  // checks due at the end.
  std::function<int()> stop;
  // Before each slice of virtual time, with the time run so far: may block to pace the run
  // against the wall clock (SpeedPacer), or hold it still; false ends the run there, at the
  // operator's request. Such a run writes its reports and makes its end checks as one that
  // reached its end, and its run_end event says it was ended; unless `stop` then gives a
  // signal, which stops the run as it does after a slice.
  std::function<bool(TimeUs done)> pace;
  // Once before the first slice and after each: the run as it stands, to show and act on.
  std::function<void(LiveRun& run)> live;
  // Once more when the run's end is decided (its duration reached, ended on request, stopped,
  // failed), before its end checks and reports: the run where it stands, as `live` has it. What
  // is asked of it then is carried out there, writes included, though no slice follows; nothing
  // may be asked after.
  std::function<void(LiveRun& run)> last;
  // A note the run makes as it goes, for the person watching (a real-time device still waiting
  // for its first login); each is also an event of the run.
  std::function<void(const std::string& note)> note;
};

// Runs `scenario`, appending console.log and events.jsonl to the sink's files and handing it
// the rest of what it records as it goes: after each slice of virtual time what can no longer
// be preceded by anything still to come, the whole record at the end. Holds a bounded amount
// whatever the run's length. The caller finishes the sink's files. Only one run at a time per
// process: the device and the firmware's globals are process-wide. With `realtime.enabled` virtual
// time follows the wall clock and the services given are reached on real servers; the reports then
// say so and are not reproducible. With `chip` the firmware runs as the chip image on the emulated
// Cortex-M4 instead of the host build (sim/chip); everything else is the same run.
RunOutput run_simulation(const scenario::Scenario& scenario, RecordSink& sink,
                         const RunHooks& hooks = {}, const RealtimeSettings& realtime = {},
                         const chip::ChipSettings* chip = nullptr);

// The console line as printed: "[HH:MM:SS.mmm] text", days prefixed from 24 h on.
std::string console_entry(TimeUs since_power_on, const std::string& text);

}  // namespace sim::run
