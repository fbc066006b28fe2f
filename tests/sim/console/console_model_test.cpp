// What the console keeps of a live run and hands each page: only what that page lacks, within
// bounds however long the run, and the terminal across the device's clearing of it.
#include "sim/console/console_model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "scripted_run.h"

namespace sim::console {
namespace {

using Json = nlohmann::json;
using sim::test::ScriptedRun;

// Paused, so that every slice handed over is published at once.
struct Fixture {
  run::SpeedPacer pacer{run::Speed::paused()};
  ConsoleModel model{pacer, "model"};
  ScriptedRun run;
  void slice(TimeUs done) {
    run.f.done = done;
    run.f.duration = 1000000000;
    model.on_live(run);
  }
  Json next(ConsoleModel::Cursor& c) { return Json::parse(model.message(c)); }
};

TEST(ThinnedSeries, StaysWithinItsCapAndSpansTheWholeRun) {
  ThinnedSeries s(2, 100);
  uint64_t epochs = 0;
  for (int i = 0; i < 100000; ++i) {
    s.add({static_cast<double>(i), static_cast<double>(i) * 2});
    ASSERT_LE(s.size(), 100u) << i;
    epochs = s.epoch();
  }
  EXPECT_GT(epochs, 0u);
  const Json cols = Json::parse(s.json_from(0));
  EXPECT_EQ(cols[0][0], 0.0);                                   // the start is kept
  EXPECT_GT(cols[0][cols[0].size() - 1].get<double>(), 99000);  // and the newest stretch
  EXPECT_GE(cols[0].size(), 50u);
  for (size_t i = 1; i < cols[0].size(); ++i) {
    EXPECT_LT(cols[0][i - 1].get<double>(), cols[0][i].get<double>());  // in time order
    EXPECT_EQ(cols[1][i], cols[0][i].get<double>() * 2);                // rows stay whole
  }
}

// Before the run handed over its first state a page has nothing to show, and waits for it.
TEST(ConsoleModel, NothingIsPublishedBeforeTheRunsFirstState) {
  Fixture x;
  ConsoleModel::Cursor page;
  EXPECT_FALSE(x.model.wait_newer(page, std::chrono::milliseconds(0)));
  EXPECT_FALSE(x.model.wait_started(std::chrono::milliseconds(0)));
  x.slice(4);
  EXPECT_TRUE(x.model.wait_started(std::chrono::milliseconds(0)));
  EXPECT_TRUE(x.model.wait_newer(page, std::chrono::milliseconds(0)));
  EXPECT_EQ(x.next(page)["run"]["t_us"], 4);
}

// A page gets everything once, then only the new lines and points; another page, or the same
// one come back, gets everything again.
TEST(ConsoleModel, EachPageGetsOnlyWhatItLacks) {
  Fixture x;
  x.run.terminal = "WiFi connected\n";
  x.slice(1000000);
  ConsoleModel::Cursor page;
  Json m = x.next(page);
  EXPECT_EQ(m["terminal"]["reset"], true);
  EXPECT_EQ(m["terminal"]["lines"], Json{"WiFi connected"});
  EXPECT_EQ(m["series"]["world"]["reset"], true);
  EXPECT_EQ(m["series"]["world"]["cols"][0], Json{1.0});

  x.run.terminal += "From Initialize to Purging\nFrom Pur";
  x.run.points = {{2000000, "Rssi", "-71"}};
  x.slice(2000000);
  EXPECT_TRUE(x.model.wait_newer(page, std::chrono::milliseconds(0)));
  m = x.next(page);
  EXPECT_EQ(m["terminal"]["reset"], false);
  EXPECT_EQ(m["terminal"]["lines"], Json{"From Initialize to Purging"});
  EXPECT_EQ(m["terminal"]["partial"], "From Pur");
  EXPECT_EQ(m["series"]["world"]["reset"], false);
  EXPECT_EQ(m["series"]["world"]["cols"][0], Json{2.0});
  EXPECT_EQ(m["series"]["Rssi"]["cols"], Json::parse("[[2.0],[-71.0]]"));
  EXPECT_FALSE(x.model.wait_newer(page, std::chrono::milliseconds(0)));

  ConsoleModel::Cursor other;
  m = x.next(other);
  EXPECT_EQ(m["terminal"]["lines"], (Json{"WiFi connected", "From Initialize to Purging"}));
  EXPECT_EQ(m["series"]["world"]["cols"][0], (Json{1.0, 2.0}));
}

// A restarted device clears the terminal ("clr"); the console keeps the old lines and goes on
// with the new ones, and keeps only the newest lines of a long run.
TEST(ConsoleModel, TheTerminalGoesOnAcrossAClearAndStaysBounded) {
  Fixture x;
  x.run.terminal = "WiFi connected\nFrom Initialize to Purging\n";
  x.slice(1000000);
  x.run.terminal = "WiFi connected\n";  // cleared, and written again
  x.slice(2000000);
  ConsoleModel::Cursor page;
  Json m = x.next(page);
  EXPECT_EQ(m["terminal"]["lines"],
            (Json{"WiFi connected", "From Initialize to Purging", "WiFi connected"}));
  for (size_t i = 0; i < ConsoleModel::kTerminalLines + 500; ++i) {
    x.run.terminal += "line " + std::to_string(i) + "\n";
    if (i % 100 == 99) x.slice(3000000 + i);
  }
  m = x.next(page);
  EXPECT_EQ(m["terminal"]["reset"], true);  // it lacked more than a page is sent
  EXPECT_EQ(m["terminal"]["lines"].size(), ConsoleModel::kTerminalPageLines);
  EXPECT_EQ(m["terminal"]["lines"].back(),
            "line " + std::to_string(ConsoleModel::kTerminalLines + 499));
  // Older lines come on request, back to the oldest kept: the run's 503 lines (3 before the
  // loop) less the newest kTerminalLines.
  const uint64_t first = m["terminal"]["first"];
  const uint64_t oldest = m["terminal"]["oldest"];
  EXPECT_EQ(oldest, 503u);
  Json older = Json::parse(x.model.older_lines(first, 3));
  EXPECT_EQ(older["first"], first - 3);
  EXPECT_EQ(older["lines"].back(), "line " + std::to_string(first - 3 - 3 + 2));
  EXPECT_EQ(older["lines"].size(), 3u);
  older = Json::parse(x.model.older_lines(oldest + 2, 500));
  EXPECT_EQ(older["first"], oldest);
  EXPECT_EQ(older["lines"], (Json{"line 500", "line 501"}));
  EXPECT_EQ(Json::parse(x.model.older_lines(7, 500))["lines"], Json::array());
}

// A sampling cycle runs from the firmware leaving Idle for a cycle's state to its next Idle (or
// Error, or a restart), even when a slice missed the state it began with; a page gets the
// cycles when they changed and otherwise not at all.
TEST(ConsoleModel, SamplingCyclesComeFromTheFirmwaresStates) {
  Fixture x;
  ConsoleModel::Cursor page;
  struct Step {
    double t_s;
    const char* state;
    const char* cycles;  // what the page gets after this slice; empty: nothing
  };
  const Step steps[] = {
      {1, "Initialize", R"({"first":1,"spans":[]})"},
      {2, "Purging", ""},  // the start-up purge is no sampling cycle
      {3, "Idle", ""},
      {10, "Priming", R"({"first":1,"spans":[[10.0,null]]})"},
      {11, "Sampling", ""},
      {12, "Reporting", ""},
      {13, "Idle", R"({"first":1,"spans":[[10.0,13.0]]})"},
      {14, "Idle", ""},
      {20, "Sampling", R"({"first":1,"spans":[[10.0,13.0],[20.0,null]]})"},  // Priming unseen
      {30, "Error", R"({"first":1,"spans":[[10.0,13.0],[20.0,30.0]]})"},
      {40, "Priming", ""},  // out of Error, not Idle
      {50, "Initialize", ""},
  };
  for (const Step& s : steps) {
    x.run.f.state = s.state;
    x.slice(static_cast<TimeUs>(s.t_s * 1e6));
    const Json m = x.next(page);
    if (*s.cycles) {
      EXPECT_EQ(m["cycles"], Json::parse(s.cycles)) << s.t_s;
    } else {
      EXPECT_FALSE(m.contains("cycles")) << s.t_s << ": " << m["cycles"];
    }
  }
  ConsoleModel::Cursor other;
  EXPECT_EQ(x.next(other)["cycles"]["spans"].size(), 2u);
}

// Over a long run the newest cycles are kept and their numbers go on.
TEST(CycleSpans, KeepsTheNewestCycles) {
  CycleSpans c(10);
  for (int i = 0; i < 35; ++i) {
    c.state(100.0 * i, "Idle");
    c.state(100.0 * i + 5, "Priming");
    ASSERT_LE(c.size(), 10u);
  }
  const Json j = Json::parse(c.json());
  EXPECT_EQ(j["first"], 26);
  ASSERT_EQ(j["spans"].size(), 10u);
  EXPECT_EQ(j["spans"][0], Json::parse("[2505.0,2600.0]"));
  EXPECT_EQ(j["spans"][9], Json::parse("[3405.0,null]"));
  EXPECT_EQ(c.changes(), 35u * 2 - 1);
}

// "Sample now" is taken when a cycle begins after it; asked while the device was busy with a
// cycle (the start-up purge, a report), it is cleared once the device is idle again without
// one; asked while idle or halted it waits.
TEST(SampleRequest, TakenClearedOrWaitingByWhatTheDeviceDid) {
  const struct {
    const char* asked_in;
    std::vector<std::pair<const char*, uint64_t>> then;  // states seen, cycles begun by then
    const char* outcome;
  } cases[] = {
      {"Idle", {{"Priming", 1}}, "taken"},
      {"Idle", {{"Idle", 0}, {"Idle", 0}}, "waiting"},  // no volume set: it waits
      {"Purging", {{"Reporting", 0}, {"Idle", 0}}, "cleared"},
      {"Initialize", {{"Purging", 0}, {"Idle", 0}}, "cleared"},
      {"Sampling", {{"Idle", 0}}, "cleared"},
      {"Purging", {{"Idle", 0}, {"Priming", 1}}, "cleared"},  // a later cycle is not its own
      {"Error", {{"Error", 0}, {"Idle", 0}}, "waiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked_in);
    SampleRequest r;
    EXPECT_TRUE(r.json().is_null());
    r.asked(12.5, c.asked_in, 0);
    for (const auto& [state, begun] : c.then) r.seen(state, begun);
    EXPECT_EQ(r.json()["state"], c.outcome);
    EXPECT_EQ(r.json()["asked_in"], c.asked_in);
    EXPECT_DOUBLE_EQ(r.json()["at_s"].get<double>(), 12.5);
  }
}

TEST(ConsoleModel, AFinishedRunTellsItsPagesSoOnce) {
  Fixture x;
  x.slice(1000000);
  ConsoleModel::Cursor page;
  EXPECT_FALSE(x.next(page)["run"]["over"]);
  EXPECT_FALSE(page.saw_end);
  x.model.on_end(1, "out/model");
  EXPECT_TRUE(x.model.wait_newer(page, std::chrono::milliseconds(0)));
  const Json m = x.next(page);
  EXPECT_EQ(m["run"]["over"], true);
  EXPECT_EQ(m["run"]["exit_code"], 1);
  EXPECT_EQ(m["run"]["out"], "out/model");
  EXPECT_TRUE(page.saw_end);
}

// A saved run holds at most so many console actions, its end among them: the pages are refused
// the one that would make it a scenario no run could read.
TEST(ConsoleModel, TakesNoMoreActionsThanASavedScenarioMayHold) {
  Fixture x;
  scenario::ConsoleAction down;
  down.kind = scenario::ConsoleActionKind::kDashDown;
  for (size_t i = 0; i + 1 < scenario::kMaxConsoleActions; ++i) {
    ASSERT_FALSE(x.model.act(down)) << i;
  }
  const auto refused = x.model.act(down);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_FALSE(x.model.write_pin({1, "250"})) << "the dashboard's writes go on";
}

}  // namespace
}  // namespace sim::console
