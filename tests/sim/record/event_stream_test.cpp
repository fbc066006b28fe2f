// The event log written as the run goes: its order whatever order the events come in, an
// event revised after it was written, and the output sinks (a folder's files hold what the
// strings hold, a write that fails is reported).
#include "sim/record/event_stream.h"
#include "read_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/record/output_dir.h"
#include "sim/record/output_sink.h"
#include "sim/record/routine_traffic.h"

namespace fs = std::filesystem;

namespace sim::record {
namespace {

constexpr TimeUs kS = 1000000;

using sim::test::read_file;

fs::path fresh_folder(const std::string& name) {
  const fs::path p = fs::path(::testing::TempDir()) / ("event-stream-" + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The "type" of each line, in the file's order.
std::vector<std::string> tags(const std::string& jsonl) {
  std::vector<std::string> out;
  std::istringstream in(jsonl);
  for (std::string l; std::getline(in, l);) out.push_back(Json::parse(l)["type"]);
  return out;
}

TEST(EventStream, WritesByTimeThenPhaseThenComingWhateverOrderTheEventsCome) {
  // A step adds an event (tag != nullptr) or lets the stream write what is before `at`.
  struct Step {
    TimeUs at;
    EventPhase phase;
    const char* tag;
  };
  const auto write = [](TimeUs safe) { return Step{safe, EventPhase::kRun, nullptr}; };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> written_early;  // before the final write_all()
    std::vector<std::string> all;
  } cases[] = {
      {"a peer's line read at the slice's end goes before a later console line",
       {{3 * kS, EventPhase::kRun, "console"},
        {2 * kS + kS / 2, EventPhase::kDashLog, "dash"},
        write(3 * kS + 1)},
       {"dash", "console"},
       {"dash", "console"}},
      {"at one time the phases keep their order, whatever order they came in",
       {{kS, EventPhase::kEnd, "end"},
        {kS, EventPhase::kExpectation, "expectation"},
        {kS, EventPhase::kHeap, "heap"},
        {kS, EventPhase::kTelemetryLog, "telemetry"},
        {kS, EventPhase::kDashLog, "dash"},
        {kS, EventPhase::kPins, "pins"},
        {kS, EventPhase::kPumpRun, "pump"},
        {kS, EventPhase::kRun, "console"}},
       {},
       {"console", "pump", "pins", "dash", "telemetry", "heap", "expectation", "end"}},
      {"at one time and phase, the order they came in",
       {{kS, EventPhase::kRun, "a"}, {kS, EventPhase::kRun, "b"}, {kS, EventPhase::kRun, "c"}},
       {},
       {"a", "b", "c"}},
      {"an event at the safe time itself waits",
       {{5 * kS, EventPhase::kRun, "at five"}, write(5 * kS)},
       {},
       {"at five"}},
      {"a stretch of pumping known once it is over goes before what came meanwhile",
       {{10 * kS, EventPhase::kRun, "console"},
        write(4 * kS),  // the run holds back from the stretch's start
        {4 * kS, EventPhase::kPumpRun, "pump"},
        write(11 * kS)},
       {"pump", "console"},
       {"pump", "console"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StringSink sink;
    EventStream events(sink, 0);
    for (const Step& s : c.steps) {
      if (s.tag != nullptr) {
        events.add(s.at, Json{{"type", s.tag}}, s.phase);
      } else {
        events.write_before(s.at);
      }
    }
    EXPECT_EQ(tags(sink.text(ReportFile::kEvents)), c.written_early);
    events.write_all();
    EXPECT_EQ(tags(sink.text(ReportFile::kEvents)), c.all);
  }
}

TEST(EventStream, RefusesAnEventBeforeWhatItWrote) {
  StringSink sink;
  EventStream events(sink, 0);
  events.add(2 * kS, Json{{"type", "a"}});
  events.write_before(3 * kS);
  EXPECT_THROW(events.add(3 * kS - 1, Json{{"type", "late"}}), std::logic_error);
  events.add(3 * kS, Json{{"type", "in time"}});
  events.write_all();
  EXPECT_EQ(tags(sink.text(ReportFile::kEvents)), (std::vector<std::string>{"a", "in time"}));
}

// A listing known in full only at the end, revised before or after it was written, in memory
// and in a folder: the log is the one written with the last listing from the start.
TEST(EventStream, ARevisedEventEndsWithItsLastBodyInPlace) {
  const Json first{{"type", "listing"}, {"items", {1, 2, 3}}};
  struct Case {
    const char* what;
    Json last;
    bool written_before_revised;
  } cases[] = {
      {"revised before it was written", Json{{"type", "listing"}, {"items", {1}}}, false},
      {"revised to a shorter line", Json{{"type", "listing"}, {"items", {1}}}, true},
      {"revised to a longer line", Json{{"type", "listing"}, {"items", {1, 2, 3, 4, 55}}}, true},
      {"revised to a line of the same length", Json{{"type", "listing"}, {"items", {7, 8, 9}}},
       true},
      {"revised to the same body", first, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log as it would be had the last body been known from the start.
    StringSink expected_sink;
    {
      EventStream e(expected_sink, 1781258400);
      e.add(0, Json{{"type", "run_start"}});
      e.add(0, c.last);
      for (TimeUs t = 1; t <= 50; ++t) e.add(t * kS, Json{{"type", "tick"}, {"n", t}});
      e.add(50 * kS, Json{{"type", "after"}});
      e.write_all();
    }
    const std::string expected = expected_sink.text(ReportFile::kEvents);

    const fs::path folder = fresh_folder("revise");
    StringSink strings;
    {
      FolderSink files(folder);
      for (OutputSink* sink : std::vector<OutputSink*>{&strings, &files}) {
        EventStream e(*sink, 1781258400);
        e.add(0, Json{{"type", "run_start"}});
        const size_t id = e.add_revisable(0, first);
        for (TimeUs t = 1; t <= 50; ++t) {
          e.add(t * kS, Json{{"type", "tick"}, {"n", t}});
          if (c.written_before_revised) e.write_before(t * kS);
        }
        e.revise(id, c.last);
        e.add(50 * kS, Json{{"type", "after"}});  // lines written after the revision follow it
        e.write_all();
      }
      files.finish();
    }
    EXPECT_EQ(strings.text(ReportFile::kEvents), expected);
    EXPECT_EQ(read_file(folder / "events.jsonl"), strings.text(ReportFile::kEvents));
  }
}

Json dash(const std::string& log) {
  return Json{{"type", "peer"}, {"peer", "dash"}, {"log", log}};
}

// A run's events in order, with what a lean log keeps of each: the keep-alive pings and their
// success answers go, and the sends' routine console lines; every other frame and event stays.
TEST(RoutineFilter, LeanLeavesOutThePingsTheirAnswersAndTheRoutineConsoleLines) {
  const std::pair<Json, bool> events[] = {
      {dash("dev>srv HW_LOGIN id=1 token ok"), true},
      {dash("srv>dev RESPONSE id=1 status=200"), true},  // the login's answer: no ping before it
      {dash("dev>srv PING id=18"), false},
      {dash("srv>dev RESPONSE id=18 status=200"), false},
      {dash("srv>dev PING id=3"), false},
      // The device's answer comes late, after a ping of its own and its answer.
      {dash("dev>srv PING id=19"), false},
      {dash("srv>dev RESPONSE id=19 status=200"), false},
      {dash("dev>srv HARDWARE id=20 vw|2|From Idle to Priming"), true},
      {dash("dev>srv RESPONSE id=3 status=200"), false},
      {dash("dev>srv RESPONSE id=3 status=200"), true},  // a second answer is not routine
      {dash("dev>srv PING id=21"), false},
      {dash("srv>dev RESPONSE id=21 status=9"), true},  // nor an answer of another status
      {dash("dev>srv PING id=22 extra"), true},         // nor a ping with a body
      {dash("srv>dev RESPONSE id=22 status=200"), true},
      {dash("conn#1 closed by the device"), true},
      {dash("operator V9=1"), true},
      {Json{{"type", "console"}, {"text", "Attempting to reconnect"}}, false},
      {Json{{"type", "console"}, {"text", "From Idle to Priming"}}, true},
      {Json{{"type", "state"}, {"from", "Idle"}, {"to", "Priming"}}, true},
      {Json{{"type", "peer"}, {"peer", "telemetry"}, {"log", "tcp POST x 3 dots -> OK"}}, true},
      // Another peer's ping is its own business.
      {Json{{"type", "peer"}, {"peer", "telemetry"}, {"log", "dev>srv PING id=4"}}, true},
  };
  RoutineFilter lean(LogLevel::kLean), full(LogLevel::kFull);
  for (const auto& [body, kept] : events) {
    EXPECT_EQ(lean.keeps(body), kept) << body.dump();
    EXPECT_TRUE(full.keeps(body)) << body.dump();
  }
}

// A lean event log leaves the routine events out of the file only: the listener hears every
// one, and an event revised after it was written is written over at its place in the shorter
// file.
TEST(EventStream, ALeanLogLeavesOutTheRoutineEventsButTheListenerHearsThemAll) {
  const Json first{{"type", "random_faults"}, {"faults", Json::array({1, 2, 3})}};
  const Json last{{"type", "random_faults"}, {"faults", Json::array({1})}};
  const Json send{{"type", "console"}, {"text", "Attempting to reconnect"}};
  StringSink sink;
  sink.set_log_level(LogLevel::kLean);
  std::vector<std::string> heard;
  {
    EventStream e(sink, 1781258400);
    e.set_listener([&heard](TimeUs, const Json& body) { heard.push_back(body["type"]); });
    e.add(0, Json{{"type", "run_start"}});
    e.add(0, send);
    const size_t id = e.add_revisable(0, first);
    for (TimeUs t = 1; t <= 20; ++t) {
      e.add(t * kS, dash("dev>srv PING id=" + std::to_string(t)));
      e.add(t * kS, dash("srv>dev RESPONSE id=" + std::to_string(t) + " status=200"));
      e.add(t * kS, Json{{"type", "tick"}, {"n", t}});
      e.write_before(t * kS);
    }
    e.revise(id, last);
    e.add(20 * kS, send);
    e.write_all();
  }
  // The file as a full log of only the events kept would be.
  StringSink expected;
  {
    EventStream e(expected, 1781258400);
    e.add(0, Json{{"type", "run_start"}});
    e.add(0, last);
    for (TimeUs t = 1; t <= 20; ++t) e.add(t * kS, Json{{"type", "tick"}, {"n", t}});
    e.write_all();
  }
  EXPECT_EQ(sink.text(ReportFile::kEvents), expected.text(ReportFile::kEvents));
  ASSERT_EQ(heard.size(), 3u + 20 * 3 + 1);
  EXPECT_EQ(heard[1], "console");
  EXPECT_EQ(heard[3], "peer");
}

TEST(FolderSink, MakesTheLogsAtOnceAndTheSummariesWhenWritten) {
  const fs::path folder = fresh_folder("files");
  {
    FolderSink files(folder);
    for (const char* log : {"console.log", "events.jsonl", "dash_traffic.log", "telemetry.csv"}) {
      EXPECT_TRUE(fs::is_regular_file(folder / log)) << log;
    }
    EXPECT_FALSE(fs::exists(folder / "summary.json"));
    files.append(ReportFile::kConsole, "[00:00:01.000] hello\n");
    files.append(ReportFile::kSummaryText, "== summary\n");
    files.finish();
  }
  EXPECT_EQ(read_file(folder / "console.log"), "[00:00:01.000] hello\n");
  EXPECT_EQ(read_file(folder / "summary.txt"), "== summary\n");
  EXPECT_FALSE(fs::exists(folder / "summary.json"));
  EXPECT_FALSE(fs::exists(folder / "report.html"));
}

// A folder that went away under the run: the writes fail quietly while it runs, and finishing
// says which file could not be written.
TEST(FolderSink, AFailedWriteIsReportedWhenFinishing) {
  const fs::path folder = fresh_folder("gone");
  FolderSink files(folder / "missing");
  files.append(ReportFile::kEvents, "{}\n");
  files.append(ReportFile::kSummaryJson, "{}\n");
  try {
    files.finish();
    ADD_FAILURE() << "finish() did not throw";
  } catch (const OutputError& e) {
    EXPECT_NE(std::string(e.what()).find("console.log: cannot write: "), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace sim::record
