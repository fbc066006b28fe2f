// What the console knows of a live run and what its pages asked of it, between the run's
// thread and the web server's. The run's thread hands over the run between slices (on_live):
// the operator's queued writes go to the Dash server then, and the figures, the terminal, the
// charts and the sampling cycles are taken in, published to the pages at most ten times a
// wall-clock second. Once the run's end is decided it hands over the run a last time
// (on_last): what is queued then is carried out, and from then on nothing is taken. Each page
// follows the published state with a cursor of its own and gets only what it lacks. Everything kept
// is bounded: the terminal by lines, the charts by thinning, the cycles by keeping the newest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sim/dashboard/console_source.h"
#include "sim/dashboard/requests.h"
#include "sim/run/live_run.h"
#include "sim/run/pacer.h"
#include "sim/scenario/scenario.h"

namespace sim::console {

// The console serves the dashboard page, in its terms.
using namespace sim::dashboard;

// Columns of points in time order, at most `cap` points: past it every other point is dropped
// and from then on only every other one offered is kept (twice as sparse each time), so a run
// of any length is drawn from its whole span. Each thinning starts a new epoch.
class ThinnedSeries {
 public:
  ThinnedSeries(size_t columns, size_t cap);
  void add(const std::vector<double>& row);
  size_t size() const { return cols_.empty() ? 0 : cols_[0].size(); }
  uint64_t epoch() const { return epoch_; }
  // The columns from point `from` on, as a JSON text of arrays (NaN as null).
  std::string json_from(size_t from) const;

 private:
  std::vector<std::vector<double>> cols_;
  size_t cap_;
  uint64_t offered_ = 0;
  uint64_t stride_ = 1;
  uint64_t epoch_ = 0;
};

// The firmware's sampling cycles as the run's slices show its state: a cycle begins when the
// state leaves Idle for one of a cycle's (Priming, Sampling, Purging, Reporting) and ends when
// it is in Idle again, or in Error or Initialize (a restart). Times are those of the slice that
// showed the change. The newest `cap` cycles are kept; the numbers go on over the whole run.
class CycleSpans {
 public:
  explicit CycleSpans(size_t cap) : cap_(cap) {}
  void state(double t_s, const std::string& state);
  size_t size() const { return spans_.size(); }
  uint64_t changes() const { return changes_; }  // counts each cycle's start and end
  uint64_t begun() const { return begun_; }      // cycles begun over the run
  // {"first": number of the first kept (from 1), "spans": [[start, end or null], ...]}.
  std::string json() const;

 private:
  struct Span {
    double from, until;  // seconds since power-on; until is NaN while the cycle goes on
  };
  size_t cap_;
  std::deque<Span> spans_;
  uint64_t begun_ = 0;
  uint64_t changes_ = 0;
  std::string last_;
};

// What became of the operator's last "sample now" (V9). The firmware begins a cycle on it when
// idle with a volume set, and every cycle's report clears it: one asked while the device was
// busy with a cycle (its start-up purge among them) is cleared without a sample of its own.
class SampleRequest {
 public:
  // Handed to the device at `t_s` with the device in `state`, `cycles_begun` cycles so far.
  void asked(double t_s, const std::string& state, uint64_t cycles_begun);
  // The device seen in `state` at a later slice.
  void seen(const std::string& state, uint64_t cycles_begun);
  // null before any request; else {"state": "waiting" | "taken" | "cleared", "at_s", "asked_in"}.
  nlohmann::json json() const;

 private:
  enum class State { kNone, kWaiting, kTaken, kCleared };
  State state_ = State::kNone;
  double at_s_ = 0;
  std::string asked_in_;
  uint64_t begun_at_ = 0;
};

class ConsoleModel : public ConsoleSource {
 public:
  static constexpr size_t kTerminalLines = TerminalLines::kLines;          // the newest kept
  static constexpr size_t kTerminalPageLines = TerminalLines::kPageLines;  // sent to a new page
  static constexpr size_t kSeriesCap = 4000;
  static constexpr size_t kCycleCap = 500;  // the newest sampling cycles kept
  static constexpr auto kPublishEvery = std::chrono::milliseconds(100);

