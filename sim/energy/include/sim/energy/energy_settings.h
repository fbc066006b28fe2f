// What the simulated device draws and what powers it: the battery, the loads, the modem's
// states, the solar panel. Every figure is a scenario setting; the defaults and their sources
// are in docs/scenarios.md ([battery], [loads], [modem], [solar]).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sim/air_meter.h"

namespace sim::energy {

enum class Chemistry : uint8_t { kLeadAcid, kLiFePO4 };
const char* chemistry_name(Chemistry c);

// A modelled battery; without one (`modelled` false) the supply is the scenario's voltage
// profile and nothing drains it.
struct BatterySettings {
  bool modelled = false;
  Chemistry chemistry = Chemistry::kLeadAcid;
  double capacity_ah = 7.0;
  double initial_soc_percent = 100.0;
  double internal_resistance_ohm = 0.05;
  // Unset: the chemistry's (battery.cpp).
  std::optional<double> cutoff_volts;   // under load below this the device browns out
  std::optional<double> restart_volts;  // browned out, it starts again above this
  // Open-circuit volts by state of charge in percent, rising; empty: the chemistry's curve.
  std::vector<std::pair<double, double>> ocv;
};

// Currents drawn from the battery, in mA.
struct LoadSettings {
  double controller_ma = 15.0;  // controller and board while the firmware runs (never sleeps)
  double sensors_ma = 8.0;      // level and presence sensors, powered while running
  double holding_ma = 500.0;    // stepper driver's holding current while its enable is active
  double pump_ma = 300.0;       // on top of the holding current while the pump steps
  double off_ma = 0.5;          // browned out: what the power path still draws
};

// The modem's current by state, in mA from the battery; the air counting and the modem's
// timing (inactivity tail, uplink rate) are in `air`.
struct ModemSettings {
  double idle_ma = 2.0;        // registered, no connection
  double connected_ma = 56.0;  // connected: from a packet to the end of the inactivity tail
  double transmit_ma = 130.0;  // while sending the uplink's bytes
  AirConfig air;
};

// An optional panel charging the battery.
struct SolarSettings {
  double panel_w = 0.0;  // 0: no panel
  double latitude_deg = 45.0;
  double longitude_deg = 0.0;        // sets solar noon against UTC
  double clear_sky_fraction = 0.75;  // of the panel's rating at the sun's zenith on a clear day
  double cloudy_day_percent = 30.0;  // share of days drawn cloudy from the seed
  double cloudy_fraction = 0.2;      // what a cloudy day lets through
  double charge_efficiency = 0.8;    // charge stored per charge delivered
  double full_soc_percent = 100.0;   // charging stops at this state of charge
};

struct EnergySettings {
  BatterySettings battery;
  LoadSettings loads;
  ModemSettings modem;
  SolarSettings solar;
};

}  // namespace sim::energy
