// The console's web server on a real loopback socket: every bad request refused with its 4xx
// and nothing changed, the access token, the page and its assets, and the push channel.
#include "sim/dashboard/console_server.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bad_requests.h"
#include "scripted_run.h"
#include "sim/console/console_model.h"

namespace sim::dashboard {

// The page served for a live run, whose console model is its source.
using console::ConsoleModel;
namespace {

using Json = nlohmann::json;
using sim::test::ScriptedRun;

struct Served {
  run::SpeedPacer pacer{run::Speed::paused()};
  ConsoleModel model;
  ConsoleServer server;
  httplib::Client client;
  explicit Served(ServerOptions o = {}, const scenario::Scenario* sc = nullptr)
      : model(pacer, "served", sc),
        server(model, o),
        client("127.0.0.1", static_cast<int>(server.port())) {
    client.set_read_timeout(std::chrono::seconds(10));
    delivered();  // the run's first state, as at power-on
  }
  // What reached the run at its next slice boundary, the run standing at `at` (device time
  // `done`).
  std::vector<std::string> delivered(TimeUs at = 0, TimeUs done = 0) {
    ScriptedRun r;
    r.f.stands_at = at;
    r.f.done = done;
    r.f.duration = 600000000;
    model.on_live(r);
    return r.writes;
  }
};

TEST(ConsoleRequests, BadRequestsAreRefusedWithTheirStatusAndChangeNothing) {
  Served s;
  // The dashboard's own, and those of the run's speed and end.
  std::vector<test::BadRequest> cases = test::bad_dashboard_requests();
  cases.insert(
      cases.end(),
      {
          {"speed malformed", "/speed", "speed=10", 400},
          {"speed as number", "/speed", R"({"speed": 10})", 400},
          {"unknown speed", "/speed", R"({"speed": "warp"})", 422},
          {"speed of zero", "/speed", R"({"speed": "0"})", 422},
          {"end with a body", "/end", "now", 400},
          {"action malformed", "/action", "{\"action\":", 400},
          {"no action", "/action", "{}", 400},
          {"action as number", "/action", R"({"action": 3})", 400},
          {"unknown action", "/action", R"({"action": "flood"})", 404},
          {"end as an action", "/action", R"({"action": "end"})", 404},
          {"member not taken", "/action", R"({"action": "dash_down", "crest_cm": 5})", 400},
          {"storm without length", "/action", R"({"action": "storm", "crest_cm": 30})", 400},
          {"storm of no crest", "/action",
           R"({"action": "storm", "crest_cm": 0, "duration": "6h"})", 422},
          {"storm crest as text", "/action",
           R"({"action": "storm", "crest_cm": "30", "duration": "6h"})", 422},
          {"storm too short", "/action",
           R"({"action": "storm", "crest_cm": 30, "duration": "30s"})", 422},
          {"storm length as number", "/action",
           R"({"action": "storm", "crest_cm": 30, "duration": 3600})", 422},
          {"signal past 100", "/action", R"({"action": "signal", "strength": 101})", 422},
          {"signal without figures", "/action", R"({"action": "signal"})", 400},
      });
  for (const test::BadRequest& c : cases) {
    const auto res = s.client.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    const Json j = Json::parse(res->body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.contains("error") && !j["error"].get<std::string>().empty())
        << c.what << ": " << res->body;
  }
  EXPECT_TRUE(s.delivered().empty());
  EXPECT_EQ(s.pacer.status().speed.kind, run::Speed::Kind::kPaused);
  EXPECT_FALSE(s.pacer.status().ending);
}

// No other web page reads or drives the console: neither through a name rebound to this machine
// nor from another origin through the visitor's browser. The console's own page, under either
// name of loopback, does.
TEST(ConsoleRequests, ForeignPagesReachNothing) {
  Served s;
  const int port = s.server.port();
  for (const test::ForeignRequest& c : test::foreign_requests()) {
    httplib::Headers headers;
    for (const auto& [name, value] : test::headers_for(c, port)) headers.emplace(name, value);
    const auto res = std::string(c.method) == "GET"
                         ? s.client.Get(c.path, headers)
                         : s.client.Post(c.path, headers, test::body_for(c), c.content_type);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    EXPECT_EQ(res->body.find("\"device\""), std::string::npos) << c.what << ": no state leaks";
  }
  EXPECT_TRUE(s.delivered().empty());

  for (const std::string host : {"localhost", "127.0.0.1"}) {
    const std::string self = host + ":" + std::to_string(port);
    const httplib::Headers own = {
        {"Host", self}, {"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-origin"}};
    const auto res = s.client.Post("/pin", own, R"({"pin": 4, "value": 20})", "application/json");
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->status, 200) << host << ": " << res->body;
  }
  EXPECT_EQ(s.delivered().size(), 2u);
}

TEST(ConsoleRequests, GoodRequestsReachTheRunAtItsNextSliceInTheirOrder) {
  Served s;
  for (const auto& [path, body] :
       std::vector<std::pair<std::string, std::string>>{{"/pin", R"({"pin": 1, "value": 250})"},
                                                        {"/pin", R"({"value": 45, "pin": 3})"},
                                                        {"/pin", R"({"pin": 4, "value": 0})"},
                                                        {"/pin", R"({"pin": 5, "value": 3600})"},
                                                        {"/sample", ""},
                                                        {"/action", R"({"action": "dash_down"})"},
                                                        {"/pin", R"({"pin": 9, "value": 1})"},
                                                        {"/action", R"({"crest_cm": 30,
                                                          "action": "storm", "duration": "6h"})"},
                                                        {"/action", R"({"action": "signal",
                                                          "quality": -1})"},
                                                        {"/speed", R"({"speed": "600"})"}}) {
    const auto res = s.client.Post(path, body, "application/json");
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path << " " << body << ": " << res->body;
  }
  using W = std::vector<std::string>;
  EXPECT_EQ(s.delivered(), (W{"V1=250", "V3=45", "V4=0", "V5=3600", "V9=1", "dash_down", "V9=1",
                              "storm 30.000000 cm 21600 s", "signal quality -1.000000"}));
  EXPECT_TRUE(s.delivered().empty());  // each write goes once
  EXPECT_EQ(s.pacer.status().speed.times, 600.0);
  ASSERT_EQ(s.client.Post("/end", "", "application/json")->status, 200);
  EXPECT_TRUE(s.pacer.status().ending);
}

