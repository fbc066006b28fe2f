// The panel's output over a day: the sun's elevation, the clear-sky share, cloudy days from the
// seed, and the charge it gives a battery up to the full cut-off.
#include "sim/energy/solar.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sim/energy/energy_model.h"

namespace sim::energy {
namespace {

constexpr double kJune21Noon = 1782043200;  // 2026-06-21T12:00:00Z
constexpr double kDec21Noon = 1797854400;   // 2026-12-21T12:00:00Z
constexpr double kDeg = 3.14159265358979323846 / 180.0;

TEST(Solar, SunStandsWhereTheSeasonAndLatitudePutIt) {
  // Noon on the meridian 0: 90 - latitude + declination (about +-23.44 degrees at solstice).
  EXPECT_NEAR(sun_elevation_sine(kJune21Noon, 45, 0), std::sin((45 + 23.44) * kDeg), 0.01);
  EXPECT_NEAR(sun_elevation_sine(kDec21Noon, 45, 0), std::sin((45 - 23.44) * kDeg), 0.01);
  EXPECT_LT(sun_elevation_sine(kJune21Noon + 12 * 3600, 45, 0), 0);  // midnight
  // Solar noon moves with longitude: 90 degrees east is six hours earlier.
  EXPECT_NEAR(sun_elevation_sine(kJune21Noon - 6 * 3600, 45, 90),
              sun_elevation_sine(kJune21Noon, 45, 0), 0.01);
}

TEST(Solar, CloudyDaysAreDrawnFromTheSeedInTheirShare) {
  SolarSettings s;
  s.panel_w = 10;
  s.cloudy_day_percent = 30;
  int cloudy = 0;
  for (int day = 0; day < 1000; ++day) cloudy += cloudy_day(kJune21Noon + day * 86400.0, s, 7);
  EXPECT_NEAR(cloudy, 300, 50);
  // The same day and seed, the same sky; the whole day alike.
  EXPECT_EQ(cloudy_day(kJune21Noon, s, 7), cloudy_day(kJune21Noon - 3 * 3600, s, 7));
  const double clear = s.panel_w * s.clear_sky_fraction * sun_elevation_sine(kJune21Noon, 45, 0);
  const double w = panel_watts(kJune21Noon, s, 7);
  EXPECT_NEAR(w, cloudy_day(kJune21Noon, s, 7) ? clear * s.cloudy_fraction : clear, 1e-9);
  EXPECT_EQ(panel_watts(kJune21Noon + 12 * 3600, s, 7), 0.0);
}

TEST(Solar, ChargesTheBatteryAtItsEfficiencyUntilTheFullCutOff) {
  EnergySettings s;
  s.battery.modelled = true;
  s.battery.initial_soc_percent = 50;
  s.solar.panel_w = 20;
  s.solar.cloudy_day_percent = 0;
  s.solar.full_soc_percent = 60;
  s.loads.controller_ma = s.loads.sensors_ma = 0;
  s.modem.idle_ma = 0;
  const TimeUs kS = 1000000;
  EnergyModel m(s, 1, static_cast<int64_t>(kJune21Noon), 0);
  const double ocv = m.battery()->open_circuit_volts();
  m.slice(0, kS, true, Usage{}, 0);
  const double watts = panel_watts(kJune21Noon + 0.5, s.solar, 1) * 0.8;
  EXPECT_NEAR(m.totals().solar_mas, watts * 1000.0 / ocv, 1e-9);
  EXPECT_GT(m.volts(), ocv);  // charging lifts the terminal voltage
  for (TimeUs t = kS; t < 4 * 3600 * kS; t += 60 * kS) m.slice(t, t + 60 * kS, true, Usage{}, 0);
  EXPECT_GE(m.battery()->soc(), 0.6);
  EXPECT_LT(m.battery()->soc(), 0.61);  // stopped at the cut-off, within one slice
}

}  // namespace
}  // namespace sim::energy
