// Reading what the water carries ([quality], [[quality.constituent]]) and what a permit asks of
// a storm's samples ([permit]); used by scenario.cpp.
#pragma once

#include "sim/scenario/site_rules.h"
#include "sim/scenario/toml_reader.h"
#include "sim/world/pollutograph.h"

namespace sim::scenario::quality_read {

world::QualityConfig read_quality(Reader& r);
PermitRule read_permit(Reader& r);

}  // namespace sim::scenario::quality_read
