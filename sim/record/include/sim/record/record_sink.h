// Where a run hands what it records as it goes, and its record once it is over. The run writes
// its own logs (console.log, events.jsonl) to files(); whatever reads the record (the analysis,
// the reports) hears the rest here. The run knows nothing of who that is: a plain RecordSink
// keeps only the run's own logs.
#pragma once

#include <vector>

#include "sim/record/output_sink.h"
#include "sim/record/run_record.h"
#include "sim/record/run_trace.h"

namespace sim::record {

class RecordSink {
 public:
  explicit RecordSink(OutputSink& files) : files_(files) {}
  virtual ~RecordSink() = default;
  RecordSink(const RecordSink&) = delete;
  RecordSink& operator=(const RecordSink&) = delete;

  // Where the run's files go, and their log level.
  OutputSink& files() { return files_; }

  // Each event as the event log writes it, in the log's order: every one, whether the log
  // keeps it or not.
  virtual void event(TimeUs /*at*/, const Json& /*body*/) {}
  // The points the Telemetry server stored since the last call, as they came.
  virtual void points(std::vector<StoredPoint> /*points*/) {}
  // The trace at the end of a slice.
  virtual void sample(const TraceSample& /*s*/) {}
  // The energy and air totals since power-on at `t_us` since power-on: at each day and at the
  // end.
  virtual void tally(TimeUs /*t_us*/, const EnergyTally& /*totals*/) {}
  // Every event before `safe` has been given; everything still to come is at `safe` or after.
  virtual void released(TimeUs /*safe*/) {}
  // The run is over and every event given: its record, whole.
  virtual void finished(const RunRecord& /*r*/) {}

 private:
  OutputSink& files_;
};

}  // namespace sim::record
