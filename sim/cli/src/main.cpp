// sampler-sim: runs the sampler firmware on the simulated device. See docs/scenarios.md.
#include <iostream>

#include "sim/cli/cli.h"

int main(int argc, char** argv) {
  return sim::cli::sampler_sim_main(argc, argv, std::cout, std::cerr,
                                    sim::cli::Terminal::of_this_process());
}
