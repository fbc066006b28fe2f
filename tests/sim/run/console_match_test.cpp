// Checks made from what the run hears line by line instead of from kept logs: the console
// texts of an expectation, and the Telemetry sends answered OK.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario_checks.h"

namespace sim::run {
namespace {

// After each console line, where each text stands: the line (from 1) it was found in, or 0.
TEST(ConsoleMatch, EachTextInALaterLineThanTheOneBeforeAsTheLinesCome) {
  struct Case {
    const char* what;
    std::vector<std::string> wants;
    std::vector<std::string> lines;
    std::vector<std::vector<size_t>> found_after_each;
  } cases[] = {
      {"in order",
       {"Priming", "Sampling"},
       {"boot", "From Idle to Priming", "From Priming to Sampling"},
       {{0, 0}, {2, 0}, {2, 3}}},
      {"a later text seen first is found, then looked for again after the earlier one",
       {"Priming", "Sampling"},
       {"Sampling begins", "Priming", "Sampling again"},
       {{0, 1}, {2, 0}, {2, 3}}},
      {"a missing text does not hold back the ones after it",
       {"never", "Idle"},
       {"x", "to Idle"},
       {{0, 0}, {0, 2}}},
      {"one line answers one text",
       {"to Idle", "Idle"},
       {"From Error to Idle", "Idle"},
       {{1, 0}, {1, 2}}},
      {"the same text twice needs two lines",
       {"send", "send"},
       {"send 1", "other", "send 2", "send 3"},
       {{1, 0}, {1, 0}, {1, 3}, {1, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConsoleMatch m(c.wants);
    for (size_t i = 0; i < c.lines.size(); ++i) {
      m.line(c.lines[i]);
      EXPECT_EQ(m.found(), c.found_after_each[i]) << "after line " << i + 1;
    }
  }
}

TEST(TelemetrySendsOk, CountsAnsweredPostsWhoseAnswerNoFaultSpoilt) {
  const std::string ok = "000000120000 tcp POST dev 3 dots -> OK";
  const std::string spoilt = "000000120001 tcp answer withheld by fault -> (none)";
  const std::string error = "000000240000 tcp POST dev 3 dots -> ERROR|service unavailable";
  const std::string udp = "000000360000 udp POST dev 3 dots -> OK";
  struct Case {
    const char* what;
    std::vector<std::string> log;
    size_t count;
  } cases[] = {
      {"none", {}, 0},
      {"one OK, the last line", {ok}, 1},
      {"an OK whose answer was withheld", {ok, spoilt}, 0},
      {"an OK, then another request", {ok, error, ok}, 2},
      {"a spoilt answer counts against the OK right before it only", {ok, error, spoilt}, 1},
      {"datagrams and errors are not sends answered OK", {udp, error}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(telemetry_sends_ok(c.log), c.count);
    // Line by line, the count after the last line is the whole log's.
    TelemetrySendsOk n;
    for (const std::string& l : c.log) n.line(l);
    EXPECT_EQ(n.count(), c.count);
  }
}

}  // namespace
}  // namespace sim::run
