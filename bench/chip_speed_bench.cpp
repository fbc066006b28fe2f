// Speed of a run with the firmware as the chip image on the emulated Cortex-M4 (sampler-sim
// --chip): the default scenario whole, and the first hours of the 24-hour standard day (the
// whole day takes hours of wall-clock time at this speed; its idle hours run as fast as these).
// Reports simulated time per wall-clock time, the processor time of both processes (the
// simulator and the emulator), and the link calls per simulated second, answered and posted:
// where the time goes.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "sim/chip/chip_firmware.h"
#include "sim/run/simulation.h"
#include "sim/scenario/scenario.h"
#include "sim/session/session.h"

namespace {

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void run_on_chip(benchmark::State& bench, const char* file, sim::TimeUs duration_us) {
  sim::scenario::Scenario scenario = sim::scenario::load_scenario(file);
  if (duration_us != 0) scenario.duration_us = duration_us;
  sim::chip::ChipSettings chip;
  chip.image = SAMPLER_CHIP_IMAGE;
  double simulated_s = 0, wall_s = 0, cpu_s = 0, answered = 0, calls = 0;
  for (auto _ : bench) {
    const double cpu_start = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
    const sim::run::RunOutput out = sim::session::run_reported(scenario, {}, {}, &chip);
    cpu_s += cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - cpu_start;
    const nlohmann::json s = nlohmann::json::parse(out.summary_json);
    // A day cut short misses the checks of its later hours: only a crash or a fault of the chip
    // (a finding with the crash) fails the benchmark.
    if (!s["crash"].is_null() || !s.contains("chip")) {
      bench.SkipWithError("the run on the chip failed");
      return;
    }
    simulated_s += static_cast<double>(out.ran_us) / 1e6;
    wall_s += out.wall_seconds;
    calls += s["chip"]["link_calls"].get<double>();
    answered += s["chip"]["link_calls_answered"].get<double>();
  }
  bench.counters["simulated_s"] = simulated_s;
  bench.counters["x_real_time"] = wall_s > 0 ? simulated_s / wall_s : 0;
  bench.counters["x_real_time_cpu"] = cpu_s > 0 ? simulated_s / cpu_s : 0;
  bench.counters["answered_per_s"] = simulated_s > 0 ? answered / simulated_s : 0;
  bench.counters["posted_per_s"] = simulated_s > 0 ? (calls - answered) / simulated_s : 0;
}

void BM_ChipDefault(benchmark::State& bench) {
  run_on_chip(bench, SAMPLER_SCENARIOS "/default.toml", 0);
}

void BM_ChipStandardDayFirstHours(benchmark::State& bench) {
  run_on_chip(bench, SAMPLER_SCENARIOS "/standard_day.toml", sim::TimeUs{2} * 3600 * 1000000);
}

}  // namespace

BENCHMARK(BM_ChipDefault)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ChipStandardDayFirstHours)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
