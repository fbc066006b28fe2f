// Battery chemistries' open-circuit curves and the state of charge.
#include "sim/energy/battery.h"

#include <algorithm>
#include <cmath>

namespace sim::energy {

const char* chemistry_name(Chemistry c) {
  // Any value other than kLiFePO4 falls to lead-acid, as in the default functions below.
  return c == Chemistry::kLiFePO4 ? "lifepo4" : "lead_acid";
}

namespace {

// 12 V lead-acid at rest: 12.7 V full, 12.0 V at half, 11.8 V near empty (10 %), then the
// knee to 10.5 V, the end of a rated discharge.
const std::vector<std::pair<double, double>> kLeadAcid = {
    {0, 10.50},  {5, 11.50},  {10, 11.80}, {20, 11.85}, {30, 11.90}, {40, 11.95},
    {50, 12.00}, {60, 12.14}, {70, 12.28}, {80, 12.42}, {90, 12.56}, {100, 12.70}};
// Four LiFePO4 cells at rest: a flat plateau about 13.1-13.3 V and steep ends.
const std::vector<std::pair<double, double>> kLiFePO4 = {
    {0, 10.00},  {5, 12.00},  {10, 12.80}, {20, 13.00}, {30, 13.10}, {40, 13.13}, {50, 13.16},
    {60, 13.20}, {70, 13.25}, {80, 13.28}, {90, 13.30}, {99, 13.40}, {100, 13.60}};

void require(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(what);
}

}  // namespace

// Returns a reference to a constant table, with charge in percent; the Battery constructor
// converts it to fractions.
const std::vector<std::pair<double, double>>& default_ocv(Chemistry c) {
  return c == Chemistry::kLiFePO4 ? kLiFePO4 : kLeadAcid;
}

// A small charge controller's low-voltage disconnect and reconnect.
double default_cutoff_volts(Chemistry c) {
  return c == Chemistry::kLiFePO4 ? 11.6 : 11.0;
}

// Lies well above the cut-off (12.2 against 11.0 V for lead-acid), because the terminal voltage
// rebounds once the load drops and the device would otherwise restart at once.
double default_restart_volts(Chemistry c) {
  return c == Chemistry::kLiFePO4 ? 12.9 : 12.2;
}

void validate(const BatterySettings& b) {
  require(std::isfinite(b.capacity_ah) && b.capacity_ah > 0, "capacity must be above 0 Ah");
  // A NaN fails both comparisons, so no separate isfinite test is needed here.
  require(b.initial_soc_percent >= 0 && b.initial_soc_percent <= 100,
          "initial state of charge must be 0..100 %");
  require(std::isfinite(b.internal_resistance_ohm) && b.internal_resistance_ohm >= 0,
          "internal resistance must not be negative");
  // Both branches are const lvalues, so the reference binds to the chosen curve without copying
  // it.
  const auto& curve = b.ocv.empty() ? default_ocv(b.chemistry) : b.ocv;
  require(curve.size() >= 2, "the open-circuit curve needs at least two points");
  require(curve.front().first == 0 && curve.back().first == 100,
          "the open-circuit curve must run from 0 to 100 %");
  // Strict rise in both columns keeps the divisors in ocv_at and soc_at above zero and gives each
  // voltage a single state of charge.
  for (size_t i = 1; i < curve.size(); ++i) {
    require(curve[i].first > curve[i - 1].first && curve[i].second > curve[i - 1].second,
            "the open-circuit curve must rise in both charge and volts");
  }
  // Defaults are filled in before comparing, so one given level is checked against the other's
  // default: a lead-acid cut-off of 12.5 V alone fails against the 12.2 V restart.
  const double cut = b.cutoff_volts.value_or(default_cutoff_volts(b.chemistry));
  const double restart = b.restart_volts.value_or(default_restart_volts(b.chemistry));
  require(restart > cut, "the restart level must lie above the cut-off");
}

// Charge is kept in mA·s: 7 Ah becomes 7 * 3600 * 1000 = 25,200,000.
Battery::Battery(const BatterySettings& s)
    : capacity_mas_(s.capacity_ah * 3600.0 * 1000.0),
      ohms_(s.internal_resistance_ohm),
      cutoff_(s.cutoff_volts.value_or(default_cutoff_volts(s.chemistry))),
      restart_(s.restart_volts.value_or(default_restart_volts(s.chemistry))),
      soc_(s.initial_soc_percent / 100.0) {
  // The initialisers above are plain arithmetic, so bad settings can wait until here; the throw
  // then leaves no Battery behind.
  validate(s);
  for (const auto& [pct, v] : s.ocv.empty() ? default_ocv(s.chemistry) : s.ocv) {
    curve_.emplace_back(pct / 100.0, v);
  }
}

// Linear interpolation between the two neighbouring points. On the lead-acid curve 0.55 lies
// between 0.50 and 0.60, giving 12.00 + 0.14 * 0.5 = 12.07 V.
double Battery::ocv_at(double soc) const {
  if (soc <= curve_.front().first) return curve_.front().second;
  if (soc >= curve_.back().first) return curve_.back().second;
  // The two returns above leave soc strictly inside the curve, so hi is neither the first point
  // nor the end, and hi - 1 is valid.
  const auto hi = std::upper_bound(curve_.begin(), curve_.end(), soc,
                                   [](double s, const auto& p) { return s < p.first; });
  const auto lo = hi - 1;
  return lo->second + (hi->second - lo->second) * (soc - lo->first) / (hi->first - lo->first);
}

// The inverse of ocv_at, searching by volts: 12.07 V gives 0.55 again.
double Battery::soc_at(double volts) const {
  if (volts <= curve_.front().second) return 0.0;
  if (volts >= curve_.back().second) return 1.0;
  const auto hi = std::upper_bound(curve_.begin(), curve_.end(), volts,
                                   [](double v, const auto& p) { return v < p.second; });
  const auto lo = hi - 1;
  return lo->first + (hi->first - lo->first) * (volts - lo->second) / (hi->second - lo->second);
}

std::pair<double, double> Battery::exchange(double drawn_mas, double charged_mas) {
  // Draw and charge are netted before clamping, so charge arriving in the same call can feed the
  // load of an empty battery. With 10 mA·s held, 30 drawn and 5 charged, q is -15: the battery
  // ends empty and {15, 0} is returned.
  double q = soc_ * capacity_mas_ - drawn_mas + charged_mas;
  double not_drawn = 0, not_stored = 0;
  if (q < 0) {
    not_drawn = -q;
    q = 0;
  } else if (q > capacity_mas_) {
    not_stored = q - capacity_mas_;
    q = capacity_mas_;
  }
  soc_ = q / capacity_mas_;
  return {not_drawn, not_stored};
}

}  // namespace sim::energy
