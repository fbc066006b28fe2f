// The chemistries' open-circuit curves, the sag under load and the state of charge's bounds.
#include "sim/energy/battery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim::energy {
namespace {

// Sets only the chemistry and the starting charge; resistance, capacity and voltage levels stay at
// their defaults until a test changes them.
BatterySettings with(Chemistry c, double soc_percent) {
  BatterySettings b;
  b.modelled = true;
  b.chemistry = c;
  b.initial_soc_percent = soc_percent;
  return b;
}

TEST(Battery, OpenCircuitVoltageFollowsTheChemistrysCurve) {
  struct Case {
    Chemistry chem;
    double soc_percent;
    double volts;
  };
  // The 75 % entry is halfway between 12.00 V at 50 % and 12.70 V at 100 %, which gives 12.35 V.
  for (const Case& c : std::vector<Case>{{Chemistry::kLeadAcid, 100, 12.70},
                                         {Chemistry::kLeadAcid, 50, 12.00},
                                         {Chemistry::kLeadAcid, 10, 11.80},
                                         {Chemistry::kLeadAcid, 75, 12.35},  // between points
                                         {Chemistry::kLeadAcid, 0, 10.50},
                                         {Chemistry::kLiFePO4, 100, 13.60},
                                         {Chemistry::kLiFePO4, 50, 13.16},
                                         {Chemistry::kLiFePO4, 15, 12.90}}) {
    const Battery b(with(c.chem, c.soc_percent));
    EXPECT_NEAR(b.open_circuit_volts(), c.volts, 1e-9)
        << chemistry_name(c.chem) << " at " << c.soc_percent << " %";
    // The curve is also read backwards: 12.35 V gives 0.75. The settings count in percent and the
    // battery in fractions, hence the division by 100.
    EXPECT_NEAR(b.soc_at(c.volts), c.soc_percent / 100.0, 1e-9);
  }
}

TEST(Battery, SagsUnderLoadByItsInternalResistanceAndRisesWhileCharging) {
  BatterySettings s = with(Chemistry::kLeadAcid, 50);
  s.internal_resistance_ohm = 0.2;
  const Battery b(s);
  // Current is in amperes, positive when drawn: 1.5 A through 0.2 ohm drops 0.3 V. A negative
  // current charges, so 0.5 A lifts the terminals by 0.1 V.
  EXPECT_NEAR(b.terminal_volts(1.5), 12.0 - 0.3, 1e-12);
  EXPECT_NEAR(b.terminal_volts(-0.5), 12.0 + 0.1, 1e-12);
}

// The calls build on each other's charge, so their order matters. The exchange takes the charge
// drawn, then the charge put in, and returns what could not be drawn and what could not be stored.
TEST(Battery, ChargeStaysWithinEmptyAndFullAndSaysWhatDidNotFit) {
  BatterySettings s = with(Chemistry::kLeadAcid, 50);
  s.capacity_ah = 1.0;  // 3600000 mA·s
  Battery b(s);
  EXPECT_EQ(b.exchange(900000, 0), (std::pair<double, double>{0, 0}));
  EXPECT_NEAR(b.soc(), 0.25, 1e-12);
  // Half of 3600000 less the 900000 drawn first leaves 900000, so 100000 of this draw goes unmet
  // and the charge stops at exactly zero.
  EXPECT_EQ(b.exchange(1000000, 0).first, 100000);  // 900000 were left
  EXPECT_EQ(b.soc(), 0.0);
  // From empty only 3600000 fits, so 400000 comes back as not stored.
  EXPECT_EQ(b.exchange(0, 4000000).second, 400000);
  EXPECT_EQ(b.soc(), 1.0);
}

TEST(Battery, RefusesSettingsThatMakeNoBattery) {
  struct Case {
    const char* name;
    void (*change)(BatterySettings&);
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no capacity", [](BatterySettings& b) { b.capacity_ah = 0; }, "capacity"},
      {"restart below cut-off",
       [](BatterySettings& b) {
         b.cutoff_volts = 12.0;
         b.restart_volts = 11.5;
       },
       "restart level"},
      {"curve falls",
       [](BatterySettings& b) {
         b.ocv = {{0, 12.0}, {50, 11.0}, {100, 12.7}};
       },
       "rise"},
      {"curve short of full",
       [](BatterySettings& b) {
         b.ocv = {{0, 11.0}, {90, 12.7}};
       },
       "0 to 100"},
  };
  for (const Case& c : cases) {
    // Each case starts from fresh settings and makes one change, so a refusal can only come from
    // that change.
    BatterySettings b = with(Chemistry::kLeadAcid, 100);
    c.change(b);
    try {
      validate(b);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::invalid_argument& e) {
      // Matching a piece of the message shows that the intended check refused the settings, not
      // another one.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << e.what();
    }
  }
}

}  // namespace
}  // namespace sim::energy
