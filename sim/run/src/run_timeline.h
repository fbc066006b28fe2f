// What happens to a run at given times besides the world: link timing, service faults (given
// and drawn), signal changes, restarts of the device, and the checks due at given times.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "run_peers.h"
#include "scenario_checks.h"
#include "sim/record/run_record.h"
#include "sim/runner.h"

namespace sim::run {

// The run keeps its record in the record's terms.
using namespace sim::record;

class RunTimeline {
 public:
  // Call after the peers joined and before the device runs: sets the link timing, serves the
  // redirect hosts and schedules every fault and signal change on the device's clock.
  RunTimeline(const Scenario& sc, RunRecord& rec, RunPeers& peers, FirmwareRunner& runner,
              world::World& world);
  ~RunTimeline();
  RunTimeline(const RunTimeline&) = delete;
  RunTimeline& operator=(const RunTimeline&) = delete;

  // The earliest device time after `t` at which the run loop must stop for a restart or a
  // timed check; UINT64_MAX when none is left.
  TimeUs next_stop(TimeUs t) const;
  // The run loop reached device time `t`: the checks due then, then a restart due then.
  void at_stop(TimeUs t);
  // The console's action `a` at device time `t`, where the run loop stands (a live run between
  // two slices, or a scenario's [[console]] entry due at `t`): logged as a `console` event at
  // its time. False, and nothing logged, when it changes nothing (a server taken down that the
  // console already took down, one brought back that it did not take down).
  bool console_act(const ConsoleAction& a, TimeUs t);
  // The scenario's [[console]] entries due at `t` (also at power-on, before the first slice).
  void console_due(TimeUs t);
  // What the console has in force, for the page to show.
  struct ConsoleFaults {
    bool dash_down = false;
    bool telemetry_down = false;
    bool names_down = false;
  };
  const ConsoleFaults& console_faults() const { return console_faults_; }
  // A console action ended the run at the stop just made.
  bool ended_from_console() const { return ended_from_console_; }
  // After the run: the checks of the services at the end, and every timed check that the run
  // ended before.
  // The checks still due: each timed one not reached, then those of the end. A run ended on
  // request (from the console) reached neither, and says so of each instead of failing it.
  void finish(bool ended_on_request);
  // Each console line as it comes, for the checks of the console.
  void console_line(const std::string& text);
  // After the run: the event listing the drawn faults gets those that started. It was written
  // early with every fault the draw holds for the run, which a run to its end starts.
  void settle_drawn_faults();
  // The battery browned the device out at `t` (`powered` false) or it came back above the
  // restart level (true: a restart as a reset's, logged with the voltage). While it has no
  // power, restarts due find nothing to restart.
  void set_powered(TimeUs t, bool powered, double volts);

 private:
  struct Active;  // the faults in force, counted per effect
  // A fault's place among all of the run's: by start time, then the scenario's faults in file
  // order before the drawn ones. Of overlapping faults the greatest is the one begun last.
  using FaultId = std::pair<TimeUs, uint64_t>;
  void schedule_fault(const Fault& f, FaultId id);
  // Draws the next random fault and schedules it; each drawn fault's start draws the next.
  void schedule_next_drawn();
  void start_fault(const Fault& f, FaultId id);
  void end_fault(const Fault& f, FaultId id);
  void apply_dash_outage(bool starting);
  void apply_telemetry_mode();
  void apply_dash_login();
  void apply_names();
  std::vector<std::string> names_of(const std::string& host) const;
  void log_fault(const Fault& f, const char* phase);
  // `cause` names a restart that no scenario entry asked for.
  void restart_device(TimeUs t, const char* cause = nullptr);
  void set_telemetry_outage(bool starting);

  const Scenario& sc_;
  RunRecord& rec_;
  RunPeers& peers_;
  FirmwareRunner& runner_;
  TimeUs origin_;
  struct Endpoint {
    IPAddress ip;
    uint16_t port;
  };
  std::vector<Endpoint> dash_endpoints_;             // the server's own, then redirect targets
  std::map<std::string, IPAddress> redirect_hosts_;  // served redirect targets
  std::unique_ptr<Active> active_;
  std::unique_ptr<FaultDraw> draw_;       // the random faults still to come, if any
  uint64_t next_drawn_seq_ = 0;           // FaultId's second member for the next drawn fault
  size_t drawn_event_ = 0;                // the random_faults event that lists them (revisable)
  size_t drawn_started_ = 0;              // drawn faults started: the draw's first ones
  size_t drawn_listed_ = 0;               // drawn faults the listing was written with
  size_t next_check_ = 0;                 // index into sc_.expect_at
  std::vector<ConsoleMatch> console_at_;  // per sc_.expect_at
  ConsoleMatch console_end_;              // for sc_.expect
  size_t next_restart_ = 0;
  size_t next_swap_ = 0;     // index into sc_.bottle_swaps
  size_t next_console_ = 0;  // index into sc_.console
  ConsoleFaults console_faults_;
  bool ended_from_console_ = false;
  bool powered_ = true;
  world::World& world_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sim::run
