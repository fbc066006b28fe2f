// Where an access token comes from: a file, the environment or the command line, each refused
// when it cannot hold a sound token.
#include "sim/dashboard/access_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/dashboard/console_server.h"

namespace sim::dashboard {
namespace {

namespace fs = std::filesystem;
// Every TokenSources built here names this variable, so what a test sets under it is what
// access_token() looks up.
constexpr const char* kEnv = "SAMPLER_TEST_ACCESS_TOKEN";

class AccessToken : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = fs::path(::testing::TempDir()) / ("access-token-" + std::to_string(::getpid()));
    // A folder left by an earlier process with the same id would otherwise bring its files into
    // this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::unsetenv(kEnv);
  }
  void TearDown() override {
    ::unsetenv(kEnv);
    fs::remove_all(dir_);
  }
  std::string file_with(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the path is returned; binary mode keeps "\r\n" and a missing last newline as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // An empty optional means that source was not given; the environment variable is named in either
  // case.
  static TokenSources sources(std::optional<std::string> given, std::optional<std::string> file) {
    return TokenSources{std::move(given), std::move(file), kEnv, "--token", "--token-file"};
  }
  // The token, or "refused: " and why.
  static std::string read(const TokenSources& s, std::string* warning = nullptr) {
    std::ostringstream warn;
    try {
      const std::string t = access_token(s, warn);
      // Reached only when a token is returned: after a refusal the caller's warning is left as it
      // was.
      if (warning) *warning = warn.str();
      return t;
    } catch (const ServerError& e) {
      // Only a ServerError becomes text; another exception escapes and fails the test.
      return std::string("refused: ") + e.what();
    }
  }
  fs::path dir_;
};

TEST_F(AccessToken, ComesFromAFileTheEnvironmentOrTheCommandLine) {
  const std::string token = "0123456789abcdefXYZ";
  EXPECT_EQ(read(sources(std::nullopt, std::nullopt)), "") << "none given: no token";
  // Only the first line counts, without its "\r\n".
  EXPECT_EQ(read(sources(std::nullopt, file_with("crlf", token + "\r\nsecond line\n"))), token);
  EXPECT_EQ(read(sources(std::nullopt, file_with("bare", token))), token);
  ::setenv(kEnv, token.c_str(), 1);
  EXPECT_EQ(read(sources(std::nullopt, std::nullopt)), token);
  std::string warning;
  // The variable is still set from the check above, so this call has two sources to choose
  // between.
  EXPECT_EQ(read(sources("given-on-the-command-line", std::nullopt), &warning),
            "given-on-the-command-line")
      << "the command line wins over the environment";
  EXPECT_NE(warning.find("process list"), std::string::npos) << warning;
  EXPECT_EQ(warning.find("given-on-the-command-line"), std::string::npos) << "never printed";
}

TEST_F(AccessToken, RefusesWhatCannotBeASoundToken) {
  // With no writer on the FIFO, a plain blocking open for reading would never return.
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // All the files are written while this table is built, before the first read, so each needs its
  // own name. The case giving both forms uses the same 16 characters twice: agreement does not
  // help.
  const struct {
    const char* what;
    TokenSources sources;
    const char* says;
  } cases[] = {
      {"short on the command line", sources("fifteen-chars-x", std::nullopt), "too short"},
      {"both forms", sources("0123456789abcdef", file_with("t", "0123456789abcdef")),
       "give the token once"},
      {"an empty first line", sources(std::nullopt, file_with("empty", "\n0123456789abcdef")),
       "first line is empty"},
      {"short in a file", sources(std::nullopt, file_with("short", "abc\n")), "too short"},
      {"a folder", sources(std::nullopt, dir_.string()), "not a readable file"},
      {"a FIFO, which would block the start", sources(std::nullopt, fifo), "not a readable file"},
      {"a missing file", sources(std::nullopt, (dir_ / "none").string()), "not a readable file"},
      {"a big file", sources(std::nullopt, file_with("big", std::string(5000, 'a'))),
       "larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = read(c.sources);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(got.rfind("refused: ", 0), 0u) << got;
    EXPECT_NE(got.find(c.says), std::string::npos) << got;
  }
  ::setenv(kEnv, "short", 1);
  // Set only after the loop, so the cases above ran without it; a short value is refused, not
  // taken as no token.
  EXPECT_NE(read(sources(std::nullopt, std::nullopt)).find("too short"), std::string::npos);
}

}  // namespace
}  // namespace sim::dashboard
