// The console around a run's end, over loopback against its real server: every write it
// answers 200 is carried out by the run and saved in its scenario, every one after the end is
// refused, and what it takes always saves as a scenario the reader takes back and that replays
// the run.
#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scripted_run.h"
#include "sim/console/console_model.h"
#include "sim/console/live_console.h"
#include "sim/dashboard/console_server.h"
#include "sim/run/simulation.h"
#include "sim/scenario/scenario_writer.h"
#include "sim/session/session.h"

namespace sim::console {
namespace {

using Json = nlohmann::json;
using sim::test::ScriptedRun;
constexpr TimeUs kS = 1000000;

int port_of(const std::string& address) {
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// One page posting to `path` the body of one value after another until the console refuses
// one, and a few more after that refusal: what each was answered.
struct Writer {
  std::vector<long long> taken;  // the values answered 200
  std::vector<int> statuses;
  std::string refusal;  // the first 409's body
};

// What all pages had taken so far: how many pages had any, and how many in all.
struct Tally {
  std::atomic<int> pages{0};
  std::atomic<size_t> taken{0};
};

void write_until_refused(int port, const std::string& path,
                         const std::function<std::string(long long)>& body_of,
                         long long first_value, Writer& w, Tally& tally) {
  httplib::Client page("127.0.0.1", port);
  page.set_read_timeout(std::chrono::seconds(30));
  size_t refused = 0;
  // Past the most a saved scenario holds (429) a page goes on until the end refuses it (409).
  for (long long v = first_value; refused < 3 && v < first_value + 400000; ++v) {
    const auto res = page.Post(path, body_of(v), "application/json");
    const int status = res ? res->status : 0;
    w.statuses.push_back(status);
    if (status == 200 && w.taken.empty()) ++tally.pages;
    if (status == 200) {
      w.taken.push_back(v);
      ++tally.taken;
    }
    if (status == 409 && refused++ == 0) w.refusal = res->body;
  }
}

std::string v1_write(long long v) {
  return R"({"pin": 1, "value": )" + std::to_string(v) + "}";
}

// A signal action whose strength names it among a page's: 0 to 100.
std::string signal_action(long long v) {
  return R"({"action": "signal", "strength": )" + std::to_string(v % 101) + "}";
}

size_t count_of(const std::string& text, const std::string& words) {
  size_t n = 0;
  for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
  return n;
}

// The values of the operator's V1 writes the Dash server logged, in their order.
std::vector<long long> logged_v1_writes(const std::string& dash_traffic) {
  std::vector<long long> out;
  const std::string mark = "operator V1=";
  for (size_t at = dash_traffic.find(mark); at != std::string::npos;
       at = dash_traffic.find(mark, at + 1)) {
    out.push_back(std::stoll(dash_traffic.substr(at + mark.size(), 20)));
  }
  return out;
}

// Where two logs part: the first line that differs, or "" when they are the same.
std::string first_difference(const std::string& a, const std::string& b) {
  std::istringstream in_a(a), in_b(b);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(in_a, la));
    const bool more_b = static_cast<bool>(std::getline(in_b, lb));
    if (!more_a && !more_b) return "";
    if (more_a != more_b || la != lb) {
      return "line " + std::to_string(line) + ":\n  " + (more_a ? la : "(end)") + "\n  " +
             (more_b ? lb : "(end)");
    }
  }
}

// What is in `a` but not in `b`, both sorted.
std::vector<long long> missing(const std::vector<long long>& a, const std::vector<long long>& b) {
  std::vector<long long> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::string listed(const std::vector<long long>& v) {
  std::string s;
  for (size_t i = 0; i < v.size() && i < 10; ++i) s += " " + std::to_string(v[i]);
  return s + (v.size() > 10 ? " ..." : "");
}

// Pages write and act as fast as they can while the run, at full speed, comes to its end: by
// its duration, or ended from a page. The run's end and the requests are one order: each page
// is answered 200 up to some request and 409 from then on; each write answered 200 reached the
// Dash server once and each action made its event, and all are in the saved scenario, which
// replays the run byte for byte. Sixteen seconds are enough for the pages to be writing at the
// end: a longer run only piles up writes (at twenty, often the 100000 a saved scenario holds,
// and a minute and more of the test).
TEST(ConsoleEnd, EveryWriteTakenAroundTheEndIsInTheRunAndItsSavedScenario) {
  for (int round = 0; round < 8; ++round) {
    const bool ended_from_page = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) +
                 (ended_from_page ? ", ended from the page" : ""));
    const std::string text = "name = \"race\"\nduration = \"" +
                             std::string(ended_from_page ? "2d" : "16s") +
                             "\"\nseed = " + std::to_string(round + 1) + "\n";
    const scenario::Scenario sc = scenario::parse_scenario(text, "race.toml");
    // Paused until every page is writing, then at full speed.
    LiveConsole console(ServerOptions{}, sc, run::Speed::paused());
    const int port = port_of(console.address());

    // Four pages write V1, one acts, all from the start.
    constexpr int kPages = 4;
    std::vector<Writer> writers(kPages);
    Writer acting;
    std::vector<std::thread> pages;
    Tally tally;
    pages.emplace_back(
        [&] { write_until_refused(port, "/action", signal_action, 0, acting, tally); });
    for (int p = 0; p < kPages; ++p) {
      pages.emplace_back([&, p] {
        write_until_refused(port, "/pin", v1_write, 1000000LL * (p + 1), writers[p], tally);
      });
    }
    run::RunHooks hooks;
    console.attach(hooks);
    run::RunOutput live;
    std::thread running([&] { live = session::run_reported(sc, hooks); });
    // Bounded waits on what the pages were answered, never a sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto wait_for = [&](const std::function<bool()>& done) {
      while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      return done();
    };
    EXPECT_TRUE(wait_for([&] { return tally.pages == kPages + 1; }));
    httplib::Client operator_page("127.0.0.1", port);
    const auto fastest =
        operator_page.Post("/speed", R"({"speed": "fastest"})", "application/json");
    EXPECT_TRUE(fastest && fastest->status == 200);
    if (ended_from_page) {
      // Amid the writes: the pages go on writing through the end.
      const size_t before = tally.taken;
      EXPECT_TRUE(wait_for([&] { return tally.taken >= before + 300; }));
      const auto end = operator_page.Post("/end", "", "application/json");
      EXPECT_TRUE(end && end->status == 200);
    }
    running.join();
    EXPECT_EQ(live.exit_code, 0);
    console.finish(live.exit_code, "");
    for (std::thread& t : pages) t.join();
    httplib::Client late("127.0.0.1", port);
    for (const auto& [path, body] :
         std::vector<std::pair<std::string, std::string>>{{"/pin", R"({"pin": 4, "value": 20})"},
                                                          {"/sample", ""},
                                                          {"/action", R"({"action": "restart"})"},
                                                          {"/end", ""}}) {
      const auto res = late.Post(path, body, "application/json");
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 409) << path << ": " << res->body;
    }

    std::vector<long long> taken;
    writers.push_back(acting);
    for (const Writer& w : writers) {
      // 200 up to the end, 409 after it and never again a 200; pages fast enough to fill what a
      // saved scenario may hold are refused for that (429) from then until the end.
      const auto first_refused = std::find(w.statuses.begin(), w.statuses.end(), 409);
      ASSERT_NE(first_refused, w.statuses.end()) << "the page was never refused";
      const auto first_full = std::find(w.statuses.begin(), first_refused, 429);
      EXPECT_TRUE(std::all_of(w.statuses.begin(), first_full, [](int s) { return s == 200; }));
      EXPECT_TRUE(std::all_of(first_full, first_refused, [](int s) { return s == 429; }));
      EXPECT_TRUE(std::all_of(first_refused, w.statuses.end(), [](int s) { return s == 409; }));
      const Json refusal = Json::parse(w.refusal);
      EXPECT_NE(refusal["error"].get<std::string>().find("the run has ended"), std::string::npos)
          << w.refusal;
      taken.insert(taken.end(), w.taken.begin(), w.taken.end());
    }
    taken.resize(taken.size() - acting.taken.size());
    ASSERT_FALSE(taken.empty());
    std::sort(taken.begin(), taken.end());

    // In the run: each write logged by the Dash server, once.
    std::vector<long long> logged = logged_v1_writes(live.dash_traffic_log);
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(logged.size(), taken.size())
        << "taken, not in the run:" << listed(missing(taken, logged))
        << "; in the run, not taken:" << listed(missing(logged, taken));
    EXPECT_TRUE(logged == taken);

    // In the saved scenario, at the device times the run took them, and the run's end there.
    const scenario::Scenario back = scenario::parse_scenario(console.saved_scenario(), "race.toml");
    std::vector<long long> saved;
    for (const scenario::OperatorWrite& w : back.operator_writes) {
      EXPECT_EQ(w.pin, 1);
      EXPECT_LE(w.at, live.ran_us);
      saved.push_back(std::stoll(w.value));
    }
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved.size(), taken.size()) << "taken, not saved:" << listed(missing(taken, saved));
    EXPECT_TRUE(saved == taken);
    // The actions, each in the run's events and saved, in the order the page made them.
    EXPECT_EQ(count_of(live.events_jsonl, R"("action":"signal")"), acting.taken.size());
    std::vector<scenario::ConsoleAction> actions = back.console;
    if (ended_from_page) {
      ASSERT_FALSE(actions.empty());
      EXPECT_EQ(actions.back().kind, scenario::ConsoleActionKind::kEnd)
          << "the run came to its end before the page ended it";
      // Where the run stood when the end was asked; ended before its first slice, the run stands
      // where the firmware's power-on left the clock, a few us on, as its replay does.
      EXPECT_LE(actions.back().at, live.ran_us);
      EXPECT_LT(live.ran_us - actions.back().at, TimeUs{1000000})
          << "within the slice it was asked in";
      actions.pop_back();
    } else {
      EXPECT_EQ(live.ran_us, sc.duration_us);
    }
    ASSERT_EQ(actions.size(), acting.taken.size());
    for (size_t i = 0; i < actions.size(); ++i) {
      EXPECT_EQ(actions[i].kind, scenario::ConsoleActionKind::kSignal);
      EXPECT_EQ(actions[i].strength, acting.taken[i] % 101) << i;
    }

    const run::RunOutput replay = session::run_reported(back);
    EXPECT_EQ(first_difference(live.dash_traffic_log, replay.dash_traffic_log), "");
    EXPECT_EQ(first_difference(live.console_log, replay.console_log), "");
    EXPECT_EQ(first_difference(live.events_jsonl, replay.events_jsonl), "");
    EXPECT_EQ(live.ran_us, replay.ran_us);
    if (HasFailure()) return;  // one round's account is enough
  }
}

