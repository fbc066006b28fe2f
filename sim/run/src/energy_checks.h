// The checks of [expect] on a run's energy and air, against its summary figures.
#pragma once

#include "sim/record/run_record.h"

namespace sim::run {

// The run keeps its record in the record's terms.
using namespace sim::record;

// Adds the results of `e`'s energy and data checks to `rec.expectations`; call once
// rec.energy and rec.data hold the run's figures.
void check_energy_expectations(RunRecord& rec, const Expectations& e);

}  // namespace sim::run
