// The energy of whole runs: the battery drains what the loads drew, the firmware reads the
// modelled voltage, and a battery that sags below its cut-off browns the device out until it is
// back above its restart level.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sim/run/simulation.h"
#include "sim/scenario/scenario.h"
#include "sim/session/session.h"

namespace sim::run {

using sim::session::run_reported;
namespace {

using Json = nlohmann::json;

struct EnergyRun {
  RunOutput out;
  std::vector<Json> events;
  Json summary;
  std::vector<Json> of_type(const std::string& type) const {
    std::vector<Json> found;
    for (const Json& e : events) {
      if (e["type"] == type) found.push_back(e);
    }
    return found;
  }
};

EnergyRun run(const std::string& toml) {
  EnergyRun r;
  r.out = run_reported(scenario::parse_scenario(toml, "energy.toml"));
  std::istringstream lines(r.out.events_jsonl);
  for (std::string line; std::getline(lines, line);) r.events.push_back(Json::parse(line));
  r.summary = Json::parse(r.out.summary_json);
  return r;
}

TEST(EnergyRuns, TheBatteryDrainsWhatTheLoadsDrewAndTheFirmwareReadsItsVoltage) {
  const EnergyRun r = run(R"(
duration = "20m"
[water]
depth_cm = 25.0
[dash.stored]
1 = 100
[[operator]]
at = "1m"
pin = 9
value = 1
[battery]
capacity_ah = 2.0
initial_soc_percent = 50
[loads]
controller_ma = 30
sensors_ma = 6
)");
  ASSERT_EQ(r.out.exit_code, 0) << r.out.summary_text;
  const Json& e = r.summary["energy"];
  const Json& b = e["battery"];
  // What left the battery is what the loads drew, to the summary's rounding (its state of
  // charge to 0.001 %, 0.02 mAh of 2 Ah).
  EXPECT_NEAR(e["total"]["mah"].get<double>(), b["charge_used_mah"].get<double>(), 0.0015);
  const double soc_drop_mah =
      (b["start_soc_percent"].get<double>() - b["end_soc_percent"].get<double>()) / 100.0 * 2000.0;
  EXPECT_NEAR(e["total"]["mah"].get<double>(), soc_drop_mah, 0.011);
  double sum = 0;
  for (const auto& [name, c] : e["consumers"].items()) sum += c["mah"].get<double>();
  EXPECT_NEAR(sum, e["total"]["mah"].get<double>(), 0.005);
  EXPECT_DOUBLE_EQ(e["consumers"]["controller"]["mah"].get<double>(), 10.0);  // 30 mA, 20 min
  EXPECT_DOUBLE_EQ(e["consumers"]["sensors"]["mah"].get<double>(), 2.0);
  EXPECT_GT(e["consumers"]["pump"]["mah"].get<double>(), 0);  // the start-up purge and a sample
  // The Dash link's heartbeat keeps the modem connected nearly the whole time.
  EXPECT_GT(e["consumers"]["modem"]["mah"].get<double>(), 0.9 * 56.0 / 3);
  EXPECT_EQ(e["brown_outs"], 0);
  // The firmware reads its battery while it samples: 12.0 V at half charge less the sag of
  // the pump's draw, not the profile's 12.6 V.
  const double read = r.summary["firmware"]["battery_v"].get<double>();
  EXPECT_LT(read, 12.0);
  EXPECT_GT(read, 11.9);
  EXPECT_GE(read + 0.01, e["lowest_volts"].get<double>());
  EXPECT_LT(b["end_volts"].get<double>(), 12.0);
  EXPECT_GT(r.summary["data"]["services"]["Dash"]["bytes"].get<double>(), 0);
  EXPECT_GT(r.summary["data"]["services"]["Telemetry"]["bytes"].get<double>(), 0);
}

// 12.0 V at rest; the pump's 800 mA through 2 ohm sags it well below 11.5 V, and off it is
// back at 12.0 V. With the restart level below that the device comes back after each
// brown-out; above it, it stays off.
TEST(EnergyRuns, BrownsOutUnderLoadBelowTheCutOffAndRestartsAboveTheRestartLevel) {
  struct Case {
    double restart_volts;
    bool restarts;
  };
  for (const Case& c : {Case{11.9, true}, Case{12.1, false}}) {
    const EnergyRun r = run(R"(
duration = "2m"
[water]
depth_cm = 25.0
[battery]
capacity_ah = 2.0
initial_soc_percent = 50
internal_resistance_ohm = 2.0
cutoff_volts = 11.5
restart_volts = )" + std::to_string(c.restart_volts) +
                            R"(
[expect]
brown_outs = 1
end_soc_min_percent = 49.5
data_month_max_bytes = 1e12
)");
    SCOPED_TRACE(c.restart_volts);
    const std::vector<Json> outs = r.of_type("brown_out");
    std::vector<Json> restarts;
    for (const Json& x : r.of_type("restart")) {
      if (x["cause"] == "brown_out") restarts.push_back(x);
    }
    ASSERT_FALSE(outs.empty()) << r.out.summary_text;
    for (const Json& x : outs) EXPECT_LT(x["volts"].get<double>(), 11.5);
    for (const Json& x : restarts) EXPECT_GE(x["volts"].get<double>(), c.restart_volts);
    const Json& e = r.summary["energy"];
    EXPECT_EQ(e["brown_outs"].get<size_t>(), outs.size());
    EXPECT_EQ(e["restarts_after_brown_out"].get<size_t>(), restarts.size());
    if (c.restarts) {
      ASSERT_GE(restarts.size(), 1u);
      EXPECT_GE(outs.size(), restarts.size());
      // A real restart: the firmware runs setup again and purges again, so it browns out again.
      EXPECT_GE(outs.size(), 2u);
      EXPECT_GT(restarts[0]["t_us"].get<uint64_t>(), outs[0]["t_us"].get<uint64_t>());
      // Browned out more than once: that check, and only it, fails.
      EXPECT_EQ(r.out.exit_code, 1);
      for (const Json& x : r.summary["expectations"]) {
        EXPECT_EQ(x["ok"], x["what"] != "brown-outs 1") << x.dump();
      }
    } else {
      EXPECT_EQ(r.out.exit_code, 0) << r.out.summary_text;  // every check met
      EXPECT_EQ(outs.size(), 1u);
      EXPECT_TRUE(restarts.empty());
      // Off from the brown-out to the end.
      EXPECT_NEAR(e["off_s"].get<double>(),
                  120.0 - static_cast<double>(outs[0]["t_us"].get<uint64_t>()) / 1e6, 1e-3);
      // Nothing of the firmware ran after it.
      EXPECT_EQ(r.summary["firmware"]["loop_passes"], outs[0]["loop_passes"]);
    }
  }
}

// An outage of both servers: every retry is a lookup and a refused connect on the air, and the
// modem stays connected through them.
TEST(EnergyRuns, AServerOutageShowsAsRetriesOnTheAir) {
  const char* base = R"(
duration = "40m"
[water]
depth_cm = 25.0
[battery]
capacity_ah = 2.0
)";
  const EnergyRun quiet = run(base);
  const EnergyRun outage = run(std::string(base) + R"(
[[fault]]
kind = "dash_outage"
at = "5m"
span = "30m"
[[fault]]
kind = "telemetry_outage"
at = "5m"
span = "30m"
)");
  const Json& q = quiet.summary["data"]["services"];
  const Json& o = outage.summary["data"]["services"];
  EXPECT_EQ(q["Dash"]["refused"], 0);
  EXPECT_EQ(q["Telemetry"]["refused"], 0);
  EXPECT_GT(o["Dash"]["refused"].get<int>(), 30);  // retried every few seconds
  EXPECT_GT(o["Telemetry"]["refused"].get<int>(), 0);
  EXPECT_GT(o["name lookups"]["datagrams"].get<int>(),
            2 * q["name lookups"]["datagrams"].get<int>());
  EXPECT_GT(outage.summary["data"]["total"]["bytes"].get<double>(),
            quiet.summary["data"]["total"]["bytes"].get<double>());
  // Connected as much either way: the retries come faster than the tail runs out.
  EXPECT_NEAR(outage.summary["energy"]["consumers"]["modem"]["mah"].get<double>(),
              quiet.summary["energy"]["consumers"]["modem"]["mah"].get<double>(), 1.0);
}

}  // namespace
}  // namespace sim::run

