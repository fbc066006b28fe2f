// sampler-sim's options: a scenario file and overrides of its run settings.
#include "sim/cli/cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <tuple>

#include "sim/cli/output_dir.h"
#include "sim/cli/realtime.h"
#include "sim/cli/scenario.h"
#include "sim/cli/simulation.h"
#include "sim/cli/time_text.h"

namespace sim::cli {

namespace {

// Progress of a long run on a terminal: the virtual time reached and the speed, on one line of
// stderr rewritten about twice a second, and cleared before each console line. Nothing when
// stderr is not a terminal.
RunHooks terminal_hooks(bool quiet, std::ostream& out, std::ostream& err) {
  RunHooks hooks;
  const bool progress = !quiet && &err == &std::cerr && isatty(STDERR_FILENO);
  if (!quiet) {
    hooks.console_line = [&out, &err, progress](const std::string& entry) {
      if (progress) err << "\r\x1b[K" << std::flush;
      out << entry << '\n' << std::flush;
    };
  }
  if (progress) {
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    hooks.progress = [start, last, &err](TimeUs done, TimeUs total) mutable {
      const auto now = std::chrono::steady_clock::now();
      if (done < total && now - last < std::chrono::milliseconds(500)) return;
      last = now;
      const double wall = std::chrono::duration<double>(now - start).count();
      const double speed = wall > 0 ? static_cast<double>(done) / 1e6 / wall : 0;
      err << "\r\x1b[K" << format_duration(done / 1000000 * 1000000) << " of "
          << format_duration(total) << " (" << static_cast<uint64_t>(speed) << " x real time)";
      if (done >= total) err << "\r\x1b[K";
      err << std::flush;
    };
  }
  return hooks;
}

}  // namespace

int sampler_sim_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{
      "Runs the sampler firmware on a simulated device in virtual time, or in wall-clock time.",
      "sampler-sim"};
  std::string scenario_file, duration_text, start_text, out_dir;
  uint64_t seed = 0;
  bool quiet = false;
  app.add_option("--scenario", scenario_file, "scenario file (TOML); defaults apply without one");
  CLI::Option* seed_opt = app.add_option("--seed", seed, "seed of the world's randomness");
  app.add_option("--duration", duration_text, "virtual time to run: 90s, 15m, 24h, 7d, 1h30m");
  app.add_option("--start", start_text,
                 "wall-clock date-time at power-on, ISO 8601: 2026-06-12T10:00:00Z");
  app.add_option(
      "--out", out_dir,
      "folder for the run's reports: console.log, events.jsonl, the summaries, report.html");
  app.add_flag("--quiet", quiet, "do not echo the console while running");
  std::string dash_text, telemetry_text;
  RealtimeSettings realtime;
  CLI::Option* rt_opt =
      app.add_flag("--realtime", realtime.enabled,
                   "run in wall-clock time, against the real servers of --dash and --telemetry");
  app.add_option("--dash", dash_text,
                 "HOST:PORT of a real Dash server (without it: the in-process one)")
      ->needs(rt_opt);
  app.add_option("--telemetry", telemetry_text,
                 "HOST:PORT of a real Telemetry server, TCP and UDP (without it: in-process)")
      ->needs(rt_opt);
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
  for (auto [text, name, to] :
       {std::make_tuple(&dash_text, "--dash", &realtime.dash),
        std::make_tuple(&telemetry_text, "--telemetry", &realtime.telemetry)}) {
    if (text->empty()) continue;
    *to = parse_service_address(*text);
    if (!*to) {
      err << "sampler-sim: " << name << ' ' << *text
          << ": expected HOST:PORT, such as 127.0.0.1:8080\n";
      return kExitUsage;
    }
  }
  if (!out_dir.empty()) {
    try {
      check_output_dir(out_dir);
    } catch (const OutputError& e) {
      err << "sampler-sim: --out " << e.what() << '\n';
      return kExitUsage;
    }
  }

  for (const std::string& n : realtime_notices(sc, realtime)) {
    err << "sampler-sim: note: " << n << '\n';
  }
  const RunOutput run = run_simulation(sc, terminal_hooks(quiet, out, err), realtime);
  out << run.summary_text << std::flush;
  if (!out_dir.empty()) {
    try {
      write_output_dir(out_dir, {{"console.log", run.console_log},
                                 {"events.jsonl", run.events_jsonl},
                                 {"summary.txt", run.summary_text},
                                 {"summary.json", run.summary_json},
                                 {"dash_traffic.log", run.dash_traffic_log},
                                 {"telemetry.csv", run.telemetry_csv},
                                 {"report.html", run.report_html}});
    } catch (const OutputError& e) {
      err << "sampler-sim: " << e.what() << '\n';
      return kExitFailed;
    }
  }
  return run.exit_code;
}

}  // namespace sim::cli
