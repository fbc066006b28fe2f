// The event log written as the run goes. Events come from many sources, some of them a little
// late (a peer's log is read once per slice, a pump run is known once it is over), so the
// stream holds them until the run says that nothing earlier can come any more, then writes
// them in time order. Among events of the same time the order is that of their phase, then
// that of their coming: the order the log has always had. At the lean log level the routine
// traffic is left out of the file, and only there: the listener hears every event.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "sim/record/output_sink.h"
#include "sim/record/routine_traffic.h"
#include "sim/record/run_record.h"

namespace sim::record {

// Where an event stands among those of the same time.
enum class EventPhase : uint8_t {
  kRun,           // what happens during the run, as it comes
  kPumpRun,       // the world's stretches of pumping
  kPins,          // the step pins' totals at the end
  kDashLog,       // the Dash server's frame log
  kTelemetryLog,  // the Telemetry server's request log
  kHeap,          // the heap's findings at the end
  kExpectation,   // the expectations, in the order they were checked
  kEnd,           // run_end
};
constexpr size_t kEventPhases = 8;

class EventStream {
 public:
  // Each line's "wall" counts from `wall_clock_start_s` at power-on. The log keeps what the
  // sink's log level keeps.
  EventStream(OutputSink& sink, int64_t wall_clock_start_s);

  // An event at `at` (since power-on). Throws std::logic_error for one earlier than what was
  // written already: a source that the run did not wait for.
  void add(TimeUs at, Json body, EventPhase phase = EventPhase::kRun);
  // An event whose body may change until revise() is called with its last one: written with
  // the body it has when its time comes, and written over by revise() after that.
  size_t add_revisable(TimeUs at, Json body);
  void revise(size_t id, Json body);

  // Writes, in order, the events held from before `safe`: the run has made sure that every
  // event still to come is at `safe` or later.
  void write_before(TimeUs safe);
  void write_all() { write_before(UINT64_MAX); }

  // Hears each event as it is written, in the log's order: every one, whether the log keeps it
  // or not.
  void set_listener(std::function<void(TimeUs at, const Json& body)> listener) {
    listener_ = std::move(listener);
  }
  size_t held() const { return held_.size(); }

  // One line of events.jsonl.
  std::string line(TimeUs at, const Json& body) const;

 private:
  using Key = std::tuple<TimeUs, EventPhase, uint64_t>;  // time, phase, coming
  struct Held {
    Json body;
    size_t revisable;  // index into revisable_, or SIZE_MAX
  };
  struct Revisable {
    TimeUs at;
    Key key;
    bool written = false;
    uint64_t offset = 0;  // of its line in the file, once written
    uint64_t size = 0;    // of that line
  };
  // Whether the file keeps the event at the sink's log level.
  bool kept(const Held& h);

  OutputSink& sink_;
  int64_t wall_start_s_;
  std::map<Key, Held> held_;
  std::array<uint64_t, kEventPhases> coming_{};
  TimeUs safe_ = 0;     // everything before it is written
  uint64_t bytes_ = 0;  // written so far
  std::vector<Revisable> revisable_;
  std::function<void(TimeUs, const Json&)> listener_;
  RoutineFilter filter_;
};

}  // namespace sim::record
