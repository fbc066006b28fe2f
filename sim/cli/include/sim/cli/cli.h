// The sampler-sim command line: options, scenario, run, reports. main() only calls this.
#pragma once

#include <ostream>

#include "sim/cli/terminal.h"

namespace sim::cli {

// Exit codes of sampler-sim.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // crash, broken invariant or failed expectation
constexpr int kExitUsage = 2;   // bad option or bad scenario, or no emulator for --chip

// Where sampler-sim's output goes, as far as it matters to it.
struct Terminal {
  bool out = false;  // stdout is a terminal: the console echo folds the routine lines
  bool err = false;  // stderr is a terminal: the progress line is drawn there
  WallClock clock;   // what the progress line measures the speed with; unset: the steady clock

  // The process's own stdout and stderr.
  static Terminal of_this_process();
};

// Runs sampler-sim with `argv` (argv[0] the program's name), the console echo and the summary
// going to `out`, messages and the progress line to `err`. The exit code.
int sampler_sim_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                     const Terminal& terminal = {});

}  // namespace sim::cli