TEST(ConsoleRequests, AfterTheRunNoWriteIsTaken) {
  Served s;
  s.model.on_end(0, "out/x");
  EXPECT_EQ(s.client.Post("/pin", R"({"pin": 1, "value": 250})", "application/json")->status, 409);
  EXPECT_EQ(s.client.Post("/sample", "", "application/json")->status, 409);
  EXPECT_EQ(s.client.Post("/speed", R"({"speed": "1"})", "application/json")->status, 409);
  EXPECT_EQ(s.client.Post("/action", R"({"action": "restart"})", "application/json")->status, 409);
}

// "Load older": the terminal's earlier lines by their number over the run, the query read
// strictly.
TEST(ConsoleRequests, OlderTerminalLinesComeByTheirNumber) {
  Served s;
  ScriptedRun r;
  r.terminal = "a\nb\nc\nd\n";
  s.model.on_live(r);
  for (const char* bad :
       {"/terminal", "/terminal?before=", "/terminal?before=-1", "/terminal?before=2x",
        "/terminal?before=99999999999999999999", "/terminal?before=3&count=0",
        "/terminal?before=3&count=2001", "/terminal?before=3&count=many"}) {
    const auto res = s.client.Get(bad);
    ASSERT_TRUE(res) << bad;
    EXPECT_EQ(res->status, 400) << bad << ": " << res->body;
  }
  const auto res = s.client.Get("/terminal?before=3&count=2");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(Json::parse(res->body), (Json{{"first", 1}, {"lines", {"b", "c"}}, {"oldest", 0}}));
  EXPECT_EQ(Json::parse(s.client.Get("/terminal?before=3")->body)["lines"], (Json{"a", "b", "c"}));
}

