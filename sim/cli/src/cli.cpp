// sampler-sim's options: a scenario file, settings over its keys, and overrides of its run
// settings.
#include "sim/cli/cli.h"

#include <unistd.h>
#include <filesystem>

#include <CLI/CLI.hpp>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "compare_command.h"
#include "parse_options.h"
#include "plan_command.h"
#include "sim/chip/chip_firmware.h"
#include "sim/console/live_console.h"
#include "sim/dashboard/token_options.h"
#include "sim/record/output_dir.h"
#include "sim/record/output_sink.h"
#include "sim/run/realtime.h"
#include "sim/run/simulation.h"
#include "sim/scenario/nearest_name.h"
#include "sim/scenario/overrides.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/time_text.h"
#include "sim/session/session.h"
#include "stop_signals.h"

namespace sim::cli {

// The command line reads scenarios and runs them.
using namespace sim::scenario;
using namespace sim::run;

using sim::session::run_reported;

namespace {

// A seed as the scenario file takes it: a whole number from 0 to 2^63 - 1, digits only.
std::optional<uint64_t> parse_seed(const std::string& text) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end || v > uint64_t{INT64_MAX}) {
    return std::nullopt;
  }
  return v;
}

// The settings of --set, read in order into `overrides`; false after saying on `err` which one
// is malformed.
bool read_set_options(const std::vector<std::string>& texts, std::vector<Override>& overrides,
                      std::ostream& err) {
  for (const std::string& text : texts) {
    try {
      overrides.push_back(parse_override(text));
    } catch (const OverrideSyntaxError& e) {
      err << "sampler-sim: --set " << shell_word(text) << ": " << e.what() << '\n';
      return false;
    }
  }
  return true;
}

// The scenario of --scenario, or the defaults without one, with the settings of --set over it,
// into `sc`; false after saying on `err` why it is refused.
bool read_scenario_option(const std::string& file, const std::vector<Override>& overrides,
                          Scenario& sc, std::ostream& err) {
  std::string why;
  const std::string text = file.empty() ? "" : read_scenario_file(file, why).value_or("");
  if (!why.empty()) {
    err << "sampler-sim: --scenario " << file << ": " << why << '\n';
    return false;
  }
  try {
    sc = parse_scenario(text, file, overrides);
  } catch (const ScenarioError& e) {
    err << "sampler-sim: bad scenario: " << e.what() << '\n';
    return false;
  }
  return true;
}

// The output folder of --out made ready in `output`; false after saying on `err` why not.
bool prepare_output(const std::string& dir, std::optional<OutputDir>& output, std::ostream& err) {
  try {
    output.emplace(dir);
  } catch (const OutputError& e) {
    err << "sampler-sim: --out " << e.what() << '\n';
    return false;
  }
  return true;
}

