// The run's reports for people: telemetry sends matched to what the server stored, the
// telemetry CSV, the Dash traffic log and report.html, from whole runs.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "sim/report/run_report.h"
#include "sim/run/simulation.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/time_text.h"
#include "sim/session/session.h"

namespace sim::report {

using run::RunOutput;
using sim::session::run_reported;

namespace {

constexpr TimeUs kS = 1000000;

// A plot's chart data in report.html: the JSON in its <script id="data-NAME">.
nlohmann::json plot_data(const std::string& html, const std::string& name) {
  const std::string head = "<script type=\"application/json\" id=\"data-" + name + "\">";
  const size_t at = html.find(head);
  if (at == std::string::npos) return nullptr;
  const size_t from = at + head.size();
  return nlohmann::json::parse(html.substr(from, html.find("</script>", from) - from));
}

// The marker group called `label` in a plot's data (null when there is none).
nlohmann::json marker_group(const nlohmann::json& plot, const std::string& label) {
  for (const auto& g : plot["markers"]) {
    if (g["label"] == label) return g;
  }
  return nullptr;
}

TEST(TelemetrySends, ASendIsDeliveredWhenPointsAreStoredInItsWindow) {
  struct Case {
    const char* what;
    std::vector<TimeUs> attempts, stored;
    std::vector<bool> delivered;
  } cases[] = {
      {"stored soon after", {120 * kS}, {121 * kS}, {true}},
      {"nothing stored", {120 * kS}, {}, {false}},
      {"stored too late", {120 * kS}, {120 * kS + kSendWindowUs}, {false}},
      {"stored at the send's own time", {120 * kS}, {120 * kS}, {true}},
      {"a store belongs to the send before it", {120 * kS, 122 * kS}, {123 * kS}, {false, true}},
      {"stored before any send", {120 * kS}, {60 * kS}, {false}},
      {"every other send lost",
       {120 * kS, 240 * kS, 360 * kS, 480 * kS},
       {121 * kS, 361 * kS},
       {true, false, true, false}},
  };
  for (const Case& c : cases) {
    const std::vector<TelemetrySend> sends = telemetry_sends(c.attempts, c.stored);
    ASSERT_EQ(sends.size(), c.attempts.size()) << c.what;
    for (size_t i = 0; i < sends.size(); ++i) {
      EXPECT_EQ(sends[i].at, c.attempts[i]) << c.what;
      EXPECT_EQ(sends[i].delivered, c.delivered[i]) << c.what << ", send " << i;
    }
    // As a run judges them: beginnings and stores given a second at a time, each second
    // settling what it can. No send is judged before its window closed, and none differently.
    SendMatcher m;
    std::vector<TelemetrySend> settled;
    size_t a = 0, s = 0;
    for (TimeUs until = kS; until <= 600 * kS; until += kS) {
      for (; a < c.attempts.size() && c.attempts[a] < until; ++a) m.attempt(c.attempts[a]);
      for (; s < c.stored.size() && c.stored[s] < until; ++s) m.stored(c.stored[s]);
      const size_t before = settled.size();
      m.settle(until, settled);
      for (size_t i = before; i < settled.size(); ++i) {
        const bool next_known = i + 1 < a;
        EXPECT_TRUE(next_known || settled[i].at + kSendWindowUs <= until)
            << c.what << ": send " << i << " judged at " << until / kS << " s";
      }
    }
    ASSERT_EQ(settled.size(), c.attempts.size()) << c.what;
    for (size_t i = 0; i < settled.size(); ++i) {
      EXPECT_EQ(settled[i].at, c.attempts[i]) << c.what;
      EXPECT_EQ(settled[i].delivered, c.delivered[i]) << c.what << ", send " << i << " settled";
    }
  }
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> split_csv(const std::string& line) {
  std::vector<std::string> f(1);
  for (char c : line) {
    if (c == ',') {
      f.emplace_back();
    } else {
      f.back().push_back(c);
    }
  }
  return f;
}

Scenario scenario_from(const std::string& toml) {
  const std::filesystem::path p = std::filesystem::path(::testing::TempDir()) /
                                  ("report_files_test-" + std::to_string(getpid()) + ".toml");
  std::ofstream(p) << toml;
  return load_scenario(p.string());
}

// Ten minutes with sends at each even minute; the Telemetry server is down for four of them.
const char* const kOutage = R"(
name = "outage"
duration = "10m"
start = "2026-06-12T10:01:00Z"
[[fault]]
kind = "telemetry_outage"
at = "3m"
span = "4m"
)";

// A sample every half hour for three hours, with a visit at 95 min (the bottle swapped, then
// the device restarted) and another restart at 140 min: the totals count the whole run, where
// the firmware's count starts again at each restart and the bottle holds only what came after
// the swap, and each visit is listed.
TEST(ReportFiles, SummaryCountsTheWholeRunAndListsTheVisits) {
  const RunOutput out = run_reported(scenario_from(R"(
name = "visits"
duration = "3h"
start = "2026-06-12T10:00:00Z"
[water]
depth_cm = 20.0
[dash.stored]
1 = 100
[[bottle_swap]]
at = "95m"
[[restart]]
at = "95m"
[[restart]]
at = "140m"
)"));
  const nlohmann::json s = nlohmann::json::parse(out.summary_json);
  const nlohmann::json& a = s["analysis"];
  const uint32_t total = a["samples"].get<uint32_t>();
  const uint32_t firmware = s["firmware"]["samples"].get<uint32_t>();
  EXPECT_EQ(total, 5u);
  EXPECT_EQ(firmware, 1u) << "the firmware counts from its last restart only";
  ASSERT_EQ(a["bottle_swap_ml"].size(), 1u);
  const double taken = a["bottle_swap_ml"][0].get<double>();
  const double now = s["world"]["bottle_ml"].get<double>();
  EXPECT_GT(taken, 0.0);
  EXPECT_NEAR(taken + now, total * 100.0, total * 1.0) << "every sample's 100 mL is counted once";
  const std::string& t = out.summary_text;
  EXPECT_NE(t.find("samples      " + std::to_string(total) + " taken over the run (" +
                   std::to_string(firmware) + " since the last restart"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("mL taken away in 1 bottle: "), std::string::npos) << t;
  EXPECT_NE(t.find("  visits       1 bottle swap, 2 restarts\n"
                   "    [01:35:00.000] 2026-06-12T11:35:00.000Z bottle swapped, "),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("    [01:35:00.000] 2026-06-12T11:35:00.000Z restarted\n"
                   "    [02:20:00.000] 2026-06-12T12:20:00.000Z restarted\n"),
            std::string::npos)
      << t;
}

TEST(ReportFiles, TelemetryCsvHoldsEveryStoredPointAtItsTimes) {
  const Scenario sc = scenario_from(kOutage);
  const RunOutput out = run_reported(sc);
  const nlohmann::json summary = nlohmann::json::parse(out.summary_json);
  const std::vector<std::string> rows = lines_of(out.telemetry_csv);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], "time,wall_time,device,variable,value,channel");
  const size_t points = summary["peers"]["telemetry"]["points"].get<size_t>();
  ASSERT_GT(points, 0u);
  EXPECT_EQ(rows.size() - 1, points);
  for (size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string> f = split_csv(rows[i]);
    ASSERT_EQ(f.size(), 6u) << rows[i];
    // The wall time is the start plus the time since power-on.
    const auto wall = parse_date_time(f[1].substr(0, 19) + "Z");
    ASSERT_TRUE(wall.has_value()) << f[1];
    const int h = std::stoi(f[0].substr(0, 2)), m = std::stoi(f[0].substr(3, 2)),
              s = std::stoi(f[0].substr(6, 2));
    EXPECT_EQ(*wall - sc.device.wall_clock_start_s, h * 3600 + m * 60 + s) << rows[i];
    EXPECT_EQ(f[2], sc.device.device_id);
    EXPECT_TRUE(f[3] == "Level_cm" || f[3] == "Rssi" || f[3] == "SigS") << f[3];
    EXPECT_EQ(f[5], "tcp");
    // No point is stored while the server is down (3 to 7 minutes).
    EXPECT_FALSE(m >= 3 && m < 7) << rows[i];
  }
}

TEST(ReportFiles, ReportCountsEverySendAsDeliveredOrFailed) {
  const RunOutput out = run_reported(scenario_from(kOutage));
  size_t attempts = 0;
  for (const std::string& l : lines_of(out.console_log)) {
    attempts += l.find("] Attempting to reconnect") != std::string::npos;
  }
  const size_t at = out.report_html.find(" sends: ");
  ASSERT_NE(at, std::string::npos);
  size_t sends = 0, delivered = 0, failed = 0;
  const size_t from = out.report_html.rfind('>', at) + 1;
  ASSERT_EQ(std::sscanf(out.report_html.c_str() + from, "%zu sends: %zu delivered, %zu failed",
                        &sends, &delivered, &failed),
            3);
  EXPECT_EQ(sends, attempts);
  EXPECT_EQ(delivered + failed, sends);
  EXPECT_GE(failed, 2u);  // 10:04 and 10:06 fall in the outage
  EXPECT_GE(delivered, 2u);
  // Each stored request is one delivered send: three points per request.
  EXPECT_EQ(3 * delivered, lines_of(out.telemetry_csv).size() - 1);
  // Each failed send is marked in the chart, and in its still image.
  const nlohmann::json marks = marker_group(plot_data(out.report_html, "telemetry"), "failed send");
  ASSERT_FALSE(marks.is_null());
  EXPECT_EQ(marks["at"].size(), failed);
  EXPECT_EQ(count(out.report_html, "nothing stored"), 2 * failed);
}

TEST(ReportFiles, DashTrafficAndPageFromTheDefaultScenario) {
  const Scenario sc = load_scenario(SAMPLER_SCENARIO_DIR "/default.toml");
  const RunOutput a = run_reported(sc);
  const RunOutput b = run_reported(sc);
  EXPECT_EQ(a.report_html, b.report_html);
  EXPECT_EQ(a.dash_traffic_log, b.dash_traffic_log);
  EXPECT_EQ(a.telemetry_csv, b.telemetry_csv);

  // Every entry line: "[elapsed]  wall  entry", the wall time the start plus the elapsed time.
  size_t entries = 0, login = 0, operator_writes = 0;
  for (const std::string& l : lines_of(a.dash_traffic_log)) {
    if (l[0] == '#') continue;
    ++entries;
    ASSERT_EQ(l[0], '[') << l;
    const size_t close = l.find("]  ");
    ASSERT_NE(close, std::string::npos) << l;
    const auto wall = parse_date_time(l.substr(close + 3, 19) + "Z");
    ASSERT_TRUE(wall.has_value()) << l;
    const std::string elapsed = l.substr(1, close - 1);
    const int secs = std::stoi(elapsed.substr(0, 2)) * 3600 + std::stoi(elapsed.substr(3, 2)) * 60 +
                     std::stoi(elapsed.substr(6, 2));
    EXPECT_EQ(*wall - sc.device.wall_clock_start_s, secs) << l;
    login += l.find("dev>srv HW_LOGIN") != std::string::npos;
    operator_writes += l.find("operator V") != std::string::npos;
  }
  EXPECT_GT(entries, 10u);
  EXPECT_EQ(login, 1u);
  EXPECT_EQ(operator_writes, sc.operator_writes.size());

  const std::string& html = a.report_html;
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  // Each plot: a chart drawn from its data, and a still image for a reader without scripts.
  for (const char* plot : {"depth", "pump", "bottle", "telemetry"}) {
    EXPECT_NE(html.find(std::string("<div class=\"chart\" data-plot=\"") + plot + "\">"),
              std::string::npos)
        << plot;
    EXPECT_NE(html.find(std::string("<noscript><svg class=\"plot\" data-plot=\"") + plot + "\""),
              std::string::npos)
        << plot;
    const nlohmann::json data = plot_data(html, plot);
    ASSERT_TRUE(data.is_object()) << plot;
    EXPECT_EQ(data["name"], plot);
    EXPECT_EQ(data["range"][1], 90) << plot;  // the whole run: 1m30s
  }
  const nlohmann::json summary = nlohmann::json::parse(a.summary_json);
  const size_t n = summary["expectations"].size();
  EXPECT_NE(html.find(std::to_string(n) + " of " + std::to_string(n) + " met"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"ok\">ok</span>"), std::string::npos);
  // One cycle on the operator's request: one marker; Priming and Sampling shaded.
  const nlohmann::json cycles = marker_group(plot_data(html, "depth"), "sampling cycle starts");
  ASSERT_FALSE(cycles.is_null());
  ASSERT_EQ(cycles["notes"].size(), 1u);
  EXPECT_EQ(cycles["notes"][0].get<std::string>().rfind("cycle 1 starts 00:00:22", 0), 0u);
  std::set<std::string> states;
  const nlohmann::json pump = plot_data(html, "pump");
  for (const auto& band : pump["bands"]) states.insert(band["label"]);
  EXPECT_EQ(states,
            (std::set<std::string>{"Initialize", "Purging", "Reporting", "Priming", "Sampling"}));
  // Self-contained: the chart code and its library are inline; nothing is loaded from elsewhere.
  EXPECT_NE(html.find("<script id=\"uplot-js\">"), std::string::npos);
  EXPECT_NE(html.find("<script id=\"charts-js\">"), std::string::npos);
  EXPECT_NE(html.find("MIT License"), std::string::npos);  // uPlot's licence, shown with it
  EXPECT_EQ(html.find(" src="), std::string::npos);
  EXPECT_EQ(html.find("<link"), std::string::npos);
  EXPECT_EQ(html.find("url(http"), std::string::npos);
  EXPECT_EQ(html.find("@import"), std::string::npos);
}

}  // namespace
}  // namespace sim::report