namespace sim::run {
namespace {

// A plot's chart data as report.html carries it; null when the page has no such plot.
Json plot_of(const std::string& page, const std::string& name) {
  const std::string open = "<script type=\"application/json\" id=\"data-" + name + "\">";
  const size_t at = page.find(open);
  if (at == std::string::npos) return nullptr;
  const size_t from = at + open.size();
  return Json::parse(page.substr(from, page.find("</script>", from) - from));
}

// The page's battery, charge, energy and data plots hold what the summary counted: the bars
// add up to each consumer's and each service's totals, day by day, and every brown-out is marked.
TEST(EnergyRuns, TheReportDrawsTheBatteryAndEachDaysEnergyAndData) {
  const EnergyRun r = run(R"(
duration = "60h"
[water]
depth_cm = 25.0
[battery]
capacity_ah = 0.6
initial_soc_percent = 30
[solar]
panel_w = 4
)");
  const std::string& page = r.out.report_html;
  const Json battery = plot_of(page, "battery");
  ASSERT_FALSE(battery.is_null());
  const Json& volts = battery["series"][0];
  EXPECT_EQ(volts["label"], "terminal voltage");
  ASSERT_GT(volts["y"].size(), 100u);
  const Json& e = r.summary["energy"];
  double lowest = 100;
  for (const Json& v : volts["y"]) lowest = std::min(lowest, v.get<double>());
  // The lowest while powered; browned out the battery may stand lower still.
  EXPECT_LE(lowest, e["lowest_volts"].get<double>() + 1e-9);
  // Down each night, up each morning: each brown-out a mark on the battery and on its charge,
  // at the summary's times.
  const std::vector<Json> outs = r.of_type("brown_out");
  ASSERT_EQ(outs.size(), 2u) << r.out.summary_text;
  ASSERT_EQ(e["brown_outs_at_us"].size(), outs.size());
  for (const char* name : {"battery", "charge"}) {
    const Json plot = plot_of(page, name);
    ASSERT_FALSE(plot.is_null()) << name;
    ASSERT_EQ(plot["markers"].size(), 1u) << name;
    const Json& at = plot["markers"][0]["at"];
    ASSERT_EQ(at.size(), outs.size()) << name;
    for (size_t i = 0; i < outs.size(); ++i) {
      EXPECT_DOUBLE_EQ(at[i].get<double>(), outs[i]["t_us"].get<double>() / 1e6);
      EXPECT_EQ(e["brown_outs_at_us"][i], outs[i]["t_us"]);
    }
  }
  // The restarts after them, listed as the brown-outs are.
  std::vector<Json> restarts;
  for (const Json& x : r.of_type("restart")) {
    if (x["cause"] == "brown_out") restarts.push_back(x["t_us"]);
  }
  ASSERT_EQ(restarts.size(), 2u);
  EXPECT_EQ(e["restarts_at_us"], Json(restarts));
  const Json charge = plot_of(page, "charge");
  EXPECT_NEAR(charge["series"][0]["y"].back().get<double>(),
              e["battery"]["end_soc_percent"].get<double>(), 1e-3);

  // A bar a day, the last half a day at its rate: the bars, back to their days' lengths, are
  // the run's totals.
  struct Stack {
    const char* plot;
    std::vector<std::pair<std::string, double>> totals;  // label, as the summary has it
    double scale;
  };
  Stack energy{"energy", {}, 1.0};
  for (const auto& [name, c] : e["consumers"].items()) {
    if (c["mah"].get<double>() > 0) energy.totals.emplace_back(name, c["mah"].get<double>());
  }
  Stack data{"data", {}, 1000.0};
  for (const auto& [name, s] : r.summary["data"]["services"].items()) {
    if (s["bytes"].get<double>() > 0)
      data.totals.emplace_back(name + " (kB)", s["bytes"].get<double>());
  }
  ASSERT_GE(energy.totals.size(), 4u);
  ASSERT_GE(data.totals.size(), 3u);
  for (const Stack& st : {energy, data}) {
    const Json plot = plot_of(page, st.plot);
    ASSERT_FALSE(plot.is_null()) << st.plot;
    ASSERT_EQ(plot["boxes"].size(), st.totals.size()) << st.plot;
    std::map<std::string, double> drawn;
    size_t most_bars = 0;
    for (const Json& kind : plot["boxes"]) {
      most_bars = std::max(most_bars, kind["boxes"].size());
      for (const Json& b : kind["boxes"]) {
        const double days = (b[1].get<double>() - b[0].get<double>()) / 0.88 / 86400.0;
        drawn[kind["label"]] += (b[3].get<double>() - b[2].get<double>()) * days * st.scale;
      }
    }
    EXPECT_EQ(most_bars, 3u) << st.plot;  // two days and a half
    for (const auto& [label, total] : st.totals) {
      EXPECT_NEAR(drawn[label], total, 1e-3 * total + 0.01) << st.plot << ": " << label;
    }
  }
}

}  // namespace
}  // namespace sim::run
