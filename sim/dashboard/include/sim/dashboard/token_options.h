// The access token's command-line options, the same in every program that serves the dashboard
// page: --NAME-file (its first line), --NAME itself, or the environment variable.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace sim::dashboard {

class TokenOptions {
 public:
  // `name`: the option, "--token" (its file "--token-file"); `env`: the variable that may
  // hold it; `guarded`: what every request to which must carry it, as the help says.
  TokenOptions(std::string name, const char* env, std::string guarded)
      : name_(std::move(name)),
        file_name_(name_ + "-file"),
        env_(env),
        guarded_(std::move(guarded)) {}
  // The options hold on to it.
  TokenOptions(const TokenOptions&) = delete;
  TokenOptions& operator=(const TokenOptions&) = delete;

  // Adds both options to `app`, each needing `needs` when given.
  void add_to(CLI::App& app, CLI::Option* needs);

  // The token from the one source given; empty when none is. Throws ServerError as
  // access_token() does.
  std::string token(std::ostream& warn) const;

 private:
  std::string name_;
  std::string file_name_;
  const char* env_;
  std::string guarded_;
  std::optional<std::string> given_;
  std::optional<std::string> file_;
};

}  // namespace sim::dashboard
