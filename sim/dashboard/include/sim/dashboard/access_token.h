// Where the console's and the dashboard page's access token comes from. On the command line it
// is visible to every user of the machine in the process list, so a file or the environment is
// the form to use; the command line still works, with a warning. A token too short to resist
// guessing is refused whatever its source.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>

namespace sim::dashboard {

constexpr size_t kMinTokenLength = 16;
constexpr size_t kMaxTokenFileBytes = 4096;

struct TokenSources {
  std::optional<std::string> given;  // the command line's token
  std::optional<std::string> file;   // a file holding it on its first line
  const char* env = nullptr;         // the environment variable that may hold it
  const char* given_option = "";     // the options, as messages name them
  const char* file_option = "";
};

// The token from the one source given (the file, the command line, or else the environment);
// empty when none is. Throws ServerError when it cannot be read, is empty or is too short, or
// when both the command line and a file give one. Warns on `warn` for a command-line token.
std::string access_token(const TokenSources& sources, std::ostream& warn);

}  // namespace sim::dashboard
