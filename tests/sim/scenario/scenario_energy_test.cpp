// The energy tables: a modelled battery in place of the voltage profile, the loads, the modem
// and its air counting, the panel; and what a battery setting may not be.
#include <gtest/gtest.h>

#include <string>

#include "sim/scenario/scenario.h"

namespace sim::scenario {
namespace {

// Parses scenario text held in memory and checks what reaches `sc.energy`, the settings for
// battery, loads, modem and panel. One test gives a full set of values and reads them back, one
// separates a fixed supply from a modelled battery, and one runs a table of refused texts. This
// helper turns a `ScenarioError` into its message for that table and returns "(accepted)" when
// nothing is thrown, which contains none of the expected words.
std::string error_of(const std::string& text) {
  try {
    parse_scenario(text, "field.toml");
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "(accepted)";
}

// The values differ within each table, so two keys of one table stored in each other's field would
// be noticed. Whole numbers such as 80 stand for fields compared as numbers with fractions too, so
// both spellings must be accepted.
TEST(ScenarioEnergy, ReadsEveryKey) {
  const Scenario sc = parse_scenario(R"(
[battery]
chemistry = "lifepo4"
capacity_ah = 12.5
initial_soc_percent = 80
internal_resistance_ohm = 0.02
cutoff_volts = 11.8
restart_volts = 13.0
ocv = [{ soc_percent = 0, volts = 10.0 }, { soc_percent = 100, volts = 13.5 }]
[loads]
controller_ma = 20
sensors_ma = 4
holding_ma = 350
pump_ma = 250
off_ma = 0.2
[modem]
idle_ma = 3
connected_ma = 70
transmit_ma = 200
tail = "20s"
uplink_bits_per_s = 50000
tcp_ip_header_bytes = 52
udp_ip_header_bytes = 48
segment_bytes = 1380
segments_per_ack = 2
billed_minimum_bytes = 1024
[solar]
panel_w = 10
latitude_deg = -33.9
longitude_deg = 151.2
clear_sky_fraction = 0.7
cloudy_day_percent = 40
cloudy_fraction = 0.25
charge_efficiency = 0.85
full_soc_percent = 95
)",
                                     "field.toml");
  const energy::EnergySettings& e = sc.energy;
  // No key of the text says "modelled"; the flag follows from what `[battery]` contains.
  EXPECT_TRUE(e.battery.modelled);
  EXPECT_EQ(e.battery.chemistry, energy::Chemistry::kLiFePO4);
  EXPECT_EQ(e.battery.capacity_ah, 12.5);
  EXPECT_EQ(e.battery.initial_soc_percent, 80);
  EXPECT_EQ(e.battery.internal_resistance_ohm, 0.02);
  EXPECT_EQ(e.battery.cutoff_volts, 11.8);
  EXPECT_EQ(e.battery.restart_volts, 13.0);
  // The pairs are state of charge in percent, then volts, in the order of the list in the text.
  EXPECT_EQ(e.battery.ocv, (std::vector<std::pair<double, double>>{{0, 10.0}, {100, 13.5}}));
  EXPECT_EQ(e.loads.controller_ma, 20);
  EXPECT_EQ(e.loads.sensors_ma, 4);
  EXPECT_EQ(e.loads.holding_ma, 350);
  EXPECT_EQ(e.loads.pump_ma, 250);
  EXPECT_EQ(e.loads.off_ma, 0.2);
  EXPECT_EQ(e.modem.idle_ma, 3);
  EXPECT_EQ(e.modem.connected_ma, 70);
  EXPECT_EQ(e.modem.transmit_ma, 200);
  // A duration in the text becomes microseconds: "20s" is 20 x 1000000.
  EXPECT_EQ(e.modem.air.modem_tail_us, 20000000u);
  EXPECT_EQ(e.modem.air.uplink_bits_per_s, 50000u);
  EXPECT_EQ(e.modem.air.tcp_ip_header_bytes, 52u);
  EXPECT_EQ(e.modem.air.udp_ip_header_bytes, 48u);
  EXPECT_EQ(e.modem.air.segment_bytes, 1380u);
  EXPECT_EQ(e.modem.air.segments_per_ack, 2u);
  EXPECT_EQ(e.modem.air.billed_minimum_bytes, 1024u);
  EXPECT_EQ(e.solar.panel_w, 10);
  EXPECT_EQ(e.solar.latitude_deg, -33.9);
  EXPECT_EQ(e.solar.longitude_deg, 151.2);
  EXPECT_EQ(e.solar.clear_sky_fraction, 0.7);
  EXPECT_EQ(e.solar.cloudy_day_percent, 40);
  EXPECT_EQ(e.solar.cloudy_fraction, 0.25);
  EXPECT_EQ(e.solar.charge_efficiency, 0.85);
  EXPECT_EQ(e.solar.full_soc_percent, 95);
}

// `volts` alone leaves the battery unmodelled and fills the world's voltage profile, here 12.2 at
// time 0. `capacity_ah` alone is enough to switch to the model, with no chemistry given.
TEST(ScenarioEnergy, TheVoltageProfileStaysAFixedSupply) {
  const Scenario sc = parse_scenario("[battery]\nvolts = 12.2\n", "field.toml");
  EXPECT_FALSE(sc.energy.battery.modelled);
  EXPECT_EQ(sc.world.battery_volts.at(0), 12.2);
  EXPECT_TRUE(parse_scenario("[battery]\ncapacity_ah = 7\n", "f.toml").energy.battery.modelled);
}

// Giving both `capacity_ah` and `volts` is refused at `volts`, since the model works out its own
// voltage. The cut-off must lie strictly below the restart level: 11 and 11 are refused. That rule
// also covers a level left to its default, so a lone cut-off of 12.5 fails and the message names
// `cutoff_volts`, the key that was written. An expectation on the state of charge at the end
// likewise needs a modelled battery to measure.
TEST(ScenarioEnergy, RefusesBadSettingsNamingTheKey) {
  struct Case {
    const char* text;
    const char* words;
  } cases[] = {
      {"[battery]\ncapacity_ah = 7\nvolts = 12.6\n",
       "field.toml:3:9: battery.volts: a modelled battery (capacity_ah) gives its own voltage"},
      {"[battery]\nchemistry = \"nickel\"\n", "battery.chemistry: expected \"lead_acid\""},
      {"[battery]\ncapacity_ah = 0\n", "battery.capacity_ah: must be above 0 Ah"},
      {"[battery]\ncapacity_ah = 7\ncutoff_volts = 12.5\n",
       "battery.cutoff_volts: the restart level must lie above the cut-off"},
      {"[battery]\ncutoff_volts = 11\nrestart_volts = 11\n",
       "battery.restart_volts: the restart level must lie above the cut-off"},
      {"[battery]\nocv = [{ soc_percent = 0, volts = 12 }, { soc_percent = 100, volts = 11 }]\n",
       "battery.ocv: the open-circuit curve must rise"},
      {"[battery]\nocv = [{ soc_percent = 0 }]\n", "battery.ocv[0].volts: missing"},
      {"[loads]\npump_ma = -1\n", "loads.pump_ma: must be 0..100000 mA"},
      {"[loads]\nmotor_ma = 1\n", "loads.motor_ma: unknown key"},
      {"[modem]\ntail = \"2d\"\n", "modem.tail: must be at most 1d"},
      {"[modem]\nsegment_bytes = 0\n", "modem.segment_bytes: must be 1..65535 bytes"},
      {"[solar]\nlatitude_deg = 91\n", "solar.latitude_deg: must be -90..90 degrees"},
      {"[solar]\ncharge_efficiency = 1.5\n", "solar.charge_efficiency: must be a share 0..1"},
      {"[expect]\nend_soc_min_percent = 50\n",
       "expect.end_soc_min_percent: needs a modelled battery"},
      {"[[expect.at]]\nat = \"1h\"\nbrown_outs = 0\n", "expect.at[0].brown_outs: unknown key"},
  };
  for (const Case& c : cases) {
    // Looks for the words anywhere in the message, so most cases name only the key and the reason;
    // the first also fixes file, line and column. The text is parsed a second time to print the
    // message.
    EXPECT_NE(error_of(c.text).find(c.words), std::string::npos)
        << c.text << " gave: " << error_of(c.text);
  }
}

}  // namespace
}  // namespace sim::scenario
