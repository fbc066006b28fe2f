// What the run's plots and its analysis need beyond the event log, sampled once per slice of
// virtual time: the water's depth, the firmware's depth reading and threshold, and the bottle.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/clock.h"
#include "sim/world/pollutograph.h"

namespace sim::record {

struct TraceSample {
  TimeUs t_us = 0;            // since power-on
  double water_depth_cm = 0;  // the world's
  double reading_cm = NAN;    // the firmware's last measured depth; NaN while it has none
  double threshold_cm = 0;    // the firmware's
  double bottle_ml = 0;       // the world's real bottle content
  double spilled_ml = 0;      // spilled so far
  // The flow in L/s by the site's rating from the water's depth; NaN without a rating.
  double flow_ls = NAN;
  uint64_t storm_key = 0;  // nonzero inside a storm by construction, one key per storm
  int dash_online = -1;    // the device logged in to Dash: 1, 0; -1 no Dash server
  // The battery's terminal voltage as the firmware's input sees it; a modelled battery's state
  // of charge in percent, NaN where the battery is a voltage profile.
  double battery_volts = 0;
  double charge_percent = NAN;
  // The concentration of each constituent the water carries, in the scenario's order; only
  // those of its [quality] are set.
  std::array<double, world::kMaxConstituents> conc{};
};

// Running totals since power-on by name: mAh by consumer, bytes by service. The run hands one
// at each day since power-on and at its end, a few numbers a day.
struct EnergyTally {
  std::vector<std::pair<std::string, double>> mah, bytes;
};

}  // namespace sim::record
