// The energy tables: a battery with a state of charge, the loads, the modem, the panel.
#include <stdexcept>
#include <string>

#include "scenario_energy_read.h"
#include "sim/energy/battery.h"

namespace sim::scenario::energy_read {

namespace {

// Fills energy settings that the caller owns from scenario tables, checking ranges as the values
// come in. Most settings are overwritten only when their key is given, so defaults are whatever
// the passed struct already holds. The battery has to be read before the energy checks, because
// the check on the final charge looks at the modelled flag set by the battery reader. The code
// counts on Reader::fail not returning: optionals are dereferenced right after the test that calls
// it.
constexpr const char* kModelKeys[] = {
    "capacity_ah",   "chemistry", "initial_soc_percent", "internal_resistance_ohm", "cutoff_volts",
    "restart_volts", "ocv"};

// A missing key leaves the caller's value as it was, which is how the loads and the modem keep
// their defaults.
void current(Reader& r, const char* key, double& into) {
  if (auto v = r.number(key, 0, 100000, "must be 0..100000 mA")) into = *v;
}

}  // namespace

bool read_battery_model(Reader& r, energy::BatterySettings& b) {
  const char* given = nullptr;
  // The first match in the order of kModelKeys is kept, not the first in the scenario file. It is
  // quoted in the refusal below and is the last resort for placing a validation error.
  for (const char* k : kModelKeys) {
    if (r.node().get(k) && !given) given = k;
  }
  // Without a model key the settings are left untouched, so the caller can go on with the voltage
  // profile.
  if (!given) return false;
  for (const char* k : {"volts", "points", "segment"}) {
    if (const toml::node* n = r.node().get(k)) {
      r.fail(*n, k,
             std::string("a modelled battery (") + given +
                 ") gives its own voltage; leave out volts, points and segment, or the model");
    }
  }
  b.modelled = true;
  if (const toml::node* n = r.find("chemistry")) {
    const auto* s = n->as_string();
    if (s && s->get() == "lead_acid") {
      b.chemistry = energy::Chemistry::kLeadAcid;
    } else if (s && s->get() == "lifepo4") {
      b.chemistry = energy::Chemistry::kLiFePO4;
    } else {
      r.fail(*n, "chemistry", "expected \"lead_acid\" or \"lifepo4\"");
    }
  }
  if (auto v = r.number("capacity_ah", 0, 100000, "must be 0..100000 Ah")) {
    // The range test lets 0 through, so the lower end is closed here.
    if (*v <= 0) r.fail(*r.node().get("capacity_ah"), "capacity_ah", "must be above 0 Ah");
    b.capacity_ah = *v;
  }
  if (auto v = r.number("initial_soc_percent", 0, 100, "must be 0..100 %")) {
    b.initial_soc_percent = *v;
  }
  if (auto v = r.number("internal_resistance_ohm", 0, 100, "must be 0..100 ohm")) {
    b.internal_resistance_ohm = *v;
  }
  // Unlike the fields above, these two are assigned even when the key is missing, which clears
  // them. An empty value lets validate tell "not given" from a real 0 V.
  b.cutoff_volts = r.number("cutoff_volts", 0, 100, "must be 0..100 V");
  b.restart_volts = r.number("restart_volts", 0, 100, "must be 0..100 V");
  std::vector<Reader> points = r.tables("ocv");
  for (Reader& p : points) {
    const auto soc = p.number("soc_percent", 0, 100, "must be 0..100 %");
    const auto v = p.number("volts", 0, 100, "must be 0..100 V");
    if (!soc) p.fail(p.node(), "soc_percent", "missing: the state of charge of the point");
    if (!v) p.fail(p.node(), "volts", "missing: the open-circuit voltage at that charge");
    p.finish();
    // Points are appended in the order they are written; nothing here sorts them, and the shape of
    // the curve is left to validate.
    b.ocv.emplace_back(*soc, *v);
  }
  try {
    energy::validate(b);
  } catch (const std::invalid_argument& e) {
    // The ranges are read above: what is left is the curve, or the restart level against the
    // cut-off (one of them given, or a chemistry whose default lies on the wrong side).
    const bool curve = std::string(e.what()).find("curve") != std::string::npos;
    // The wording of the exception picks the key to blame: a text containing "curve" points at
    // ocv, so rewording that message in validate would move the error elsewhere. Otherwise
    // restart_volts is blamed before cutoff_volts, and with neither present the first model key
    // found is used.
    const char* key = curve                           ? "ocv"
                      : r.node().get("restart_volts") ? "restart_volts"
                      : r.node().get("cutoff_volts")  ? "cutoff_volts"
                                                      : given;
    r.fail(*r.node().get(key), key, e.what());
  }
  return true;
}

void read_loads(Reader& r, energy::LoadSettings& l) {
  current(r, "controller_ma", l.controller_ma);
  current(r, "sensors_ma", l.sensors_ma);
  current(r, "holding_ma", l.holding_ma);
  current(r, "pump_ma", l.pump_ma);
  current(r, "off_ma", l.off_ma);
}

void read_modem(Reader& r, energy::ModemSettings& m) {
  current(r, "idle_ma", m.idle_ma);
  current(r, "connected_ma", m.connected_ma);
  current(r, "transmit_ma", m.transmit_ma);
  AirConfig& a = m.air;
  if (auto v = r.duration("tail")) {
    // Durations are in microseconds, so a tail of 10 s is stored as 10000000.
    if (*v > kDay) r.fail(*r.node().get("tail"), "tail", "must be at most 1d");
    a.modem_tail_us = *v;
  }
  if (auto v = r.integer("uplink_bits_per_s", 1, 1000000000, "must be 1..1000000000 bit/s")) {
    // The upper limit of 1000000000 is below 4294967295, so the cast cannot lose bits; the limits
    // of the fields below do the same for theirs.
    a.uplink_bits_per_s = static_cast<uint32_t>(*v);
  }
  const char* bytes = "must be 0..65535 bytes";
  if (auto v = r.integer("tcp_ip_header_bytes", 0, 65535, bytes)) {
    a.tcp_ip_header_bytes = static_cast<uint32_t>(*v);
  }
  if (auto v = r.integer("udp_ip_header_bytes", 0, 65535, bytes)) {
    a.udp_ip_header_bytes = static_cast<uint32_t>(*v);
  }
  if (auto v = r.integer("segment_bytes", 1, 65535, "must be 1..65535 bytes")) {
    a.segment_bytes = static_cast<uint32_t>(*v);
  }
  if (auto v = r.integer("segments_per_ack", 1, 1000, "must be 1..1000 segments")) {
    a.segments_per_ack = static_cast<uint32_t>(*v);
  }
  if (auto v = r.integer("billed_minimum_bytes", 0, 1 << 30, "must be 0..1073741824 bytes")) {
    a.billed_minimum_bytes = static_cast<uint32_t>(*v);
  }
}

void read_energy_checks(Reader& r, const energy::EnergySettings& e, Expectations& x) {
  // The reader's integers are signed, so INT64_MAX is the widest limit, and the lower bound of 0
  // keeps the cast to unsigned from wrapping.
  if (auto v = r.integer("brown_outs", 0, INT64_MAX, "must be 0 or more")) {
    x.brown_outs = static_cast<uint64_t>(*v);
  }
  x.end_soc_min_percent = r.number("end_soc_min_percent", 0, 100, "must be 0..100 %");
  // This tests whether the key was given, not its value: even a minimum of 0 % is refused without
  // a modelled battery.
  if (x.end_soc_min_percent && !e.battery.modelled) {
    r.fail(*r.node().get("end_soc_min_percent"), "end_soc_min_percent",
           "needs a modelled battery ([battery] capacity_ah and the rest)");
  }
  x.data_month_max_bytes = r.number("data_month_max_bytes", 0, 1e15, "must be 0 or more bytes");
}

void read_solar(Reader& r, energy::SolarSettings& s) {
  if (auto v = r.number("panel_w", 0, 100000, "must be 0..100000 W")) s.panel_w = *v;
  if (auto v = r.number("latitude_deg", -90, 90, "must be -90..90 degrees")) s.latitude_deg = *v;
  if (auto v = r.number("longitude_deg", -180, 180, "must be -180..180 degrees")) {
    s.longitude_deg = *v;
  }
  // Shares run 0..1 while the keys ending in _percent run 0..100, so a half is 0.5 in one and 50
  // in the other.
  const char* share = "must be a share 0..1";
  if (auto v = r.number("clear_sky_fraction", 0, 1, share)) s.clear_sky_fraction = *v;
  if (auto v = r.number("cloudy_day_percent", 0, 100, "must be 0..100 %")) {
    s.cloudy_day_percent = *v;
  }
  if (auto v = r.number("cloudy_fraction", 0, 1, share)) s.cloudy_fraction = *v;
  if (auto v = r.number("charge_efficiency", 0, 1, share)) s.charge_efficiency = *v;
  if (auto v = r.number("full_soc_percent", 0, 100, "must be 0..100 %")) s.full_soc_percent = *v;
}

}  // namespace sim::scenario::energy_read
