// The energy of a run, integrated at the run's slices: each slice's loads from what the device
// did in it (the firmware running, the modem's connected and transmitting time, the pump's
// stepping and holding time), the panel's charge, and the battery's state of charge and
// terminal voltage after it. Nothing here is called per platform call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/clock.h"
#include "sim/energy/battery.h"
#include "sim/energy/energy_settings.h"

namespace sim::energy {

enum class Consumer : uint8_t { kController, kSensors, kModem, kHolding, kPump, kOff };
constexpr size_t kConsumers = 6;
const char* consumer_name(Consumer c);

// What the device had done from power-on up to a time (totals, each only growing).
struct Usage {
  TimeUs connected_us = 0;     // the modem connected
  TimeUs transmitting_us = 0;  // the modem sending
  TimeUs stepping_us = 0;      // the pump stepping
  TimeUs enabled_us = 0;       // the stepper driver enabled (holding)
};

class EnergyModel {
 public:
  // `wall_start_s` is the unix time of the clock's `origin`, for the sun. Throws
  // std::invalid_argument for a bad battery.
  EnergyModel(const EnergySettings& s, uint64_t seed, int64_t wall_start_s, TimeUs origin);

  // The slice [from, to): the device was powered through it or not; `u` is the usage at `to`;
  // `supply_volts` the scenario's voltage when the battery is not modelled.
  void slice(TimeUs from, TimeUs to, bool powered, const Usage& u, double supply_volts);

  bool modelled() const { return battery_.has_value(); }
  const Battery* battery() const { return battery_ ? &*battery_ : nullptr; }
  // The terminal voltage under the last slice's net current.
  double volts() const { return volts_; }
  // A modelled battery under load below its cut-off while powered: the device browns out.
  bool brown_out_due() const { return battery_ && powered_ && volts_ < battery_->cutoff_volts(); }
  // Browned out and back above the restart level.
  bool restart_due() const { return battery_ && !powered_ && volts_ >= battery_->restart_volts(); }

  struct Totals {
    std::array<double, kConsumers> mas{};  // charge drawn by each consumer, mA·s
    std::array<double, kConsumers> mws{};  // energy, mW·s, at the terminal voltage
    double solar_mas = 0;  // charge the panel delivered to the battery (after losses)
    double solar_mws = 0;
    double not_stored_mas = 0;  // solar charge past full (cut off)
    double not_drawn_mas = 0;   // what the loads asked of an empty battery
    double lowest_volts = 0;    // while powered
    TimeUs lowest_at = 0;       // device time
    bool any = false;           // a slice was counted
    TimeUs powered_us = 0, off_us = 0;
    double start_soc = 0;
  };
  const Totals& totals() const { return totals_; }
  double drawn_mas() const;

 private:
  EnergySettings s_;
  uint64_t seed_;
  int64_t wall_start_s_;
  TimeUs origin_;
  std::optional<Battery> battery_;
  Usage last_;
  double volts_ = 0;
  bool powered_ = true;
  Totals totals_;
};

}  // namespace sim::energy
