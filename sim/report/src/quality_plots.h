// The report page's charts of what the water carried: one a storm, its flow, the concentration
// of the first constituent and a mark at each aliquot's intake.
#pragma once

#include <string>
#include <vector>

#include "sim/run/run_record.h"
#include "sim/run/run_trace.h"

namespace sim::report {

// The sections, HTML; the names of their plots go on `names`. "" when the run has no model of
// what the water carries or no storm.
std::string quality_sections(const run::RunRecord& r, const run::RunTrace& trace,
                             std::vector<std::string>& names);

}  // namespace sim::report
