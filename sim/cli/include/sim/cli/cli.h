// The sampler-sim command line: options, scenario, run, reports. main() only calls this.
#pragma once

#include <ostream>

namespace sim::cli {

// Exit codes of sampler-sim.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // crash, broken invariant or failed expectation
constexpr int kExitUsage = 2;   // bad option or bad scenario

int sampler_sim_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace sim::cli
