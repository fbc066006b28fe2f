// sampler-sim plan and sampler-sim plan-merge: the command line of the season planner.
#pragma once

#include <ostream>

#include "sim/cli/cli.h"

namespace sim::cli {

// `argv[0]` is "plan". Runs a plan's tasks in a local pool, one task or a range (--task), or
// writes the scripts of a cluster engine (--emit); exit codes as sampler-sim's.
int plan_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
              const Terminal& terminal);

// `argv[0]` is "plan-merge". Merges a plan's results into results.csv, plan.json, plan.html.
int plan_merge_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace sim::cli
