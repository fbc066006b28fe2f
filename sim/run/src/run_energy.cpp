// The energy and air of a run, slice by slice, and their summaries.
#include "run_energy.h"

#include <cmath>
#include <cstdio>

#include "run_peers.h"
#include "run_timeline.h"
#include "sim/device.h"
#include "sim/scenario/time_text.h"

namespace sim::run {

namespace {

// Charges each time slice's modem and drive activity to the energy model, hands the resulting
// voltage to the world and power changes to the timeline, and turns the accumulated totals into
// JSON and text. Once constructed, the object changes state only in after_slice(); the summaries
// just read the model's totals and the device's air counters. services() groups those counters by
// address and feeds the tally and both data summaries. Charge is held in mA·s and energy in mW·s,
// hence the divisions by 3600 for mAh and by 3.6e6 for Wh.
double milli(double v) {
  return std::nearbyint(v * 1000.0) / 1000.0;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Packs the first octet highest, so addresses sharing their first three octets are neighbours,
// which the range test in services() relies on. The octets are widened before the shift because a
// first octet of 128 or more would reach the sign bit of an int.
AirMeter::Address address_of(IPAddress ip) {
  return (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) | (uint32_t{ip[2]} << 8) | ip[3];
}

std::string address_text(AirMeter::Address a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// A byte count for people: B, kB, MB (powers of 1000, as plans are sold).
std::string bytes_text(double b) {
  if (b < 1000) return fixed(b, 0) + " B";
  if (b < 1e6) return fixed(b / 1e3, 1) + " kB";
  return fixed(b / 1e6, 2) + " MB";
}

// Adds field by field: a counter added to AirCounts must be added here too, or it stays zero in
// the services and their totals.
void add_counts(AirCounts& into, const AirCounts& c) {
  into.payload_up += c.payload_up;
  into.payload_down += c.payload_down;
  into.header_up += c.header_up;
  into.header_down += c.header_down;
  into.handshake_bytes += c.handshake_bytes;
  into.close_bytes += c.close_bytes;
  into.connections += c.connections;
  into.refused += c.refused;
  into.datagrams += c.datagrams;
  into.billed += c.billed;
}

// Projections use a flat 30-day month: 1000 bytes in a 12-hour run make 2000 a day and 60000 a
// month.
constexpr double kMonthDays = 30.0;

}  // namespace

RunEnergy::RunEnergy(const Scenario& sc, world::World& world, TimeUs origin)
    : sc_(sc),
      world_(world),
      origin_(origin),
      model_(sc.energy, sc.seed, sc.device.wall_clock_start_s, origin) {
  device().net().air().configure(sc.energy.modem.air);
  // Sets the starting voltage now, since after_slice() first updates it when a slice has already
  // run.
  if (model_.modelled()) world_.set_battery_volts(model_.volts());
}

void RunEnergy::after_slice(TimeUs from, TimeUs to, RunTimeline& timeline) {
  const ModemTime m = device().net().air().modem_until(to);
  const world::DriveTime d = world_.drive_until(to);
  energy::Usage u;
  u.connected_us = m.connected_us;
  u.transmitting_us = m.transmitting_us;
  u.stepping_us = d.stepping_us;
  u.enabled_us = d.enabled_us;
  // powered_ still has the value that held during the slice; a change decided below counts from
  // the next slice on.
  model_.slice(from, to, powered_, u, world_.battery_volts(to));
  // Without a modelled battery the slice is still charged to the consumers, but the world keeps
  // its own voltage and powered_ stays true.
  if (!model_.modelled()) return;
  world_.set_battery_volts(model_.volts());
  if (model_.brown_out_due()) {
    powered_ = false;
    ++brown_outs_;
    // The list holds time since origin_, so a brown-out 5 s into the run is stored as 5000000,
    // while the timeline is given the unshifted time.
    if (brown_out_at_.size() < kBrownOutsListed) brown_out_at_.push_back(to - origin_);
    timeline.set_powered(to, false, model_.volts());
  } else if (model_.restart_due()) {
    powered_ = true;
    ++restarts_;
    if (restart_at_.size() < kBrownOutsListed) restart_at_.push_back(to - origin_);
    timeline.set_powered(to, true, model_.volts());
  }
}

std::vector<RunEnergy::Service> RunEnergy::services() const {
  const AirMeter::Address dash = address_of(RunPeers::dash_ip());
  const AirMeter::Address telemetry = address_of(RunPeers::telemetry_ip());
  // The order matters: the loop below picks these three by index. They are present even without
  // traffic, so the JSON has an entry for each of them in any run.
  std::vector<Service> out = {{"Dash", {}}, {"Telemetry", {}}, {"name lookups", {}}};
  for (const auto& [addr, counts] : device().net().air().counts()) {
    // The redirect hosts the run serves follow the Dash server's own address (run_timeline).
    const bool is_dash = addr >= dash && addr < (dash | 255) && addr != telemetry;
    Service* s = addr == AirMeter::kLookups ? &out[2]
                 : addr == telemetry        ? &out[1]
                 : is_dash                  ? &out[0]
                                            : nullptr;
    if (s == nullptr) {
      out.push_back({"other " + address_text(addr), {}});
      // The pointer is taken after push_back, which may move the vector's elements, and is not
      // used beyond this pass of the loop.
      s = &out.back();
    }
    add_counts(s->air, counts);
  }
  return out;
}

record::EnergyTally RunEnergy::tally() const {
  record::EnergyTally t;
  const energy::EnergyModel::Totals& totals = model_.totals();
  for (size_t i = 0; i < energy::kConsumers; ++i) {
    t.mah.emplace_back(energy::consumer_name(static_cast<energy::Consumer>(i)),
                       totals.mas[i] / 3600.0);
  }
  for (const Service& s : services()) {
    t.bytes.emplace_back(s.name, static_cast<double>(s.air.total()));
  }
  return t;
}

std::optional<double> RunEnergy::charge_percent() const {
  if (const energy::Battery* b = model_.battery()) return b->soc() * 100.0;
  return std::nullopt;
}

uint64_t RunEnergy::air_bytes() const {
  uint64_t n = 0;
  // Sums the meter's counters directly, which gives the same total as services() without building
  // names and rows.
  for (const auto& [addr, counts] : device().net().air().counts()) n += counts.total();
  return n;
}

Json RunEnergy::energy_json(TimeUs ran_us) const {
  const energy::EnergyModel::Totals& t = model_.totals();
  const double days = static_cast<double>(ran_us) / 86400e6;
  // Scales a total to one day: 10 mAh over 6 hours is 0.25 day and gives 40. A run of no length
  // gives 0, as a division would put an infinity or NaN in the JSON.
  const auto per_day = [days](double v) { return days > 0 ? milli(v / days) : 0.0; };
  Json consumers = Json::object();
  double mas = 0, mws = 0;
  for (size_t i = 0; i < energy::kConsumers; ++i) {
    mas += t.mas[i];
    mws += t.mws[i];
    consumers[energy::consumer_name(static_cast<energy::Consumer>(i))] =
        Json{{"mah", milli(t.mas[i] / 3600.0)},
             {"wh", milli(t.mws[i] / 3.6e6)},
             {"mah_per_day", per_day(t.mas[i] / 3600.0)},
             {"wh_per_day", per_day(t.mws[i] / 3.6e6)}};
  }
  // The average current is charge over seconds: 3600 mA·s in 60 s is 60 mA. The lowest voltage and
  // its time are null, not zero, while the model has none to report.
  Json j{{"consumers", consumers},
         {"total",
          Json{{"mah", milli(mas / 3600.0)},
               {"wh", milli(mws / 3.6e6)},
               {"mah_per_day", per_day(mas / 3600.0)},
               {"wh_per_day", per_day(mws / 3.6e6)},
               {"average_ma", ran_us > 0 ? milli(mas / (static_cast<double>(ran_us) / 1e6)) : 0}}},
         {"lowest_volts", t.any ? Json(milli(t.lowest_volts)) : Json(nullptr)},
         {"lowest_at_us", t.any ? Json(t.lowest_at - origin_) : Json(nullptr)},
         {"brown_outs", brown_outs_},
         {"brown_outs_at_us", brown_out_at_},
         {"restarts_after_brown_out", restarts_},
         {"restarts_at_us", restart_at_},
         {"off_s", milli(static_cast<double>(t.off_us) / 1e6)}};
  if (const energy::Battery* b = model_.battery()) {
    // Only charge above the cut-off level counts, and never less than none. At 60 % charge with
    // the cut-off at 10 %, a 10 Ah battery has 5 Ah usable; at 0.5 Ah a day that lasts 10 days.
    // The draw is the consumers' alone, with solar charge not subtracted.
    const double usable =
        std::max(0.0, b->soc() - b->soc_at(b->cutoff_volts())) * b->capacity_mas();
    const double draw_per_day = days > 0 ? mas / days : 0;
    // charge_used_mah turns negative when solar left the battery fuller than it started.
    // days_of_autonomy is null when nothing was drawn, so a reader must test it first.
    j["battery"] =
        Json{{"model", energy::chemistry_name(sc_.energy.battery.chemistry)},
             {"capacity_ah", sc_.energy.battery.capacity_ah},
             {"start_soc_percent", milli(t.start_soc * 100.0)},
             {"end_soc_percent", milli(b->soc() * 100.0)},
             {"charge_used_mah", milli((t.start_soc - b->soc()) * b->capacity_mas() / 3600.0)},
             {"end_volts", milli(model_.volts())},
             {"cutoff_volts", b->cutoff_volts()},
             {"restart_volts", b->restart_volts()},
             {"days_of_autonomy", draw_per_day > 0 ? Json(milli(usable / draw_per_day)) : Json()}};
    j["solar"] = Json{{"panel_w", sc_.energy.solar.panel_w},
                      {"mah", milli(t.solar_mas / 3600.0)},
                      {"wh", milli(t.solar_mws / 3.6e6)},
                      {"cut_off_mah", milli(t.not_stored_mas / 3600.0)}};
    j["short_mah"] = milli(t.not_drawn_mas / 3600.0);
  } else {
    // Here "solar" and "short_mah" are absent altogether, so a reader has to check for them.
    j["battery"] = Json{{"model", "profile"}};
  }
  return j;
}

std::string RunEnergy::energy_text(TimeUs ran_us) const {
  const energy::EnergyModel::Totals& t = model_.totals();
  const double days = static_cast<double>(ran_us) / 86400e6;
  std::string o;
  auto line = [&](const std::string& label, const std::string& text) {
    std::string l = "  " + label;
    // Pads the label to a 15-column field so the texts line up; resize() would also cut a label
    // longer than 13 characters.
    l.resize(15, ' ');
    o += l + text + '\n';
  };
  double mas = 0, mws = 0;
  for (size_t i = 0; i < energy::kConsumers; ++i) {
    mas += t.mas[i];
    mws += t.mws[i];
  }
  // A run of no length divides by 1, so the text shows the plain totals where the JSON shows 0.
  const double d = days > 0 ? days : 1;
  line("energy", fixed(mas / 3600.0 / d, 1) + " mAh, " + fixed(mws / 3.6e6 / d, 2) + " Wh a day (" +
                     fixed(mas / 3600.0, 1) + " mAh in all, average " +
                     fixed(ran_us > 0 ? mas / (static_cast<double>(ran_us) / 1e6) : 0, 1) + " mA)");
  for (size_t i = 0; i < energy::kConsumers; ++i) {
    // Consumers that drew nothing get no line here, though energy_json() lists them all.
    if (t.mas[i] == 0) continue;
    o += "    " + std::string(energy::consumer_name(static_cast<energy::Consumer>(i))) + ": " +
         fixed(t.mas[i] / 3600.0 / d, 1) + " mAh, " + fixed(t.mws[i] / 3.6e6 / d, 3) +
         " Wh a day\n";
  }
  if (const energy::Battery* b = model_.battery()) {
    // Takes the autonomy estimate from energy_json() so that both summaries give the same figure.
    const Json j = energy_json(ran_us);
    const Json& bj = j["battery"];
    std::string s = std::string(energy::chemistry_name(sc_.energy.battery.chemistry)) + " " +
                    fixed(sc_.energy.battery.capacity_ah, 1) +
                    " Ah: " + fixed(t.start_soc * 100.0, 1) + " % to " +
                    fixed(b->soc() * 100.0, 1) + " %, lowest " + fixed(t.lowest_volts, 2) +
                    " V at " + format_elapsed(t.lowest_at - origin_);
    // The value is null when there was no draw, and get<double>() throws on null.
    if (bj["days_of_autonomy"].is_number()) {
      s += ", " + fixed(bj["days_of_autonomy"].get<double>(), 1) + " days left at this draw";
    }
    line("battery", s);
    if (sc_.energy.solar.panel_w > 0) {
      line("solar", fixed(t.solar_mas / 3600.0, 1) + " mAh stored from " +
                        fixed(sc_.energy.solar.panel_w, 1) + " W" +
                        (t.not_stored_mas > 0
                             ? ", " + fixed(t.not_stored_mas / 3600.0, 1) + " mAh cut off full"
                             : ""));
    }
    // Without brown-outs the line reads just "0". The restarts can be fewer than the brown-outs,
    // as when the run ends with the device still off.
    line("brown-outs", std::to_string(brown_outs_) + (brown_outs_ == 0 ? "" : ", ") +
                           (brown_outs_ == 0 ? std::string()
                                             : format_duration(t.off_us) + " off, " +
                                                   std::to_string(restarts_) + " restarts"));
  }
  return o;
}

Json RunEnergy::data_json(TimeUs ran_us) const {
  const double days = static_cast<double>(ran_us) / 86400e6;
  const bool billed = sc_.energy.modem.air.billed_minimum_bytes > 0;
  Json by_service = Json::object();
  AirCounts all;
  // Used for each service and again for their sum, so the total's rates are rounded once from the
  // summed bytes: two services at 10.4 bytes a day show 10 each, but the total shows 21.
  const auto figures = [&](const AirCounts& c) {
    Json j{{"payload_up", c.payload_up},
           {"payload_down", c.payload_down},
           {"headers_up", c.header_up},
           {"headers_down", c.header_down},
           {"handshakes", c.handshake_bytes},
           {"closes", c.close_bytes},
           {"bytes", c.total()},
           {"connections", c.connections},
           {"refused", c.refused},
           {"datagrams", c.datagrams},
           {"bytes_per_day", days > 0 ? std::nearbyint(c.total() / days) : 0.0},
           {"bytes_per_month", days > 0 ? std::nearbyint(c.total() / days * kMonthDays) : 0.0}};
    // The billed keys exist only when a minimum per connection is set.
    if (billed) {
      j["billed"] = c.billed;
      j["billed_per_month"] = days > 0 ? std::nearbyint(c.billed / days * kMonthDays) : 0.0;
    }
    return j;
  };
  for (const Service& s : services()) {
    by_service[s.name] = figures(s.air);
    add_counts(all, s.air);
  }
  return Json{{"services", by_service},
              {"total", figures(all)},
              {"billed_minimum_bytes", sc_.energy.modem.air.billed_minimum_bytes}};
}

std::string RunEnergy::data_text(TimeUs ran_us) const {
  const double days = static_cast<double>(ran_us) / 86400e6;
  const double d = days > 0 ? days : 1;
  const bool billed = sc_.energy.modem.air.billed_minimum_bytes > 0;
  std::string o;
  AirCounts all;
  std::string rows;
  for (const Service& s : services()) {
    // Added before the skip below, so the total also includes a service that gets no row.
    add_counts(all, s.air);
    if (s.air.total() == 0) continue;
    rows += "    " + s.name + ": " + bytes_text(s.air.total() / d) + " a day (" +
            bytes_text(static_cast<double>(s.air.payload_up + s.air.payload_down) / d) +
            " payload), " + std::to_string(s.air.connections) + " connections";
    if (s.air.refused) rows += ", " + std::to_string(s.air.refused) + " refused";
    if (s.air.datagrams) rows += ", " + std::to_string(s.air.datagrams) + " datagrams";
    if (billed) rows += "; billed " + bytes_text(s.air.billed / d) + " a day";
    rows += '\n';
  }
  // Built after the loop because it needs the finished sum, then put ahead of the rows. Its label
  // is padded by hand to the 15 columns that energy_text() uses.
  std::string head = "  data         " + bytes_text(all.total() / d) + " a day, " +
                     bytes_text(all.total() / d * kMonthDays) + " a month projected";
  if (billed) {
    head += "; billed " + bytes_text(all.billed / d * kMonthDays) + " a month (at least " +
            std::to_string(sc_.energy.modem.air.billed_minimum_bytes) + " B a connection)";
  }
  o += head + '\n' + rows;
  return o;
}

}  // namespace sim::run
