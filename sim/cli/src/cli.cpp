// sampler-sim's options: a scenario file and overrides of its run settings.
#include "sim/cli/cli.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "sim/cli/output_dir.h"
#include "sim/cli/scenario.h"
#include "sim/cli/simulation.h"
#include "sim/cli/time_text.h"

namespace sim::cli {

int sampler_sim_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"Runs the sampler firmware on a simulated device in virtual time.", "sampler-sim"};
  std::string scenario_file, duration_text, start_text, out_dir;
  uint64_t seed = 0;
  bool quiet = false;
  app.add_option("--scenario", scenario_file, "scenario file (TOML); defaults apply without one");
  CLI::Option* seed_opt = app.add_option("--seed", seed, "seed of the world's randomness");
  app.add_option("--duration", duration_text, "virtual time to run: 90s, 15m, 24h, 7d, 1h30m");
  app.add_option("--start", start_text,
                 "wall-clock date-time at power-on, ISO 8601: 2026-06-12T10:00:00Z");
  app.add_option("--out", out_dir, "folder for console.log, events.jsonl and the summaries");
  app.add_flag("--quiet", quiet, "do not echo the console while running");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    err << "sampler-sim: " << e.what() << '\n';
    return kExitUsage;
  }

  Scenario sc;
  try {
    sc = scenario_file.empty() ? Scenario{} : load_scenario(scenario_file);
  } catch (const ScenarioError& e) {
    err << "sampler-sim: bad scenario: " << e.what() << '\n';
    return kExitUsage;
  }
  if (!duration_text.empty()) {
    const auto d = parse_duration(duration_text);
    if (!d || *d == 0) {
      err << "sampler-sim: --duration " << duration_text
          << ": expected a positive duration such as 90s, 15m, 24h, 7d\n";
      return kExitUsage;
    }
    sc.duration_us = *d;
  }
  if (!start_text.empty()) {
    const auto s = parse_date_time(start_text);
    if (!s) {
      err << "sampler-sim: --start " << start_text
          << ": expected an ISO 8601 date-time with a zone, such as 2026-06-12T10:00:00Z\n";
      return kExitUsage;
    }
    sc.device.wall_clock_start_s = *s;
  }
  if (seed_opt->count() > 0) sc.seed = seed;
  if (!out_dir.empty()) {
    try {
      check_output_dir(out_dir);
    } catch (const OutputError& e) {
      err << "sampler-sim: --out " << e.what() << '\n';
      return kExitUsage;
    }
  }

  const RunOutput run = run_simulation(sc, quiet ? nullptr : &out);
  out << run.summary_text << std::flush;
  if (!out_dir.empty()) {
    try {
      write_output_dir(out_dir, {{"console.log", run.console_log},
                                 {"events.jsonl", run.events_jsonl},
                                 {"summary.txt", run.summary_text},
                                 {"summary.json", run.summary_json}});
    } catch (const OutputError& e) {
      err << "sampler-sim: " << e.what() << '\n';
      return kExitFailed;
    }
  }
  return run.exit_code;
}

}  // namespace sim::cli
