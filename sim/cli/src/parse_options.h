// Reading a sampler-sim command's options, the same way for each command.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <ostream>

#include "sim/cli/cli.h"

namespace sim::cli {

// Nothing when the command goes on; else its exit code, after printing the help on `out` or
// saying on `err`, after `program`, what was wrong.
inline std::optional<int> parse_options(CLI::App& app, int argc, const char* const* argv,
                                        std::ostream& out, std::ostream& err, const char* program) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    err << program << ": " << e.what() << '\n';
    return kExitUsage;
  }
  return std::nullopt;
}

}  // namespace sim::cli
