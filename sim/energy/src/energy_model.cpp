// One slice at a time: loads from the usage that grew in it, the panel's charge, the battery.
#include "sim/energy/energy_model.h"

#include <algorithm>
#include <cmath>

#include "sim/energy/solar.h"

namespace sim::energy {

// Turns cumulative usage counters into charge (mA·s) and energy (mW·s) per consumer. Each slice()
// call takes the growth since the counters saved by the call before, prices it with the configured
// currents, settles the sum with the battery if one is modelled, and adds the results to running
// totals. Calls must therefore follow one another in time order.
const char* consumer_name(Consumer c) {
  switch (c) {
    case Consumer::kController:
      return "controller";
    case Consumer::kSensors:
      return "sensors";
    case Consumer::kModem:
      return "modem";
    case Consumer::kHolding:
      return "stepper_holding";
    case Consumer::kPump:
      return "pump";
    case Consumer::kOff:
      return "off";
  }
  return "unknown";
}

EnergyModel::EnergyModel(const EnergySettings& s, uint64_t seed, int64_t wall_start_s,
                         TimeUs origin)
    : s_(s), seed_(seed), wall_start_s_(wall_start_s), origin_(origin) {
  // Without a modelled battery, battery_ stays empty and slice() works from the supply voltage it
  // is given.
  if (s.battery.modelled) {
    battery_.emplace(s.battery);
    volts_ = battery_->open_circuit_volts();
    totals_.start_soc = battery_->soc();
  }
}

double EnergyModel::drawn_mas() const {
  double sum = 0;
  for (double q : totals_.mas) sum += q;
  return sum;
}

void EnergyModel::slice(TimeUs from, TimeUs to, bool powered, const Usage& u, double supply_volts) {
  // Returning before last_ is updated leaves the growth for the next slice, and keeps dt_s above
  // zero for the division below.
  if (to <= from) return;
  const double dt_s = static_cast<double>(to - from) / 1e6;
  const auto grew = [](TimeUs now, TimeUs before) {
    return now > before ? static_cast<double>(now - before) / 1e6 : 0.0;
  };
  std::array<double, kConsumers> q{};  // mA·s this slice
  if (powered) {
    const LoadSettings& l = s_.loads;
    const ModemSettings& m = s_.modem;
    // States nest: transmitting within connected within registered; each stretch is clamped
    // to the slice, as a tail may run past a brown-out.
    const double connected = std::min(dt_s, grew(u.connected_us, last_.connected_us));
    const double sending = std::min(connected, grew(u.transmitting_us, last_.transmitting_us));
    q[static_cast<size_t>(Consumer::kController)] = l.controller_ma * dt_s;
    q[static_cast<size_t>(Consumer::kSensors)] = l.sensors_ma * dt_s;
    // The three stretches add up to the slice: of 10 s with 4 s connected and 1 s sending, 6 s
    // count as idle, 3 s as connected and 1 s as transmitting.
    q[static_cast<size_t>(Consumer::kModem)] = m.idle_ma * (dt_s - connected) +
                                               m.connected_ma * (connected - sending) +
                                               m.transmit_ma * sending;
    q[static_cast<size_t>(Consumer::kHolding)] =
        l.holding_ma * std::min(dt_s, grew(u.enabled_us, last_.enabled_us));
    q[static_cast<size_t>(Consumer::kPump)] =
        l.pump_ma * std::min(dt_s, grew(u.stepping_us, last_.stepping_us));
    totals_.powered_us += to - from;
  } else {
    q[static_cast<size_t>(Consumer::kOff)] = s_.loads.off_ma * dt_s;
    totals_.off_us += to - from;
  }
  // Saved for unpowered slices too, so that growth seen while off is not charged to the next
  // powered one.
  last_ = u;
  powered_ = powered;
  double drawn = 0;
  for (double x : q) drawn += x;

  double volts = supply_volts;
  if (battery_) {
    // The panel's charge at the slice's middle; none past the full-charge cut-off.
    double charged = 0, charged_mws = 0;
    if (s_.solar.panel_w > 0 && battery_->soc() * 100.0 < s_.solar.full_soc_percent) {
      const double mid_s =
          static_cast<double>(wall_start_s_) + static_cast<double>((from + to) / 2 - origin_) / 1e6;
      const double watts = panel_watts(mid_s, s_.solar, seed_) * s_.solar.charge_efficiency;
      // Watts times 1000 times seconds gives mW·s, and dividing by volts gives mA·s: 2 W for 10 s
      // is 20000 mW·s, or 5000 mA·s at 4 V.
      charged_mws = watts * 1000.0 * dt_s;
      charged = charged_mws / battery_->open_circuit_volts();
    }
    const auto [not_drawn, not_stored] = battery_->exchange(drawn, charged);
    totals_.not_drawn_mas += not_drawn;
    totals_.not_stored_mas += not_stored;
    totals_.solar_mas += charged - not_stored;
    // Energy is scaled by the share of the charge that was stored; the test avoids dividing zero
    // by zero when the panel gives nothing.
    totals_.solar_mws += charged > 0 ? charged_mws * (charged - not_stored) / charged : 0.0;
    // Net current in amperes, negative when the panel outweighs the loads: 3000 mA·s drawn and
    // 1000 charged over 10 s make 0.2 A.
    volts = battery_->terminal_volts((drawn - charged) / dt_s / 1000.0);
  }
  volts_ = volts;
  for (size_t i = 0; i < kConsumers; ++i) {
    totals_.mas[i] += q[i];
    totals_.mws[i] += q[i] * volts;
  }
  // Unpowered slices do not count; the strict comparison keeps the earliest of equal minima.
  if (powered && (!totals_.any || volts < totals_.lowest_volts)) {
    totals_.lowest_volts = volts;
    totals_.lowest_at = to;
    totals_.any = true;
  }
}

}  // namespace sim::energy
