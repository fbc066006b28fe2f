// What sampler-sim shows on a terminal: the progress line's figures and its redrawing in place,
// measured on a fake clock, and the console echo's folding of routine lines.
#include "sim/cli/terminal.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace sim::cli {
namespace {

constexpr TimeUs kS = 1000000;
constexpr TimeUs kDay = 86400 * kS;

TEST(ProgressText, SaysWhereTheRunIsHowFastAndHowLongItStillTakes) {
  struct Case {
    TimeUs done, total;
    double wall;
    std::string text;
  } cases[] = {
      {0, 90 * kDay, 0, "00:00:00 of 90d (0.0%)"},
      // 1053125.5 s in 60 s: 17552 x; 6722874.5 s still to go take 383.02 s, shown rounded up.
      {12 * kDay + (4 * 3600 + 32 * 60 + 5) * kS + kS / 2, 90 * kDay, 60,
       "12d 04:32:05 of 90d (13.5%), 17552 x real time, about 6m 24s left"},
      {7 * kDay, 90 * kDay, 100, "7d 00:00:00 of 90d (7.7%), 6048 x real time, about 19m 46s left"},
      // 5h 59m 50s left is said to the minute, rounded up.
      {3600 * kS, 90 * kDay, 10, "01:00:00 of 90d (0.0%), 360 x real time, about 6h 00m left"},
      // Not 100% before the end; a real-time run goes at about 1 x.
      {7199 * kS + 900000, 7200 * kS, 7199.9 / 0.98,
       "01:59:59 of 2h (99.9%), 1 x real time, about 1s left"},
      {7200 * kS, 7200 * kS, 10, "02:00:00 of 2h (100.0%), 720 x real time"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_text(c.done, c.total, c.wall), c.text);
  }
}

TEST(ProgressText, WallTimeIsRoundedUpToTheSecondAndFromAnHourToTheMinute) {
  const std::pair<double, std::string> cases[] = {
      {0, "0s"},         {0.2, "1s"},        {59, "59s"},      {59.5, "1m 00s"},   {65, "1m 05s"},
      {3599, "59m 59s"}, {3599.5, "1h 00m"}, {3601, "1h 01m"}, {86400, "24h 00m"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(wall_time_text(seconds), text) << seconds;
}

// The line is drawn over itself ("\r", erase to the end of the line) at most every quarter of a
// second of wall time, and taken away before a console line and at the end.
TEST(ProgressLine, RedrawsInPlaceAtMostFourTimesASecondAndLeavesNothingBehind) {
  double now = 100.0;
  std::ostringstream err;
  ProgressLine line(err, [&now] { return now; });
  const std::string erase = "\r\x1b[K";
  struct Step {
    double wall;  // since the start
    TimeUs done;  // virtual time at the update; 0: clear() instead
    bool drawn;   // whether the update drew the line
  } steps[] = {
      {0.1, 10 * kS, false},  // too soon after the start
      {0.25, 25 * kS, true}, {0.3, 30 * kS, false}, {0.49, 49 * kS, false}, {0.5, 50 * kS, true},
      {0.6, 0, false},       {0.7, 70 * kS, false}, {0.8, 80 * kS, true},
  };
  std::string expected;
  for (const Step& s : steps) {
    now = 100.0 + s.wall;
    if (s.done == 0) {
      line.clear();
      expected += erase;  // the line was shown
      continue;
    }
    line.update(s.done, 100 * kS);
    if (s.drawn) expected += erase + progress_text(s.done, 100 * kS, s.wall);
    EXPECT_EQ(err.str(), expected) << "at " << s.wall << " s";
  }
  line.finish();
  EXPECT_EQ(err.str(), expected + erase);
  line.clear();  // nothing shown: nothing to take away
  EXPECT_EQ(err.str(), expected + erase);
}

// Each case: the console entries the run gives, and the lines printed.
TEST(ConsoleEcho, FoldsIdenticalRoutineLinesInARowAndKeepsTheOrder) {
  const std::string send = "Attempting to reconnect";
  struct Case {
    const char* what;
    bool fold;
    std::vector<std::string> entries;
    std::vector<std::string> printed;
  } cases[] = {
      {"a row of sends between state changes",
       true,
       {"[00:00:09.646] From Reporting to Idle", "[00:02:01.261] " + send, "[00:04:01.261] " + send,
        "[00:06:01.262] " + send, "[00:07:00.000] From Idle to Priming"},
       {"[00:00:09.646] From Reporting to Idle",
        "[00:06:01.262] " + send + " (x3 since 00:02:01.261)",
        "[00:07:00.000] From Idle to Priming"}},
      {"from a day on",
       true,
       {"[1d 01:38:00.000] " + send, "[1d 01:40:00.000] " + send, "[1d 02:00:00.000] " + send},
       {"[1d 02:00:00.000] " + send + " (x3 since 1d 01:38:00.000)"}},
      {"one alone is printed as it came, after the line before it",
       true,
       {"[00:01:00.000] From Idle to Priming", "[00:02:01.261] " + send,
        "[00:02:05.000] From Priming to Sampling"},
       {"[00:01:00.000] From Idle to Priming", "[00:02:01.261] " + send,
        "[00:02:05.000] From Priming to Sampling"}},
      {"another line ends the fold; the next send starts a new one",
       true,
       {"[00:02:01.000] " + send, "[00:04:01.000] " + send, "[00:05:00.000] From Idle to Priming",
        "[00:06:01.000] " + send, "[00:08:01.000] " + send},
       {"[00:04:01.000] " + send + " (x2 since 00:02:01.000)",
        "[00:05:00.000] From Idle to Priming",
        "[00:08:01.000] " + send + " (x2 since 00:06:01.000)"}},
      {"lines that are not routine are never folded, even when identical",
       true,
       {"[00:01:00.000] From Idle to Priming", "[00:01:00.000] From Idle to Priming",
        "[00:01:01.000] Attempting to reconnect now"},
       {"[00:01:00.000] From Idle to Priming", "[00:01:00.000] From Idle to Priming",
        "[00:01:01.000] Attempting to reconnect now"}},
      {"without folding every line is printed as it came",
       false,
       {"[00:02:01.261] " + send, "[00:04:01.261] " + send},
       {"[00:02:01.261] " + send, "[00:04:01.261] " + send}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> printed;
    ConsoleEcho echo([&printed](const std::string& l) { printed.push_back(l); }, c.fold);
    for (const std::string& e : c.entries) echo.line(e);
    echo.flush();  // the end of the run
    EXPECT_EQ(printed, c.printed) << c.what;
    echo.flush();
    EXPECT_EQ(printed, c.printed) << c.what << ": a second flush prints nothing";
  }
}

}  // namespace
}  // namespace sim::cli
