// The console of one live run.
#include "sim/console/live_console.h"

namespace sim::console {

LiveConsole::LiveConsole(const ServerOptions& options, const scenario::Scenario& scenario,
                         run::Speed initial_speed)
    : pacer_(initial_speed), model_(pacer_, scenario.name, &scenario) {
  // The server answers from model_ at once, so model_ must be complete before it is made.
  server_ = std::make_unique<ConsoleServer>(model_, options);
}

LiveConsole::~LiveConsole() {
  // Stops while model_ and pacer_ still exist, whatever the member order.
  server_->stop();
}

// The hooks capture this, so the console must outlive their use.
void LiveConsole::attach(run::RunHooks& hooks) {
  hooks.pace = [this](TimeUs done) { return pacer_.pace(done); };
  hooks.live = [this](run::LiveRun& run) { model_.on_live(run); };
  hooks.last = [this](run::LiveRun& run) { model_.on_last(run); };
}

}  // namespace sim::console
