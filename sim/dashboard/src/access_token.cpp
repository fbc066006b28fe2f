/*
 * Picks the access token from a file, else the command line, else the environment. The source's
 * name is kept beside the token, so one length check at the end serves them all and its message
 * can say where the token came from. Error texts name the option, path or variable, not the token.
 */
#include "sim/dashboard/access_token.h"

#include <cstdlib>

#include "sim/dashboard/console_server.h"
#include "sim/files/bounded_read.h"

namespace sim::dashboard {

namespace {

// The first line of a small regular file, without its line end and trailing blanks. Read
// through the open descriptor it was checked on, so nothing can be swapped in between.
std::string token_from_file(const std::string& path, const char* option) {
  const files::Reading r = files::read_bounded(path, kMaxTokenFileBytes);
  if (r.refusal == files::Refusal::kTooLarge) {
    throw ServerError(std::string(option) + " " + path + ": larger than " +
                      std::to_string(kMaxTokenFileBytes) + " bytes, not a token file");
  }
  if (!r.text) throw ServerError(std::string(option) + " " + path + ": not a readable file");
  // Without a newline, find gives npos and the whole text is the line.
  std::string line = r.text->substr(0, r.text->find('\n'));
  // Only the end is trimmed: "abc \r\n" gives "abc", while leading blanks stay in the token.
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.pop_back();
  }
  if (line.empty())
    throw ServerError(std::string(option) + " " + path + ": the first line is empty");
  return line;
}

}  // namespace

std::string access_token(const TokenSources& s, std::ostream& warn) {
  // A set environment variable is no conflict: the file or option wins over it.
  if (s.given && s.file) {
    throw ServerError(std::string("give the token once: ") + s.given_option + " or " +
                      s.file_option);
  }
  std::string token;
  std::string from;
  if (s.file) {
    token = token_from_file(*s.file, s.file_option);
    from = s.file_option;
  } else if (s.given) {
    token = *s.given;
    from = s.given_option;
    warn << "warning: a token given with " << s.given_option
         << " is visible to every user of this machine in the process list; give it with "
         << s.file_option << (s.env ? std::string(" or ") + s.env : std::string()) << '\n';
  } else if (s.env) {
    const char* v = std::getenv(s.env);
    // An empty variable counts as unset, returning before the length check that would throw.
    if (v == nullptr || *v == '\0') return "";
    token = v;
    from = s.env;
  }
  // Counts bytes: 15 are refused, 16 pass.
  if (token.size() < kMinTokenLength) {
    throw ServerError("the access token from " + from + " is too short: at least " +
                      std::to_string(kMinTokenLength) + " characters");
  }
  return token;
}

}  // namespace sim::dashboard
