// A battery with a state of charge: its open-circuit voltage follows its chemistry's curve, and
// its terminal voltage sags under load by its internal resistance (and rises while charging).
#pragma once

#include <stdexcept>
#include <utility>
#include <vector>

#include "sim/energy/energy_settings.h"

namespace sim::energy {

// The chemistry's open-circuit curve, cut-off and restart levels.
const std::vector<std::pair<double, double>>& default_ocv(Chemistry c);
double default_cutoff_volts(Chemistry c);
double default_restart_volts(Chemistry c);

// Throws std::invalid_argument naming the bad setting.
void validate(const BatterySettings& b);

class Battery {
 public:
  explicit Battery(const BatterySettings& s);

  double soc() const { return soc_; }  // 0..1
  double capacity_mas() const { return capacity_mas_; }
  double open_circuit_volts() const { return ocv_at(soc_); }
  // With `amps` drawn (negative: charging).
  double terminal_volts(double amps) const { return open_circuit_volts() - amps * ohms_; }
  double cutoff_volts() const { return cutoff_; }
  double restart_volts() const { return restart_; }
  // The state of charge whose open-circuit voltage is `volts` (0 or 1 beyond the curve).
  double soc_at(double volts) const;

  // Takes `drawn_mas` out and puts `charged_mas` in; the charge stays within 0..capacity, and
  // what did not fit (or was not there) is returned as {not drawn, not stored}.
  std::pair<double, double> exchange(double drawn_mas, double charged_mas);

 private:
  double ocv_at(double soc) const;

  std::vector<std::pair<double, double>> curve_;  // by fraction 0..1
  double capacity_mas_;
  double ohms_;
  double cutoff_;
  double restart_;
  double soc_;
};

}  // namespace sim::energy