std::string repeated(const std::string& entry, size_t n) {
  std::string s;
  s.reserve(entry.size() * n);
  for (size_t i = 0; i < n; ++i) s += entry;
  return s;
}

// A scenario that already holds nearly the most of one kind: the console takes what still
// fits, refuses (429, saying why) the one past it and goes on taking the rest. The run, ended
// from the page, saves as a scenario the reader takes back, full to that limit: one entry more
// of that kind and the reader would refuse it.
TEST(ConsoleLimits, TheConsoleTakesNoMoreThanASavedScenarioMayHold) {
  struct Case {
    const char* what;
    std::string entry;  // of the scenario, given `given` times
    size_t given;
    size_t most;       // the reader's limit
    const char* path;  // what the page asks, taken twice and then refused
    const char* body;
    const char* said;        // in the refusal
    const char* other_path;  // still taken after the refusal
    const char* other_body;
    size_t scenario::ScenarioRoom::*left;
    // Added to the saved scenario, they take it past the limit.
    std::vector<scenario::OperatorWrite> more_writes;
    std::vector<scenario::ConsoleAction> more_actions;
  };
  using Room = scenario::ScenarioRoom;
  scenario::ConsoleAction restart;
  restart.at = 9 * 60 * kS;
  restart.kind = scenario::ConsoleActionKind::kRestart;
  scenario::ConsoleAction names_down = restart;
  names_down.kind = scenario::ConsoleActionKind::kNamesDown;
  const std::vector<Case> cases{
      {"dashboard writes",
       "[[operator]]\nat = \"1m\"\npin = 4\nvalue = 20\n",
       scenario::kMaxOperatorWrites - 2,
       scenario::kMaxOperatorWrites,
       "/pin",
       R"({"pin": 1, "value": 250})",
       "[[operator]]",
       "/action",
       R"({"action": "dash_down"})",
       &Room::operator_writes,
       {{9 * 60 * kS, 4, "20"}},
       {}},
      // One entry is kept for the page's end.
      {"console actions",
       "[[console]]\nat = \"1m\"\naction = \"intake_dry\"\n",
       scenario::kMaxConsoleActions - 3,
       scenario::kMaxConsoleActions,
       "/action",
       R"({"action": "dash_down"})",
       "[[console]]",
       "/pin",
       R"({"pin": 1, "value": 250})",
       &Room::console_actions,
       {},
       {names_down}},
      {"restarts",
       "[[restart]]\nat = \"1m\"\n",
       scenario::kMaxRestarts - 2,
       scenario::kMaxRestarts,
       "/action",
       R"({"action": "restart"})",
       "restarts",
       "/action",
       R"({"action": "dash_down"})",
       &Room::restarts,
       {},
       {restart}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const scenario::Scenario sc = scenario::parse_scenario(
        "name = \"full\"\nduration = \"10m\"\n" + repeated(c.entry, c.given), "full.toml");
    run::SpeedPacer pacer{run::Speed::paused()};
    ConsoleModel model(pacer, "full", &sc);
    ConsoleServer server(model, ServerOptions{});
    httplib::Client page("127.0.0.1", server.port());
    page.set_read_timeout(std::chrono::seconds(30));
    ScriptedRun run;
    run.f.duration = sc.duration_us;
    model.on_live(run);

    for (int i = 0; i < 2; ++i) {
      const auto res = page.Post(c.path, c.body, "application/json");
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200) << i << ": " << res->body;
    }
    const auto refused = page.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429) << refused->body;
    EXPECT_NE(Json::parse(refused->body)["error"].get<std::string>().find(c.said),
              std::string::npos)
        << refused->body;
    EXPECT_EQ(page.Post(c.other_path, c.other_body, "application/json")->status, 200);

    run.f.stands_at = run.f.done = 5 * 60 * kS;
    ASSERT_EQ(page.Post("/end", "", "application/json")->status, 200);
    model.on_last(run);
    EXPECT_EQ(page.Post(c.path, c.body, "application/json")->status, 409);
    model.on_end(0, "");

    const auto saved = page.Get("/scenario.toml");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;
    scenario::Scenario back;
    ASSERT_NO_THROW(back = scenario::parse_scenario(saved->body, "full.toml"));
    EXPECT_EQ(back.console.back().kind, scenario::ConsoleActionKind::kEnd);
    EXPECT_EQ(scenario::room_left(back).*c.left, 0u) << "full to the limit";
    const std::string past = scenario::scenario_as_run(back, c.more_writes, c.more_actions);
    try {
      scenario::parse_scenario(past, "full.toml");
      ADD_FAILURE() << "one more is read";
    } catch (const scenario::ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find("more than " + std::to_string(c.most)),
                std::string::npos)
          << e.what();
    }
  }
}

