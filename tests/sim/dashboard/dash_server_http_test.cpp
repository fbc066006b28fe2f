// dash-server --http with a device on real sockets: the test starts dash-server and
// sampler-sim --realtime on loopback, writes a setting through the dashboard's HTTP requests and
// sees the device's echo come back; bad requests are refused and reach nothing; the access
// token. Each process is stopped by its pid, and killed with the test whatever happens.
#include <httplib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bad_requests.h"
#include "child_process.h"
#include "raw_client.h"
#include "read_file.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using sim::test::ChildOptions;
using sim::test::ChildProcess;

namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);
// How long a device over loopback may take to log in and to answer: generous under sanitizers.
constexpr auto kAnswerLimit = std::chrono::seconds(60);

using sim::test::read_file;

// The lines of `text` that hold `part`.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

class DashServerHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("dash-http-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // dash-server on ports the system picks, with `extra` options; its frame log goes to a file.
  std::unique_ptr<ChildProcess> start_dash(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {DASH_SERVER_EXE, "--port", "0", "--http", "0",
                                     "--seconds",     "600"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto dash = std::make_unique<ChildProcess>(args, ChildOptions{dir_ / "dash.log"});
    dash_port_ = static_cast<uint16_t>(dash->number_after("listening on 127.0.0.1:", kStartLimit));
    http_port_ =
        static_cast<uint16_t>(dash->number_after("dashboard on http://127.0.0.1:", kStartLimit));
    return dash;
  }

  // The state the page would get, polled until `done` holds or the limit passes.
  Json state_when(httplib::Client& c, const std::function<bool(const Json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    Json s;
    do {
      const auto res = c.Get("/state");
      if (res && res->status == 200) {
        s = Json::parse(res->body, nullptr, false);
        if (!s.is_discarded() && done(s)) return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return s;
  }

  fs::path dir_;
  uint16_t dash_port_ = 0;
  uint16_t http_port_ = 0;
};

// Before any device: the page learns it faces a Dash server with no device, every bad request
// is refused and nothing is stored for a device to come. Then a device logs in: it shows
// online, its terminal comes through, and a volume written through the page reaches it as the
// operator's write and comes back as its echo (V12), as does sample now as V9.
TEST_F(DashServerHttp, APageWriteReachesTheDeviceAndItsEchoComesBack) {
  auto dash = start_dash({});
  ASSERT_NE(dash_port_, 0) << dash->err();
  ASSERT_NE(http_port_, 0) << dash->err();
  httplib::Client page("127.0.0.1", http_port_);
  page.set_read_timeout(std::chrono::seconds(10));

  const auto index = page.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("console.js"), std::string::npos);
  Json s = state_when(page, [](const Json&) { return true; });
  EXPECT_EQ(s["server"], "dash-server") << s.dump();
  EXPECT_EQ(s["device"]["online"], 0) << s.dump();

  // A Dash server has no run: the run's requests are not found.
  std::vector<sim::dashboard::test::BadRequest> cases =
      sim::dashboard::test::bad_dashboard_requests();
  cases.insert(cases.end(), {{"speed of a Dash server", "/speed", R"({"speed": "10"})", 404},
                             {"end of a Dash server", "/end", "", 404}});
  for (const auto& c : cases) {
    const auto res = page.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    const Json j = Json::parse(res->body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.contains("error") && !j["error"].get<std::string>().empty())
        << c.what << ": " << res->body;
  }
  // Nor does another web page reach it, so nothing of theirs waits for the device either.
  for (const auto& c : sim::dashboard::test::foreign_requests()) {
    httplib::Headers headers;
    for (const auto& [name, value] : sim::dashboard::test::headers_for(c, http_port_)) {
      headers.emplace(name, value);
    }
    const auto res =
        std::string(c.method) == "GET"
            ? page.Get(c.path, headers)
            : page.Post(c.path, headers, sim::dashboard::test::body_for(c), c.content_type);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
  }

  ChildProcess device({SAMPLER_SIM_EXE, "--realtime", "--start", "2026-06-12T10:00:10Z",
                       "--duration", "600s", "--quiet", "--out", (dir_ / "out").string(), "--dash",
                       "127.0.0.1:" + std::to_string(dash_port_)},
                      ChildOptions{dir_ / "sim.out"});
  ASSERT_TRUE(device.started());
  s = state_when(page, [](const Json& j) { return j["device"]["online"] == 1; });
  ASSERT_EQ(s["device"]["online"], 1) << s.dump() << read_file(dir_ / "sim.out") << device.err();
  // Nothing refused was stored and sent to the device at its login.
  EXPECT_TRUE(lines_with(read_file(dir_ / "dash.log"), "operator V").empty())
      << read_file(dir_ / "dash.log");

  // A volume the device cannot have had before.
  const auto w = page.Post("/pin", R"({"pin": 1, "value": 321})", "application/json");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, 200) << w->body;
  s = state_when(page, [](const Json& j) { return j["pins"].value("12", "") == "321"; });
  EXPECT_EQ(s["pins"].value("12", ""), "321") << s.dump();
  // The device tells of the new volume on its terminal, which the page shows line by line.
  const auto tells = [](const Json& j) {
    for (const Json& line : j["terminal"]["lines"]) {
      if (line.get<std::string>().find("321") != std::string::npos) return true;
    }
    return false;
  };
  s = state_when(page, tells);
  EXPECT_TRUE(tells(s)) << s.dump();

  const auto sample = page.Post("/sample", "", "application/json");
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->status, 200) << sample->body;
  // Sample now goes to the device as a hardware message writing V9.
  const auto sent_v9 = [this] {
    for (const std::string& line : lines_with(read_file(dir_ / "dash.log"), "srv>dev HARDWARE")) {
      if (line.find("vw|9|1") != std::string::npos) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  while (!sent_v9() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string log = read_file(dir_ / "dash.log");
  EXPECT_TRUE(sent_v9()) << log;
  EXPECT_EQ(lines_with(log, "operator V").size(), 2u) << log;
  EXPECT_EQ(lines_with(log, "operator V1=321").size(), 1u) << log;
  EXPECT_EQ(lines_with(log, "operator V9=1").size(), 1u) << log;

  device.stop(std::chrono::seconds(30));
  EXPECT_EQ(dash->stop(std::chrono::seconds(30)), 0) << dash->err();
}

// Another address than loopback needs a token; with one, every request must carry it, the
// refused ones reach nothing and the token is never printed. The token comes from a file: on
// the command line every user would see it in the process list (it works, with a warning).
TEST_F(DashServerHttp, TheDashboardTakesOnlyRequestsThatCarryItsToken) {
  const std::string token = "tok-7f3e9a21c4d85b60";
  const std::string token_file = (dir_ / "page.token").string();
  std::ofstream(token_file) << token << "\n";
  const struct {
    std::vector<std::string> args;
    int exit;
    const char* says;
  } refused[] = {
      {{"--http-bind", "0.0.0.0"}, 1, "needs an access token"},
      {{"--http-token", "short-token"}, 2, "too short: at least 16 characters"},
      {{"--http-token", token, "--http-token-file", token_file}, 2, "give the token once"},
      {{"--http-token-file", dir_.string()}, 2, "not a readable file"},
  };
  for (const auto& r : refused) {
    std::vector<std::string> cmd = {DASH_SERVER_EXE, "--port", "0", "--http", "0",
                                    "--seconds",     "60"};
    cmd.insert(cmd.end(), r.args.begin(), r.args.end());
    ChildProcess server(cmd);
    EXPECT_EQ(server.wait(kStartLimit), r.exit) << r.says;
    EXPECT_NE(server.err().find(r.says), std::string::npos) << server.err();
    EXPECT_EQ(server.err().find(token), std::string::npos) << server.err();
  }
  {
    auto warned = start_dash({"--http-token", token});
    EXPECT_NE(warned->err().find("visible to every user"), std::string::npos) << warned->err();
    EXPECT_EQ(warned->stop(std::chrono::seconds(30)), 0) << warned->err();
  }
  // Loopback still, so that the test reaches nothing else; the token is then required.
  auto dash = start_dash({"--http-token-file", token_file});
  ASSERT_NE(http_port_, 0) << dash->err();
  httplib::Client page("127.0.0.1", http_port_);
  page.set_read_timeout(std::chrono::seconds(10));
  for (const char* path : {"/", "/state", "/console.js"}) {
    const auto res = page.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 401) << path;
  }
  for (const char* wrong :
       {"Bearer tok-7f3e9a21c4d85b6", "Bearer tok-7f3e9a21c4d85b60x", "tok-7f3e9a21c4d85b60"}) {
    const auto res = page.Post("/pin", {{"Authorization", wrong}}, R"({"pin": 4, "value": 20})",
                               "application/json");
    ASSERT_TRUE(res) << wrong;
    EXPECT_EQ(res->status, 401) << wrong;
  }
  EXPECT_EQ(page.Post("/sample", "", "application/json")->status, 401);

  const auto by_header = page.Get("/state", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(by_header);
  EXPECT_EQ(by_header->status, 200);
  EXPECT_EQ(Json::parse(by_header->body, nullptr, false).value("server", ""), "dash-server");
  const auto by_query =
      page.Post("/pin?token=" + token, R"({"pin": 4, "value": 20})", "application/json");
  ASSERT_TRUE(by_query);
  EXPECT_EQ(by_query->status, 200) << by_query->body;

  // Stopped at once: a write the page accepted is carried out before the server ends.
  EXPECT_EQ(dash->stop(std::chrono::seconds(30)), 0) << dash->err();
  const std::string log = read_file(dir_ / "dash.log");
  // Only the write that carried the token was taken (stored for a device to come).
  const std::vector<std::string> taken = lines_with(log, "operator V");
  ASSERT_EQ(taken.size(), 1u) << log;
  EXPECT_NE(taken[0].find("operator V4=20"), std::string::npos) << log;
  EXPECT_EQ(lines_with(dash->err(), "V4=20").size(), 1u) << dash->err();
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  EXPECT_EQ(dash->err().find(token), std::string::npos) << dash->err();
}

// Floods of headers and of a chunked body, then 48 connections sending their headers slowly
// and 1000 sending nothing: the page is answered all along within its bounded wait, and the
// server's peak memory grows by what its bounds allow, not by the floods.
TEST_F(DashServerHttp, HostileClientsLeaveThePageItsAnswersAndTheServerItsMemory) {
  namespace t = sim::dashboard::test;
  auto dash = start_dash({});
  ASSERT_NE(http_port_, 0) << dash->err();
  ASSERT_EQ(t::page_state_status(http_port_), 200);
  const std::string pid = std::to_string(dash->pid());
  {
    std::ofstream reset("/proc/" + pid + "/clear_refs");
    reset << "5";
  }
  const long before = t::status_kb(pid, "VmRSS");
  ASSERT_GT(before, 0);
  for (const t::Flood& f : t::floods(http_port_)) {
    t::RawConnection conn(http_port_);
    ASSERT_TRUE(conn.send(f.start)) << f.what;
    const size_t sent = conn.flood(f.piece, t::kFloodBytes);
    const auto reply = conn.read_until_closed(std::chrono::milliseconds(10000));
    const long grown = t::status_kb(pid, "VmHWM") - before;
    std::printf("dash-server, %s: %zu bytes sent, peak resident memory %ld kB over %ld kB\n",
                f.what, sent, grown, before);
    EXPECT_LT(grown, 16 * 1024) << f.what;
    const std::vector<int> got = t::statuses(reply.bytes);
    EXPECT_TRUE(!got.empty() && got.front() / 100 == 4) << f.what << ": " << reply.bytes;
    EXPECT_EQ(t::page_state_status(http_port_), 200) << f.what;
  }
  {
    t::SlowClients slow(http_port_, 48, std::chrono::milliseconds(200));
    t::IdleClients idle(http_port_, 1000);
    ASSERT_EQ(slow.opened(), 48u);
    ASSERT_EQ(idle.opened(), 1000u);
    for (int page = 0; page < 3; ++page) {
      EXPECT_EQ(t::page_state_status(http_port_), 200) << "read " << page;
    }
  }
  EXPECT_EQ(dash->stop(std::chrono::seconds(30)), 0) << dash->err();
}

}  // namespace
