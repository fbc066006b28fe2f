// The shipped scenario that replays a gauge's export: it runs to its expectations, gives the
// same bytes on a rerun, and its report plots the flow by the site's rating beside the depth.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sim/cli/cli.h"
#include "sim/run/simulation.h"
#include "sim/scenario/scenario.h"
#include "sim/session/session.h"
#include "sim/world/rating.h"

namespace sim::run {

using sim::session::run_reported;
namespace {

// The chart data of plot `name` in a report page.
nlohmann::json plot_data(const std::string& html, const std::string& name) {
  const std::string open = "id=\"data-" + name + "\">";
  const size_t at = html.find(open);
  if (at == std::string::npos) return nullptr;
  const size_t from = at + open.size();
  return nlohmann::json::parse(html.substr(from, html.find("</script>", from) - from));
}

double highest(const nlohmann::json& series) {
  double top = -1e300;
  for (const auto& y : series["y"]) {
    if (y.is_number()) top = std::max(top, y.get<double>());
  }
  return top;
}

TEST(RecordedRun, ReplaysTheGaugeExportTheSameEachRunAndPlotsTheFlow) {
  const Scenario sc = load_scenario(SAMPLER_SCENARIO_DIR "/recorded_storm.toml");
  const RunOutput a = run_reported(sc);
  const RunOutput b = run_reported(sc);
  EXPECT_EQ(a.exit_code, 0) << a.summary_text;
  EXPECT_EQ(a.console_log, b.console_log);
  EXPECT_EQ(a.events_jsonl, b.events_jsonl);
  EXPECT_EQ(a.telemetry_csv, b.telemetry_csv);
  EXPECT_EQ(a.report_html, b.report_html);
  nlohmann::json ja = nlohmann::json::parse(a.summary_json);
  nlohmann::json jb = nlohmann::json::parse(b.summary_json);
  ja.erase("wall_clock");
  jb.erase("wall_clock");
  EXPECT_EQ(ja, jb);

  // The flow plot's crest is the rating's flow at the depth plot's crest (both series keep
  // each column's highest point).
  const nlohmann::json depth = plot_data(a.report_html, "depth");
  const nlohmann::json flow = plot_data(a.report_html, "flow");
  ASSERT_FALSE(flow.is_null());
  ASSERT_FALSE(depth.is_null());
  EXPECT_EQ(flow["yLabel"], "flow, L/s");
  const double crest_cm = highest(depth["series"][0]);
  EXPECT_NEAR(crest_cm, 42.7, 0.5);
  const double crest_l_s = world::flow_at_depth_m3s(*sc.world.rating, crest_cm) * 1000;
  EXPECT_NEAR(highest(flow["series"][0]), crest_l_s, crest_l_s * 1e-6);
  EXPECT_GT(crest_l_s, 100.0);
  EXPECT_NE(
      a.report_html.find("data-plots=\"depth flow battery energy data pump bottle telemetry\""),
      std::string::npos);
}

TEST(RecordedRun, ARunMovedOutOfTheRecordingIsRefused) {
  // The file runs 2026-06-12T09:00Z..2026-06-13T00:00Z; the scenario's 14 h from 09:00Z fit.
  for (const std::vector<std::string>& moved :
       {std::vector<std::string>{"--start", "2026-06-12T08:00:00Z"},
        std::vector<std::string>{"--duration", "16h"}}) {
    std::vector<std::string> args{"sampler-sim", "--scenario",
                                  SAMPLER_SCENARIO_DIR "/recorded_storm.toml", "--quiet"};
    args.insert(args.end(), moved.begin(), moved.end());
    std::vector<const char*> argv;
    for (const std::string& s : args) argv.push_back(s.c_str());
    std::ostringstream out, err;
    EXPECT_EQ(cli::sampler_sim_main(static_cast<int>(argv.size()), argv.data(), out, err, {}),
              cli::kExitUsage)
        << moved[0];
    EXPECT_NE(err.str().find("[water.recorded]: "), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("creek_gauge.csv: the recording runs from 2026-06-12T09:00:00.000Z "
                             "to 2026-06-13T00:00:00.000Z"),
              std::string::npos)
        << err.str();
  }
}

TEST(RecordedRun, ADepthWithoutARatingHasNoFlow) {
  const RunOutput out = run_reported(load_scenario(SAMPLER_SCENARIO_DIR "/default.toml"));
  EXPECT_TRUE(plot_data(out.report_html, "flow").is_null());
  EXPECT_NE(out.report_html.find("data-plots=\"depth battery energy data pump bottle telemetry\""),
            std::string::npos);
}

}  // namespace
}  // namespace sim::run
