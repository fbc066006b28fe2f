// The access token's options on a command line.
#include "sim/dashboard/token_options.h"

#include "sim/dashboard/access_token.h"

namespace sim::dashboard {

// CLI11 keeps references to file_ and given_ and fills them while parsing, so this object must
// stay in place until parsing is done.
void TokenOptions::add_to(CLI::App& app, CLI::Option* needs) {
  CLI::Option* file =
      app.add_option(file_name_, file_,
                     "file whose first line is the access token every request to " + guarded_ +
                         " must carry (Authorization: Bearer TOKEN, or ?token=TOKEN); or set " +
                         env_ + "; at least " + std::to_string(kMinTokenLength) + " characters");
  CLI::Option* given = app.add_option(
      name_, given_,
      "the access token itself (visible to other users in the process list: prefer " + file_name_ +
          ")");
  // With needs set, giving either option without that one is a parse error.
  if (needs != nullptr) {
    file->needs(needs);
    given->needs(needs);
  }
}

// Call after parsing, since before that given_ and file_ do not hold the command line's values.
std::string TokenOptions::token(std::ostream& warn) const {
  return access_token({given_, file_, env_, name_.c_str(), file_name_.c_str()}, warn);
}

}  // namespace sim::dashboard
