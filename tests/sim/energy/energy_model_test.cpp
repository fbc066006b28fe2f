// The loads integrated slice by slice: what a known usage draws, the battery's balance against
// it, and the brown-out and restart at their set levels.
#include "sim/energy/energy_model.h"

#include <gtest/gtest.h>

#include <numeric>

namespace sim::energy {
namespace {

constexpr TimeUs kS = 1000000;

EnergySettings known_loads() {
  EnergySettings s;
  s.battery.modelled = true;
  s.battery.capacity_ah = 2.0;
  s.battery.internal_resistance_ohm = 0.1;
  s.loads = {10.0, 5.0, 400.0, 200.0, 1.0};  // controller, sensors, holding, pump, off
  s.modem.idle_ma = 2.0;
  s.modem.connected_ma = 50.0;
  s.modem.transmit_ma = 150.0;
  return s;
}

size_t at(Consumer c) {
  return static_cast<size_t>(c);
}

// An hour in one-second slices: the modem connected 600 s of it, transmitting 60 s of that,
// the driver enabled 120 s and the pump stepping 100 s.
TEST(EnergyModel, DrainsExactlyWhatTheLoadsDraw) {
  EnergyModel m(known_loads(), 1, 1781258400, 0);
  Usage u;
  for (TimeUs t = 0; t < 3600 * kS; t += kS) {
    if (t < 600 * kS) u.connected_us += kS;
    if (t < 60 * kS) u.transmitting_us += kS;
    if (t >= 1000 * kS && t < 1120 * kS) u.enabled_us += kS;
    if (t >= 1010 * kS && t < 1110 * kS) u.stepping_us += kS;
    m.slice(t, t + kS, true, u, 0);
  }
  const auto& q = m.totals().mas;
  EXPECT_DOUBLE_EQ(q[at(Consumer::kController)], 10.0 * 3600);
  EXPECT_DOUBLE_EQ(q[at(Consumer::kSensors)], 5.0 * 3600);
  EXPECT_DOUBLE_EQ(q[at(Consumer::kModem)], 2.0 * 3000 + 50.0 * 540 + 150.0 * 60);
  EXPECT_DOUBLE_EQ(q[at(Consumer::kHolding)], 400.0 * 120);
  EXPECT_DOUBLE_EQ(q[at(Consumer::kPump)], 200.0 * 100);
  EXPECT_EQ(q[at(Consumer::kOff)], 0.0);
  const double drawn = std::accumulate(q.begin(), q.end(), 0.0);
  const Battery& b = *m.battery();
  EXPECT_NEAR((1.0 - b.soc()) * b.capacity_mas(), drawn, 1e-6);
  EXPECT_EQ(m.totals().not_drawn_mas, 0.0);
}

TEST(EnergyModel, TerminalVoltageSagsByTheSlicesAverageCurrent) {
  EnergyModel m(known_loads(), 1, 1781258400, 0);
  Usage u;
  u.enabled_us = kS;  // 10 + 5 + 2 + 400 mA for the whole second
  m.slice(0, kS, true, u, 0);
  EXPECT_NEAR(m.volts(), m.battery()->open_circuit_volts() - 0.417 * 0.1, 1e-9);
  EXPECT_NEAR(m.totals().lowest_volts, m.volts(), 0);
}

// Under load below the cut-off: a brown-out; off, at or above the restart level: a restart.
TEST(EnergyModel, BrownsOutBelowTheCutOffAndRestartsAboveTheRestartLevel) {
  struct Case {
    const char* name;
    double cutoff, restart;
    bool brown_out_under_load, restart_when_off;
  };
  // At 50 %: 12.0 V at rest; 0.417 A through 1 ohm sags it to 11.583 V; off (1 mA) 11.999 V.
  for (const Case& c : {Case{"above both", 11.5, 11.9, false, true},
                        Case{"sags below the cut-off", 11.6, 11.9, true, true},
                        Case{"restart level out of reach", 11.6, 12.1, true, false}}) {
    EnergySettings s = known_loads();
    s.battery.initial_soc_percent = 50;
    s.battery.internal_resistance_ohm = 1.0;
    s.battery.cutoff_volts = c.cutoff;
    s.battery.restart_volts = c.restart;
    EnergyModel m(s, 1, 1781258400, 0);
    Usage u;
    u.enabled_us = kS;
    m.slice(0, kS, true, u, 0);
    EXPECT_EQ(m.brown_out_due(), c.brown_out_under_load) << c.name << " at " << m.volts();
    EXPECT_FALSE(m.restart_due()) << c.name;
    m.slice(kS, 2 * kS, false, u, 0);
    EXPECT_FALSE(m.brown_out_due()) << c.name;
    EXPECT_EQ(m.restart_due(), c.restart_when_off) << c.name << " at " << m.volts();
    EXPECT_DOUBLE_EQ(m.totals().mas[at(Consumer::kOff)], 1.0);
    EXPECT_EQ(m.totals().off_us, kS);
  }
}

// A modem tail that runs on past a brown-out is not drawn while off, nor later.
TEST(EnergyModel, DrawsNothingButTheOffCurrentWhileBrownedOut) {
  EnergyModel m(known_loads(), 1, 1781258400, 0);
  Usage u;
  u.connected_us = 5 * kS;
  m.slice(0, 5 * kS, false, u, 0);
  m.slice(5 * kS, 6 * kS, true, u, 0);
  const auto& q = m.totals().mas;
  EXPECT_DOUBLE_EQ(q[at(Consumer::kModem)], 2.0);  // idle for the powered second
  EXPECT_DOUBLE_EQ(q[at(Consumer::kOff)], 5.0);
}

TEST(EnergyModel, AFixedSupplyDrawsTheLoadsAtItsVoltage) {
  EnergySettings s = known_loads();
  s.battery.modelled = false;
  EnergyModel m(s, 1, 1781258400, 0);
  m.slice(0, 3600 * kS, true, Usage{}, 12.5);
  EXPECT_FALSE(m.modelled());
  EXPECT_DOUBLE_EQ(m.totals().mas[at(Consumer::kController)], 36000.0);
  EXPECT_DOUBLE_EQ(m.totals().mws[at(Consumer::kController)], 36000.0 * 12.5);
  EXPECT_FALSE(m.brown_out_due());
}

}  // namespace
}  // namespace sim::energy
