// Speed of the simulator on a whole field day: the standard-day scenario run end to end (world,
// peers, reports) with the firmware's cost model as it is. Reports simulated time per wall-clock
// time (the target: thirty thousand times real time or more on one core), and what one pass of
// loop() costs inside the simulator against the bare firmware's idle pass, measured in the same
// run: logged in to a Dash server (BM_IdleLoopPassOnline of sampler-bench, the same firmware work
// as the day's idle passes: the simulator should add at most half again) and offline
// (BM_IdleLoopPass, where the firmware skips its link's work).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/run/simulation.h"
#include "sim/scenario/scenario.h"
#include "sim/session/session.h"
#include "support/idle_firmware.h"

namespace {

// Passes of loop() the run made, from its summary.
uint64_t loop_passes(const sim::run::RunOutput& out) {
  const nlohmann::json summary = nlohmann::json::parse(out.summary_json, nullptr, false);
  const auto firmware = summary.find("firmware");
  if (firmware == summary.end() || !firmware->is_object()) return 0;
  const auto passes = firmware->find("loop_passes");
  return passes != firmware->end() && passes->is_number_unsigned() ? passes->get<uint64_t>() : 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// The bare firmware's idle pass, timed now on the same core: logged in to a Dash server as the
// firmware idles through the standard day, and offline. Zero when the Dash link went down.
struct BarePass {
  double online_ns = 0;
  double offline_ns = 0;
};

BarePass bare_pass(uint64_t passes) {
  BarePass bare;
  {
    const bench::OnlineIdle online;
    bare.online_ns = bench::pass_ns(passes);
    if (!bench::OnlineIdle::online()) return BarePass{};
  }
  bare.offline_ns = bench::idle_pass_ns(passes);
  return bare;
}

void BM_StandardDay(benchmark::State& bench) {
  const sim::scenario::Scenario scenario = sim::scenario::load_scenario(SAMPLER_STANDARD_DAY);
  double simulated_s = 0.0;
  double wall_s = 0.0;
  double cpu_s = 0.0;  // this process's processor time: the figure on a machine busy with more
  // Each day is followed at once by the bare passes it is compared with, so that both meet the
  // same machine; the medians of the pairs are reported, as a machine shared with others slows
  // some of them.
  std::vector<double> pass_ns, online_ns, offline_ns, vs_bare, vs_offline;
  for (auto _ : bench) {
    const std::clock_t cpu_start = std::clock();
    const sim::run::RunOutput out = sim::session::run_reported(scenario);
    cpu_s += static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    if (out.exit_code != 0) {
      bench.SkipWithError("the standard day did not meet its expectations");
      return;
    }
    simulated_s += static_cast<double>(scenario.duration_us) / 1e6;
    wall_s += out.wall_seconds;
    const uint64_t passes = loop_passes(out);
    if (passes == 0) {
      bench.SkipWithError("the run's summary has no count of loop passes");
      return;
    }
    bench.PauseTiming();
    const BarePass bare = bare_pass(5000000);
    bench.ResumeTiming();
    if (bare.online_ns <= 0 || bare.offline_ns <= 0) {
      bench.SkipWithError("the Dash link of the idle firmware went down");
      return;
    }
    pass_ns.push_back(out.wall_seconds * 1e9 / static_cast<double>(passes));
    online_ns.push_back(bare.online_ns);
    offline_ns.push_back(bare.offline_ns);
    vs_bare.push_back(pass_ns.back() / bare.online_ns);
    vs_offline.push_back(pass_ns.back() / bare.offline_ns);
  }
  bench.counters["simulated_s"] = simulated_s;
  bench.counters["x_real_time"] = wall_s > 0 ? simulated_s / wall_s : 0.0;
  bench.counters["x_real_time_cpu"] = cpu_s > 0 ? simulated_s / cpu_s : 0.0;
  bench.counters["ns_per_pass"] = median(pass_ns);
  bench.counters["bare_ns_per_pass"] = median(online_ns);
  bench.counters["pass_vs_bare"] = median(vs_bare);
  bench.counters["offline_ns_per_pass"] = median(offline_ns);
  bench.counters["pass_vs_offline"] = median(vs_offline);
}
BENCHMARK(BM_StandardDay)->Unit(benchmark::kSecond)->Iterations(5);

}  // namespace
