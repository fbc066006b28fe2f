// The compare command of sampler-sim (sampler-sim compare RUN_A RUN_B ...).
#pragma once

#include <ostream>

namespace sim::cli {

// `argv[0]` is "compare". Prints the side-by-side and writes it as a page; exit codes as
// sampler-sim's.
int compare_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace sim::cli