// Runs the scenario with SIGINT and SIGTERM stopping it at the next slice, its reports going
// to `sink` as it runs. The console is echoed on `out` unless `quiet`; on a terminal the routine
// lines fold there, and stderr shows the progress line. Both are done with when this returns.
// With a `console`, the run is paced and driven from its pages; a stop signal also wakes a
// paused run.
RunOutput run_stoppable(const Scenario& sc, OutputSink& sink, const RealtimeSettings& realtime,
                        bool quiet, const Terminal& terminal, std::ostream& out, std::ostream& err,
                        console::LiveConsole* console = nullptr,
                        const chip::ChipSettings* chip = nullptr) {
  std::optional<ProgressLine> progress;
  if (terminal.err) progress.emplace(err, terminal.clock ? terminal.clock : steady_wall_clock());
  ConsoleEcho echo(
      [&](const std::string& line) {
        if (progress) progress->clear();
        out << line << '\n' << std::flush;
      },
      terminal.out);
  RunHooks hooks;
  if (!quiet) hooks.console_line = [&echo](const std::string& entry) { echo.line(entry); };
  if (progress) {
    hooks.progress = [&progress](TimeUs done, TimeUs total) { progress->update(done, total); };
  }
  hooks.note = [&](const std::string& note) {
    if (progress) progress->clear();
    err << "sampler-sim: note: " << note << '\n' << std::flush;
  };
  const StopOnSignals signals;
  hooks.stop = [] { return static_cast<int>(stop_signal); };
  std::atomic<bool> run_over{false};
  std::thread signal_watch;
  if (console != nullptr) {
    console->attach(hooks);
    // A signal handler may not wake a waiting thread; this one looks ten times a second.
    signal_watch = std::thread([console, &run_over] {
      while (!run_over) {
        if (stop_signal != 0) console->end_run();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  RunOutput run = run_reported(sc, sink, hooks, realtime, chip);
  run_over = true;
  if (signal_watch.joinable()) signal_watch.join();
  if (progress) progress->finish();
  echo.flush();
  return run;
}

// Finishes the run's reports, written into the work folder of `output` as the run went, and
// puts them in its place when the run is whole; a run cut short stays in the work folder and
// never takes the place of a whole one. The exit code.
int finish_reports(const OutputDir& output, FolderSink& sink, const RunOutput& run,
                   const std::string& stopped, std::ostream& err) {
  try {
    sink.finish();
    if (!stopped.empty()) {
      err << "sampler-sim: " << stopped << "; the reports so far are in " << output.work().string()
          << ", " << output.target().string() << " is left as it was\n";
      return run.exit_code;
    }
    const std::string warning = output.publish();
    if (!warning.empty()) err << "sampler-sim: warning: " << warning << '\n';
  } catch (const OutputError& e) {
    err << "sampler-sim: " << e.what() << '\n';
    return stopped.empty() ? kExitFailed : run.exit_code;
  }
  return run.exit_code;
}

}  // namespace

Terminal Terminal::of_this_process() {
  return Terminal{isatty(STDOUT_FILENO) == 1, isatty(STDERR_FILENO) == 1, steady_wall_clock()};
}

int sampler_sim_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                     const Terminal& terminal) {
  if (argc >= 2 && std::string(argv[1]) == "compare") {
    return compare_main(argc - 1, argv + 1, out, err);
  }
  if (argc >= 2 && std::string(argv[1]) == "plan") {
    return plan_main(argc - 1, argv + 1, out, err, terminal);
  }
  if (argc >= 2 && std::string(argv[1]) == "plan-merge") {
    return plan_merge_main(argc - 1, argv + 1, out, err);
  }
  CLI::App app{
      "Runs the sampler firmware on a simulated device in virtual time, or in wall-clock time.",
      "sampler-sim"};
  app.footer(
      "sampler-sim compare RUN_A RUN_B [...] [--out FILE]: finished runs side by side "
      "(sampler-sim compare --help)\n"
      "sampler-sim plan PLAN.toml --out DIR [--jobs N | --task I | --emit slurm|parallel]: a "
      "season's seeded runs (sampler-sim plan --help)\n"
      "sampler-sim plan-merge DIR: a plan's odds from its results (sampler-sim plan-merge --help)");
  std::string scenario_file;
  std::string duration_text;
  std::string start_text;
  std::string out_dir;
  std::string seed_text;  // read here: the option parser would wrap -1 round to 2^64 - 1
  bool quiet = false;
  app.add_option("--scenario", scenario_file,
                 "scenario file (TOML, at most 1 MiB); defaults apply without one");
  CLI::Option* seed_opt = app.add_option(
      "--seed", seed_text, "seed of the world's randomness: 0 to 9223372036854775807");
  app.add_option("--duration", duration_text, "virtual time to run: 90s, 15m, 24h, 7d, 1h30m");
  app.add_option("--start", start_text,
                 "wall-clock date-time at power-on, ISO 8601: 2026-06-12T10:00:00Z");
  CLI::Option* out_opt = app.add_option(
      "--out", out_dir,
      "folder for the run's reports: console.log, events.jsonl, the summaries, report.html");
  app.add_flag("--quiet", quiet,
               "do not echo the console while running (a terminal still shows the progress)");
  std::string log_level_text = "full";
  app.add_option("--log-level", log_level_text,
                 "full: every event and Dash frame in events.jsonl and dash_traffic.log; lean: "
                 "without the routine traffic (the Dash pings, the console line of each send)");
  std::vector<std::string> set_texts;
  app.add_option("--set", set_texts,
                 "set a key of the scenario, such as bottle.capacity_ml=1000 or operator.V4=20 "
                 "(an operator's write as the device comes online); repeatable, applied in order")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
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
  bool console_on = false;
  uint16_t console_port = 0;
  std::string console_bind = "127.0.0.1";
  std::string console_token;
  std::string console_speed = "1";
  CLI::Option* console_opt =
      app.add_flag("--console", console_on,
                   "run live and serve the operator console at http://127.0.0.1:PORT/: the "
                   "dashboard, the device and its world, and the run's speed");
  app.add_option("--port", console_port, "the console's TCP port (default: one that is free)")
      ->needs(console_opt);
  app.add_option("--bind", console_bind,
                 "serve the console on this address instead of 127.0.0.1 (needs an access token)")
      ->needs(console_opt);
  dashboard::TokenOptions token("--token", "SAMPLER_CONSOLE_TOKEN", "the console");
  token.add_to(app, console_opt);
  app.add_option("--speed", console_speed,
                 "the console's speed at start: pause, fastest, or a multiple of real time "
                 "(default 1)")
      ->needs(console_opt);
  std::string chip_image;
  CLI::Option* chip_opt =
      app.add_option(
             "--chip", chip_image,
             "run the firmware as the chip image on the emulated Cortex-M4 instead of the "
             "host build (IMAGE: default the linked image of the cross build, " SAMPLER_CHIP_IMAGE
             ")")
          ->type_name("[IMAGE]")
          ->expected(0, 1);
  std::string chip_emulator = chip::ChipSettings{}.emulator;
  app.add_option("--chip-emulator", chip_emulator,
                 "the emulator's program for --chip: a path, or a name looked up on PATH "
                 "(default qemu-system-arm)")
      ->type_name("PROGRAM")
      ->needs(chip_opt);
  double chip_open_wait = chip::ChipSettings::kDefaultOpenLimitS;
  app.add_option("--chip-open-wait", chip_open_wait,
                 "wall-clock seconds the image may take to open its link to the simulator "
                 "before the run ends as a chip fault (default 20, at most 3600)")
      ->type_name("SECONDS")
      ->needs(chip_opt);
  if (const auto exit = parse_options(app, argc, argv, out, err, "sampler-sim")) return *exit;
  std::optional<chip::ChipSettings> chip;
  if (chip_opt->count() > 0) {
    if (realtime.enabled || console_on) {
      err << "sampler-sim: --chip runs in the chip's own time; it does not go with "
          << (realtime.enabled ? "--realtime" : "--console") << '\n';
      return kExitUsage;
    }
    chip.emplace();
    chip->image = chip_image.empty() ? SAMPLER_CHIP_IMAGE : chip_image;
    if (!std::filesystem::is_regular_file(chip->image)) {
      err << "sampler-sim: --chip " << chip->image
          << ": no such image (make target builds it, or tools/target_build.sh)\n";
      return kExitUsage;
    }
    if (!(chip_open_wait > 0 && chip_open_wait <= 3600)) {
      err << "sampler-sim: --chip-open-wait " << chip_open_wait
          << ": expected seconds above 0, at most 3600\n";
      return kExitUsage;
    }
    chip->open_limit_s = chip_open_wait;
    // Looked for before --out is touched: a run that cannot start replaces nothing.
    try {
      chip->emulator = chip::emulator_program(chip_emulator);
    } catch (const chip::ChipStopped& e) {
      err << "sampler-sim: --chip: " << e.what()
          << " (tools/setup.sh installs qemu-system-arm; --chip-emulator names another)\n";
      return kExitUsage;
    }
  }
  const std::optional<Speed> speed = Speed::parse(console_speed);
  if (!speed) {
    err << "sampler-sim: --speed " << console_speed
        << ": expected pause, fastest or a factor from 0.001 to 1000000\n";
    return kExitUsage;
  }
  if (console_on && realtime.enabled) {
    err << "sampler-sim: --console paces the run itself; it does not go with --realtime\n";
    return kExitUsage;
  }

  // --duration, --start and --seed come after the file and its --set settings, and win.
  Scenario sc;
  std::vector<Override> overrides;
  if (!read_set_options(set_texts, overrides, err)) return kExitUsage;
  if ((!scenario_file.empty() || !overrides.empty()) &&
      !read_scenario_option(scenario_file, overrides, sc, err)) {
    return kExitUsage;
  }
  if (!duration_text.empty()) {
    const DurationReading d = read_duration(duration_text);
    if (!d.value || *d.value == 0) {
      err << "sampler-sim: --duration " << duration_text << ": "
          << (d.problem == DurationProblem::kTooLong ||
                      d.problem == DurationProblem::kPartOfAMicrosecond
                  ? duration_problem_text(d.problem)
                  : "expected a positive duration such as 90s, 15m, 24h, 7d")
          << '\n';
      return kExitUsage;
    }
    sc.duration_us = *d.value;
    if (const std::string why = drawn_faults_refusal(sc.random_faults, sc.duration_us);
        !why.empty()) {
      err << "sampler-sim: --duration " << duration_text << ": [random_faults]: " << why << '\n';
      return kExitUsage;
    }
    if (const std::string why = drawn_storms_refusal(sc.random_weather, sc.duration_us);
        !why.empty()) {
      err << "sampler-sim: --duration " << duration_text << ": [random_weather]: " << why << '\n';
      return kExitUsage;
    }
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
  if (seed_opt->count() > 0) {
    const std::optional<uint64_t> seed = parse_seed(seed_text);
    if (!seed) {
      err << "sampler-sim: --seed " << seed_text
          << ": expected a whole number from 0 to 9223372036854775807\n";
      return kExitUsage;
    }
    sc.seed = *seed;
  }
  // The storms are drawn again for the run's own seed and duration.
  apply_random_weather(sc);
  // The recording is replayed from the run's own start, over its own duration.
  if (const std::string why = apply_recorded_water(sc); !why.empty()) {
    err << "sampler-sim: [water.recorded]: " << why << '\n';
    return kExitUsage;
  }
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
  LogLevel log_level = LogLevel::kFull;
  if (log_level_text == "lean") {
    log_level = LogLevel::kLean;
  } else if (log_level_text != "full") {
    err << "sampler-sim: --log-level " << log_level_text << ": expected full or lean\n";
    return kExitUsage;
  }
  // The output folder is made before the run, so that one that cannot be written is refused
  // before anything runs.
  std::optional<OutputDir> output;
  if (out_opt->count() > 0 && !prepare_output(out_dir, output, err)) return kExitUsage;

  for (const std::string& n : realtime_notices(sc, realtime)) {
    err << "sampler-sim: note: " << n << '\n';
  }
  // The reports go into the work folder as the run makes them; without --out nowhere.
  std::optional<FolderSink> files;
  DiscardSink nowhere;
  if (output) {
    files.emplace(output->work());
    files->set_log_level(log_level);
  }
  std::unique_ptr<console::LiveConsole> live;
  if (console_on) {
    try {
      console_token = token.token(err);
      live = std::make_unique<console::LiveConsole>(
          dashboard::ServerOptions{console_bind, console_port, console_token}, sc, *speed);
    } catch (const dashboard::ServerError& e) {
      err << "sampler-sim: --console: " << e.what() << '\n';
      return kExitUsage;
    }
    // The address alone: the token, if any, is the operator's to add.
    out << "console: " << live->address() << '\n' << std::flush;
  }
  const RunOutput run =
      run_stoppable(sc, files ? static_cast<OutputSink&>(*files) : nowhere, realtime, quiet,
                    terminal, out, err, live.get(), chip ? &*chip : nullptr);
  if (live) {
    live->finish(run.exit_code, output ? output->target().string() : "");
    // What was done in the console, as a scenario that replays the run.
    if (output) {
      try {
        output->write({{"console_scenario.toml", live->saved_scenario()}});
      } catch (const OutputError& e) {
        err << "sampler-sim: " << e.what() << '\n';
      }
    }
  }
  out << run.summary_text << std::flush;
  const std::string stopped = run.interrupted_by == 0
                                  ? ""
                                  : "interrupted at " + format_elapsed(run.ran_us) +
                                        " of virtual time by " + signal_name(run.interrupted_by);
  if (output) return finish_reports(*output, *files, run, stopped, err);
  if (!stopped.empty()) err << "sampler-sim: " << stopped << '\n';
  return run.exit_code;
}

}  // namespace sim::cli
