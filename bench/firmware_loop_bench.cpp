// Host cost of the firmware's hot paths on the simulated device: one iteration of a pump phase's
// loop, and one idle pass of loop(), offline and logged in to a Dash server.
#include <benchmark/benchmark.h>

#include "support/idle_firmware.h"  // the firmware's headers, the Dash client's first

namespace {

// One sample phase of 10 mL (1210 steps, some 25000 loop iterations) per benchmark iteration;
// the rate reported is loop iterations, counted by the Dash service call each one makes.
void BM_PumpLoopIteration(benchmark::State& bench) {
  bench::fresh_firmware();
  ml_to_collect = 10;
  uint64_t iterations = 0;
  for (auto _ : bench) {
    const uint64_t before = sim::device().cloud().process_calls;
    benchmark::DoNotOptimize(collectSample());
    iterations += sim::device().cloud().process_calls - before;
  }
  bench.SetItemsProcessed(static_cast<int64_t>(iterations));
  bench.counters["ns_per_iteration"] = benchmark::Counter(
      static_cast<double>(iterations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PumpLoopIteration)->Unit(benchmark::kMillisecond);

// One pass of loop() in the idle state (support/idle_firmware.h).
void BM_IdleLoopPass(benchmark::State& bench) {
  bench::enter_idle();
  for (auto _ : bench) bench::idle_pass();
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_IdleLoopPass);

// The same pass with the firmware logged in to a Dash server, as it idles in the field.
void BM_IdleLoopPassOnline(benchmark::State& bench) {
  const bench::OnlineIdle online;
  for (auto _ : bench) bench::idle_pass();
  if (!bench::OnlineIdle::online()) bench.SkipWithError("the Dash link went down");
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_IdleLoopPassOnline);

}  // namespace
