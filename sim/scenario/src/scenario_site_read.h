// Reading the site's rating ([rating]) and a recorded hydrograph ([water.recorded]) of a
// scenario file; used by scenario.cpp.
#pragma once

#include <memory>
#include <string>

#include "sim/scenario/recorded_water.h"
#include "sim/scenario/toml_reader.h"
#include "sim/world/rating.h"

namespace sim::scenario::site_read {

world::Rating read_rating(Reader& r);

// The recording named by `r`, read bounded from beside `scenario_file`, laid out as `r` says.
std::shared_ptr<const Recording> read_recorded(Reader& r, const std::string& scenario_file,
                                               const world::Rating* rating);

}  // namespace sim::scenario::site_read
