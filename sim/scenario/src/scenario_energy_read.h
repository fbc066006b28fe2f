// Reading the energy tables of a scenario: [battery] as a modelled battery, [loads], [modem]
// and [solar]. Each refusal names the file, line and key, as the rest of the reading does.
#pragma once

#include "sim/energy/energy_settings.h"
#include "sim/scenario/toml_reader.h"

namespace sim::scenario::energy_read {

// The keys of a modelled battery in [battery]; true when any is given. A modelled battery
// takes none of the voltage profile's keys (volts, points, segment).
bool read_battery_model(Reader& r, energy::BatterySettings& b);
void read_loads(Reader& r, energy::LoadSettings& l);
void read_modem(Reader& r, energy::ModemSettings& m);
void read_solar(Reader& r, energy::SolarSettings& s);
// The checks of [expect] on the energy and the air, made at the end only (so [[expect.at]]
// refuses them as unknown keys).
void read_energy_checks(Reader& r, const energy::EnergySettings& e, Expectations& x);

}  // namespace sim::scenario::energy_read