  // `scenario`, if given, is the one run (it must outlive the model): the pages may then save
  // the run as driven as a scenario.
  ConsoleModel(run::SpeedPacer& pacer, std::string scenario_name,
               const scenario::Scenario* scenario = nullptr);

  // --- the web server's threads ---
  // Queued for the run's next slice boundary, or for its last (on_last); refused (409) from
  // the moment the run's end is decided, and (429) past what the saved scenario may hold
  // (scenario::room_left()).
  std::optional<Refusal> write_pin(const PinWrite& w) override;
  std::optional<Refusal> set_speed(const run::Speed& s) override;
  std::optional<Refusal> end_run() override;
  // Queued with the writes, in the order asked, refused as they are; past the [[console]]
  // entries or the restarts a scenario may hold (one entry kept for the run's end): 429.
  std::optional<Refusal> act(const scenario::ConsoleAction& a) override;
  // The scenario with the writes and actions made so far; a run ended from the page ends there.
  std::variant<std::string, Refusal> saved_scenario() override;
  bool over() const override;

  // Nothing is published before the run handed over its first state: a fresh cursor waits.
  bool wait_newer(const Cursor& c, std::chrono::milliseconds timeout) override;
  // Waits until the run handed over its first state, or `timeout`; true if it has.
  bool wait_started(std::chrono::milliseconds timeout) override;
  std::string message(Cursor& c) override;
  std::string older_lines(uint64_t before, size_t count) override;

  // --- the run's thread ---
  void on_live(run::LiveRun& run);
  // The run's end is decided (RunHooks::last): what is queued is carried out and recorded, and
  // nothing is taken after it.
  void on_last(run::LiveRun& run);
  // The run ended: its exit code and where its reports went (empty: nowhere).
  void on_end(int exit_code, const std::string& out_dir);

 private:
  // Gives the run what the pages queued and keeps what it took; `last`: and takes no more.
  // Whether anything was queued.
  bool hand_over(run::LiveRun& run, bool last);
  void publish();
  std::string series_json(Cursor& c, const std::string& name, const ThinnedSeries& s) const;

  run::SpeedPacer& pacer_;
  const std::string scenario_;
  const scenario::Scenario* scenario_run_;
  const scenario::ScenarioRoom room_;  // what the saved scenario may still hold
  mutable std::mutex mutex_;
  std::mutex handing_;  // held through a hand-over to the run, before mutex_
  std::condition_variable changed_;
  uint64_t version_ = 0;
  std::chrono::steady_clock::time_point last_publish_{};
  std::vector<std::variant<PinWrite, scenario::ConsoleAction>> queued_;
  // What the run was given, at its times, for saved_scenario(); bounded by the run's slices.
  std::vector<scenario::OperatorWrite> made_writes_;
  std::vector<scenario::ConsoleAction> made_actions_;
  bool end_asked_ = false;
  // Taken from the pages, whether or not they changed anything.
  size_t writes_asked_ = 0;
  size_t actions_asked_ = 0;
  size_t restarts_asked_ = 0;
  bool started_ = false;  // the run handed over its first state (or ended)
  bool closed_ = false;   // the run's end is decided: nothing more is taken
  bool over_ = false;
  int exit_code_ = 0;
  std::string out_dir_;

  run::LiveFigures figures_;
  std::map<int, std::string> pins_;
  TerminalLines terminal_;
  ThinnedSeries world_{5, kSeriesCap};  // t, water depth, reading, threshold, bottle
  std::map<std::string, ThinnedSeries> telemetry_;
  CycleSpans cycles_{kCycleCap};
  SampleRequest sample_request_;
};

}  // namespace sim::console
