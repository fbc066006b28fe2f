// Speed of the simulator on a whole field day: the standard-day scenario run end to end (world,
// peers, reports) with the firmware's cost model as it is. Reports simulated time per wall-clock
// time; the target for a user is ten thousand times real time or more on one core.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "sim/run/simulation.h"
#include "sim/scenario/scenario.h"

namespace {

void BM_StandardDay(benchmark::State& bench) {
  const sim::scenario::Scenario scenario = sim::scenario::load_scenario(SAMPLER_STANDARD_DAY);
  double simulated_s = 0.0;
  double wall_s = 0.0;
  for (auto _ : bench) {
    const sim::run::RunOutput out = sim::run::run_simulation(scenario);
    if (out.exit_code != 0) {
      bench.SkipWithError("the standard day did not meet its expectations");
      break;
    }
    simulated_s += static_cast<double>(scenario.duration_us) / 1e6;
    wall_s += out.wall_seconds;
  }
  bench.counters["simulated_s"] = simulated_s;
  bench.counters["x_real_time"] = wall_s > 0 ? simulated_s / wall_s : 0.0;
}
BENCHMARK(BM_StandardDay)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