// The page's writes and actions go among the scenario's own entries in time order, after those
// of their time, where a reader takes them: a scenario's later entries stay after them.
TEST(ConsoleLimits, WhatThePageDidGoesAmongTheScenariosOwnEntriesInTimeOrder) {
  const scenario::Scenario sc = scenario::parse_scenario(R"(
name = "own"
duration = "10m"
[[operator]]
at = "1m"
pin = 4
value = 10
[[operator]]
at = "8m"
pin = 4
value = 80
[[console]]
at = "1m"
action = "dash_down"
[[console]]
at = "8m"
action = "dash_up"
)",
                                                         "own.toml");
  run::SpeedPacer pacer{run::Speed::paused()};
  ConsoleModel model(pacer, "own", &sc);
  ScriptedRun run;
  run.f.duration = sc.duration_us;
  ASSERT_FALSE(model.write_pin({1, "250"}));
  ASSERT_FALSE(model.act([] {
    scenario::ConsoleAction a;
    a.kind = scenario::ConsoleActionKind::kNamesDown;
    return a;
  }()));
  run.f.stands_at = run.f.done = 60 * kS;  // at the time of the scenario's first
  model.on_last(run);
  model.on_end(0, "");
  const scenario::Scenario back =
      scenario::parse_scenario(std::get<std::string>(model.saved_scenario()), "own.toml");
  ASSERT_EQ(back.operator_writes.size(), 3u);
  EXPECT_EQ(back.operator_writes[1].value, "250");
  EXPECT_EQ(back.operator_writes[2].value, "80");
  using K = scenario::ConsoleActionKind;
  ASSERT_EQ(back.console.size(), 3u);
  EXPECT_EQ(back.console[0].kind, K::kDashDown);
  EXPECT_EQ(back.console[1].kind, K::kNamesDown);
  EXPECT_EQ(back.console[1].at, 60 * kS);
  EXPECT_EQ(back.console[2].kind, K::kDashUp);
}

}  // namespace
}  // namespace sim::console
