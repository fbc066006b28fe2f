// Reading a sampler-sim command's options, the same way for each command.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/cli/cli.h"
#include "sim/scenario/nearest_name.h"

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
  } catch (const CLI::ExtrasError& e) {
    // An option mistyped is the likely extra: name it, and the option it most likely meant.
    std::vector<std::string> names;
    for (const CLI::Option* o : app.get_options()) {
      for (const std::string& l : o->get_lnames()) names.push_back("--" + l);
    }
    for (const std::string& a : app.remaining()) {
      if (a.size() < 2 || a[0] != '-') continue;
      const std::string word = a.substr(0, a.find('='));
      const std::optional<std::string> meant = scenario::nearest_name(word, names);
      err << program << ": unknown option " << scenario::shell_word(word);
      if (meant) {
        err << "; did you mean " << *meant << "?\n";
      } else {
        err << " (" << program << " --help lists the options)\n";
      }
      return kExitUsage;
    }
    err << program << ": " << e.what() << '\n';
    return kExitUsage;
  } catch (const CLI::ParseError& e) {
    err << program << ": " << e.what() << '\n';
    return kExitUsage;
  }
  return std::nullopt;
}

}  // namespace sim::cli
