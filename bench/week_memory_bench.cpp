// Peak memory of a simulated week: the 7-day soak scenario run end to end with its reports
// written to a folder as sampler-sim writes them. Reports the process's peak resident set
// (VmHWM) before and after the run; a run holds a bounded amount whatever its length, so the
// figure should not grow with the duration. Its own process: no other run may raise the peak.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/record/output_sink.h"
#include "sim/run/simulation.h"
#include "sim/scenario/scenario.h"
#include "sim/session/session.h"

namespace {

// A figure of /proc/self/status in KiB ("VmHWM", "VmRSS"); 0 when it cannot be read.
double status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0 && line.size() > std::strlen(field) &&
        line[std::strlen(field)] == ':') {
      return std::stod(line.substr(std::strlen(field) + 1));
    }
  }
  return 0;
}

void BM_WeekPeakMemory(benchmark::State& bench) {
  const sim::scenario::Scenario scenario = sim::scenario::load_scenario(SAMPLER_SOAK_WEEK);
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / "sampler-week-memory-bench";
  const double before = status_kib("VmHWM");
  double days = 0;
  for (auto _ : bench) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    sim::record::FolderSink files(folder);
    const sim::run::RunOutput out = sim::session::run_reported(scenario, files);
    files.finish();
    if (out.exit_code != 0) {
      bench.SkipWithError("the week did not meet its expectations");
      break;
    }
    days += static_cast<double>(out.ran_us) / 86400e6;
  }
  std::filesystem::remove_all(folder);
  bench.counters["simulated_days"] = days;
  bench.counters["peak_rss_MiB_before"] = before / 1024;
  bench.counters["peak_rss_MiB"] = status_kib("VmHWM") / 1024;
  std::printf("7-day run (%s): peak resident memory %.1f MiB (%.1f MiB before the run)\n",
              scenario.name.c_str(), status_kib("VmHWM") / 1024, before / 1024);
}
BENCHMARK(BM_WeekPeakMemory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