// "Save as scenario": the scenario as run with the writes and actions at the times the run took
// them, and the end where the page ended the run. Without a scenario there is nothing to save.
TEST(ConsoleRequests, TheRunIsSavedAsAScenarioWithWhatThePagesDid) {
  EXPECT_EQ(Served().client.Get("/scenario.toml")->status, 404);

  const scenario::Scenario sc = scenario::parse_scenario(
      "name = \"saved\"\nduration = \"10m\"\n[[operator]]\nat = \"2m\"\npin = 4\nvalue = 7\n",
      "saved.toml", {scenario::parse_override("bottle.capacity_ml=900")});
  Served s({}, &sc);
  ASSERT_EQ(s.client.Post("/pin", R"({"pin": 1, "value": 250})", "application/json")->status, 200);
  ASSERT_EQ(s.client.Post("/action", R"({"action": "dash_down"})", "application/json")->status,
            200);
  s.delivered(180000000, 180000437);
  ASSERT_EQ(s.client.Post("/action", R"({"action": "dash_up"})", "application/json")->status, 200);
  s.delivered(240000000, 240001000);
  ASSERT_EQ(s.client.Post("/end", "", "application/json")->status, 200);
  s.model.on_end(0, "");

  const auto res = s.client.Get("/scenario.toml");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_NE(res->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
  const scenario::Scenario back = scenario::parse_scenario(res->body, "back.toml");
  EXPECT_EQ(back.world.bottle_capacity_ml, 900.0) << "the --set over the file is kept";
  EXPECT_EQ(back.duration_us, sc.duration_us);
  ASSERT_EQ(back.operator_writes.size(), 2u);
  EXPECT_EQ(back.operator_writes[0].at, 120000000u);  // the file's, before the live one
  EXPECT_EQ(back.operator_writes[1].at, 180000437u);  // on the device's clock
  EXPECT_EQ(back.operator_writes[1].value, "250");
  using K = scenario::ConsoleActionKind;
  ASSERT_EQ(back.console.size(), 3u);
  EXPECT_EQ(back.console[0].kind, K::kDashDown);
  EXPECT_EQ(back.console[0].at, 180000000u);  // where the run loop stood
  EXPECT_EQ(back.console[1].kind, K::kDashUp);
  EXPECT_EQ(back.console[2].kind, K::kEnd);
  EXPECT_EQ(back.console[2].at, 240000000u);
}

TEST(ConsoleAccess, AnotherAddressNeedsATokenThatEveryRequestCarries) {
  EXPECT_THROW(Served(ServerOptions{"0.0.0.0", 0, ""}), ServerError);
  // Loopback still, so that the test reaches nothing else; the token is then required.
  Served s(ServerOptions{"127.0.0.1", 0, "s3cret-token"});
  for (const char* path : {"/", "/state", "/events", "/console.js"}) {
    const auto res = s.client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 401) << path;
    EXPECT_EQ(res->body.find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(s.client.Post("/pin", R"({"pin": 1, "value": 250})", "application/json")->status, 401);
  EXPECT_EQ(s.client.Get("/state?token=wrong")->status, 401);
  EXPECT_EQ(s.client.Get("/state", {{"Authorization", "Bearer s3cret-tokeN"}})->status, 401);
  EXPECT_TRUE(s.delivered().empty());

  EXPECT_EQ(s.client.Get("/state?token=s3cret-token")->status, 200);
  const auto res = s.client.Post("/pin", {{"Authorization", "Bearer s3cret-token"}},
                                 R"({"pin": 1, "value": 250})", "application/json");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(s.delivered().size(), 1u);
}

TEST(ConsolePage, ThePageAndItsAssetsAreServedFromTheProgram) {
  Served s;
  struct Case {
    const char* path;
    const char* type;
    const char* contains;
  };
  for (const Case& c :
       {Case{"/", "text/html", "sample now"}, Case{"/console.js", "text/javascript", "EventSource"},
        Case{"/console.css", "text/css", "#terminal"},
        Case{"/charts.js", "text/javascript", "SamplerCharts"},
        Case{"/charts.css", "text/css", ".chart-key"},
        Case{"/uplot.js", "text/javascript", "uPlot"}, Case{"/uplot.css", "text/css", ".uplot"},
        Case{"/uplot-license.txt", "text/plain", "MIT"}}) {
    const auto res = s.client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type").rfind(c.type, 0), 0u) << c.path;
    EXPECT_NE(res->body.find(c.contains), std::string::npos) << c.path;
  }
  // Nothing outside the program is reachable by a path.
  for (const char* path : {"/../etc/passwd", "/index.htm", "/CMakeLists.txt"}) {
    EXPECT_EQ(s.client.Get(path)->status, 404) << path;
  }
  const std::string page = s.client.Get("/")->body;
  EXPECT_EQ(page.find("http://"), std::string::npos) << "the page fetches nothing from elsewhere";
  EXPECT_EQ(page.find("https://"), std::string::npos) << "the page fetches nothing from elsewhere";
}

// The first message of the push channel, as a page that just connected gets it.
Json first_push(httplib::Client& client) {
  std::string got;
  const auto res = client.Get("/events", [&](const char* data, size_t n) {
    got.append(data, n);
    return got.find("\n\n") == std::string::npos;  // one whole event, then hang up
  });
  EXPECT_EQ(got.rfind("data: ", 0), 0u) << got;
  return Json::parse(got.substr(6, got.find("\n\n") - 6));
}

// Two pages, and a page that comes back: each starts from the whole current state.
TEST(ConsolePush, EveryPageThatConnectsGetsTheWholeStateFirst) {
  Served s;
  ScriptedRun r;
  r.f.done = 42000000;
  r.f.duration = 90000000;
  r.f.state = "Idle";
  r.f.dash_online = 1;
  r.values = {{12, "250"}, {10, "249.999"}, {2, "never shown"}};
  r.terminal = "WiFi connected\nFrom Reporting to Idle\nml_to";
  r.points = {{120000000, "Level_cm", "30.1"}};
  s.model.on_live(r);
  for (int page = 0; page < 3; ++page) {
    const Json m = first_push(s.client);
    EXPECT_EQ(m["run"]["t_us"], 42000000) << page;
    EXPECT_EQ(m["run"]["speed"], "pause");
    EXPECT_EQ(m["device"]["state"], "Idle");
    EXPECT_EQ(m["device"]["online"], 1);
    EXPECT_EQ(m["pins"], (Json{{"10", "249.999"}, {"12", "250"}}));
    EXPECT_EQ(m["terminal"]["reset"], true);
    EXPECT_EQ(m["terminal"]["lines"], (Json{"WiFi connected", "From Reporting to Idle"}));
    EXPECT_EQ(m["terminal"]["partial"], "ml_to");
    EXPECT_EQ(m["series"]["world"]["cols"][0], Json::array({0.0, 42.0}));  // power-on, then 42 s
    EXPECT_EQ(m["series"]["Level_cm"]["cols"], Json::parse("[[120.0],[30.1]]"));
  }
}

// Pages past the limit are refused, and a page that leaves makes room for another.
TEST(ConsolePush, PagesPastTheLimitAreRefusedUntilOneLeaves) {
  ServerOptions o;
  o.max_pages = 2;
  Served s(o);
  std::atomic<bool> leave{false};
  std::atomic<int> following{0};
  std::vector<std::thread> pages;
  for (int i = 0; i < 2; ++i) {
    pages.emplace_back([&] {
      httplib::Client c("127.0.0.1", static_cast<int>(s.server.port()));
      bool counted = false;
      c.Get("/events", [&](const char*, size_t) {
        if (!counted) ++following;
        counted = true;
        return !leave;
      });
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (following < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(following, 2);
  const auto third = s.client.Get("/events");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 503);
  EXPECT_EQ(s.client.Post("/sample", "", "application/json")->status, 200);  // requests still go
  leave = true;
  s.model.on_end(0, "");  // wakes the pages, which then hang up
  for (std::thread& t : pages) t.join();
  // The server lets go of a page as soon as it sees it gone.
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    const auto again = s.client.Get("/events");  // over: one message, then it closes
    status = again ? again->status : 0;
  }
  EXPECT_EQ(status, 200);
}

// A run that is over is told once, and the channel then closes by itself: a page keeps the
// last state rather than waiting on a run that will not move again.
TEST(ConsolePush, AfterTheRunTheChannelTellsItAndCloses) {
  Served s;
  s.model.on_end(0, "out/served");
  std::string got;
  const auto res = s.client.Get("/events", [&](const char* data, size_t n) {
    got.append(data, n);
    return true;  // read to the end: the server ends the stream
  });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_EQ(got.rfind("data: ", 0), 0u) << got;
  EXPECT_EQ(got.find("data: ", 1), std::string::npos) << "one message only";
  const Json m = Json::parse(got.substr(6, got.find("\n\n") - 6));
  EXPECT_EQ(m["run"]["over"], true);
  EXPECT_EQ(m["run"]["out"], "out/served");
}

}  // namespace
}  // namespace sim::dashboard
