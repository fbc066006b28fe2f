// The battery and the panel a plan tries: a grid key of either runs the season on a modelled
// battery, which a scenario's voltage profile cannot be.
#include "grid_energy.h"

#include <cmath>
#include <cstdio>

namespace sim::plan {

namespace {

// Ten significant digits with no trailing zeros: 7.0 gives "7" and 12.5 gives "12.5".
std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// What the scenario's [battery] table gives: a profile key, a model key, or neither.
struct BaseBattery {
  // The first of volts, points and segment that the table has, to be named in the error. It points
  // at a string literal, so it stays valid after the parsed table is gone.
  const char* profile_key = nullptr;
  bool modelled = false;
};

BaseBattery base_battery(const Plan& plan) {
  BaseBattery b;
  toml::table root;
  try {
    root = toml::parse(plan.scenario_text, plan.scenario_file);
  } catch (const toml::parse_error&) {
    return b;  // the scenario's own reading says what is wrong with it
  }
  const toml::table* t = root["battery"].as_table();
  // Without a [battery] table both fields keep their defaults, so check_energy_grid lets a battery
  // key through and refuses a panel alone.
  if (!t) return b;
  for (const char* k : {"volts", "points", "segment"}) {
    if (!b.profile_key && t->get(k)) b.profile_key = k;
  }
  for (const char* k : {"capacity_ah", "chemistry", "initial_soc_percent",
                        "internal_resistance_ohm", "cutoff_volts", "restart_volts", "ocv"}) {
    b.modelled = b.modelled || t->get(k) != nullptr;
  }
  return b;
}

}  // namespace

bool is_energy_setting(Setting s) {
  return s == Setting::kBatteryCapacity || s == Setting::kBatteryChemistry ||
         s == Setting::kSolarPanel;
}

// Each accepted value adds one entry to values and one to texts, so the two lists stay matched by
// index. The code counts on g.fail not returning: after the chemistry check, text is dereferenced
// without another test.
void read_energy_value(scenario::Reader& g, Setting s, const toml::node& e, Axis& axis) {
  const std::string key = setting_key(s);
  if (s == Setting::kBatteryChemistry) {
    const auto* text = e.as_string();
    if (!text || (text->get() != "lead_acid" && text->get() != "lifepo4")) {
      g.fail(e, key, "expected \"lead_acid\" or \"lifepo4\"");
    }
    // A chemistry has no number of its own, so values holds 0 for lead_acid and 1 for lifepo4,
    // while the name itself travels in texts.
    axis.values.push_back(text->get() == "lead_acid" ? 0 : 1);
    axis.texts.push_back(text->get());
    return;
  }
  double v = 0;
  if (const auto* i = e.as_integer()) {
    // A whole number is taken as well as a float, so both 7 and 7.0 are read. TOML also allows inf
    // and nan, which the isfinite test below sends to the error.
    v = static_cast<double>(i->get());
  } else if (const auto* f = e.as_floating_point(); f && std::isfinite(f->get())) {
    v = f->get();
  } else {
    g.fail(e, key, std::string("expected numbers, found ") + scenario::type_name(e.type()));
  }
  if (s == Setting::kBatteryCapacity && (v <= 0 || v > 100000)) {
    g.fail(e, key, "must be above 0 and at most 100000 Ah");
  }
  if (s == Setting::kSolarPanel && (v < 0 || v > 100000)) {
    g.fail(e, key, "must be 0..100000 W (0: no panel)");
  }
  axis.values.push_back(v);
  axis.texts.push_back(number_text(v));
}

void check_energy_grid(const Plan& plan, const std::string& where) {
  const char* battery_key = nullptr;
  bool panel = false;
  for (const Axis& a : plan.grid) {
    if (a.setting == Setting::kSolarPanel) panel = true;
    // The first battery key in grid order is kept for the messages; the panel is tracked apart
    // because it needs a battery from elsewhere.
    if (!battery_key && is_energy_setting(a.setting) && a.setting != Setting::kSolarPanel) {
      battery_key = setting_key(a.setting);
    }
  }
  // A grid with no energy axis returns before the scenario text is parsed.
  if (!battery_key && !panel) return;
  const BaseBattery base = base_battery(plan);
  if (base.profile_key) {
    throw PlanError(where + ": grid." + (battery_key ? battery_key : "solar_panel_w") +
                    " runs the season on a modelled battery, but " + plan.scenario_file +
                    " gives [battery] as a voltage profile (" + base.profile_key +
                    "), which nothing drains: take volts, points and segment out of its "
                    "[battery] for a modelled one, or the battery keys out of the grid");
  }
  // A battery key in the grid brings the modelled battery itself, so only a panel alone depends on
  // the base scenario.
  if (!battery_key && !base.modelled) {
    throw PlanError(
        where + ": grid.solar_panel_w needs a modelled battery to charge: " + plan.scenario_file +
        " has none; give its [battery] a capacity_ah, or battery_capacity_ah in "
        "the grid");
  }
}

void energy_settings(const Choice& c, std::vector<std::string>& settings) {
  switch (c.setting) {
    case Setting::kBatteryCapacity:
      settings.push_back("battery.capacity_ah=" + c.text);
      break;
    case Setting::kBatteryChemistry:
      // The chemistry is quoted because it is a TOML string; the capacity and the panel are
      // numbers and go bare.
      settings.push_back("battery.chemistry=\"" + c.text + "\"");
      break;
    case Setting::kSolarPanel:
      settings.push_back("solar.panel_w=" + c.text);
      break;
    // Other settings add nothing, so this can be called for a choice of any kind.
    default:
      break;
  }
}

}  // namespace sim::plan
