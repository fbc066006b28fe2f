// The operator console for one run: its pacer, what the pages see and the web server, put
// together for a program that runs a scenario live. The run is given hooks() and paced at the
// speed the pages choose; finish() tells the pages how it ended.
#pragma once

#include <memory>
#include <string>

#include "sim/console/console_model.h"
#include "sim/dashboard/console_server.h"
#include "sim/run/pacer.h"
#include "sim/run/simulation.h"

namespace sim::console {

// The console serves the dashboard page, in its terms.
using namespace sim::dashboard;

class LiveConsole {
 public:
  // Starts serving at once; throws ServerError when it cannot.
  // `scenario` is the one run; it must outlive the console.
  LiveConsole(const ServerOptions& options, const scenario::Scenario& scenario,
              run::Speed initial_speed);
  ~LiveConsole();
  LiveConsole(const LiveConsole&) = delete;
  LiveConsole& operator=(const LiveConsole&) = delete;

  std::string address() const { return server_->address(); }
  // The pacing and live hooks for the run, added to `hooks`.
  void attach(run::RunHooks& hooks);
  // Any thread: ends the run at its next slice boundary, paused or not (a stop signal).
  void end_run() { pacer_.end(); }
  // The run ended with `exit_code`, its reports in `out_dir` (empty: none).
  void finish(int exit_code, const std::string& out_dir) { model_.on_end(exit_code, out_dir); }
  // The scenario that replays the run as driven from the pages.
  std::string saved_scenario() { return std::get<std::string>(model_.saved_scenario()); }

 private:
  run::SpeedPacer pacer_;
  ConsoleModel model_;
  std::unique_ptr<ConsoleServer> server_;
};

}  // namespace sim::console
