// Host cost of the firmware's hot paths on the simulated device: one iteration of a pump phase's
// loop, and one idle pass of loop().
#include <benchmark/benchmark.h>

#include "device/platform.h"
#include "sampler_app.h"
#include "sampler_globals.h"
#include "sim/device.h"
#include "sim/world_port.h"

namespace {

// Inputs of a quiet world: dry intake line, steady level and battery.
class QuietWorld : public sim::WorldPort {
 public:
  int digital_input(uint16_t, sim::TimeUs) override { return 1; }
  int analog_input(uint16_t pin, sim::TimeUs) override { return pin == VOLT_PIN ? 2000 : 1000; }
  void output_changed(uint16_t, uint8_t, sim::TimeUs) override {}
};

QuietWorld world;

void FreshFirmware() {
  sim::reset_device(sim::DeviceProfile());
  sim::device().pins().set_world(&world);
  sim::device().pins().set_trace_enabled(false);
  sampler_static_init();
  pinMode(STEP_PIN1, OUTPUT);
  pinMode(DIR_PIN1, OUTPUT);
  pinMode(STEPEN_PIN1, OUTPUT);
  pinMode(WATER_PIN, INPUT_PULLUP);
  stepper1.setMaxSpeed(1200);
}

// One sample phase of 10 mL (1210 steps, some 25000 loop iterations) per benchmark iteration;
// the rate reported is loop iterations, counted by the Dash service call each one makes.
void BM_PumpLoopIteration(benchmark::State& bench) {
  FreshFirmware();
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

// One pass of loop() in the idle state, with the platform's own work between passes charged as
// the device OS does; the telemetry cycle of every other minute is amortised over the passes.
void BM_IdleLoopPass(benchmark::State& bench) {
  FreshFirmware();
  state = IDLE_STATE;
  oldState = IDLE_STATE;
  auto& d = sim::device();
  for (auto _ : bench) {
    loop();
    d.spend(d.cost().loop_overhead_us);
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_IdleLoopPass);

}  // namespace
