// The report page's charts of what the water carried: one a storm, its flow, the concentration
// of the first constituent and a mark at each aliquot's intake.
#pragma once

#include <string>
#include <vector>

#include "sim/report/run_report.h"
#include "sim/report/trace_plot.h"

namespace sim::report {

// The sections, HTML; the names of their plots go on `names`. "" when the run has no model of
// what the water carries or no storm.
std::string quality_sections(const AnalysedRun& r, const TracePlot& trace,
                             std::vector<std::string>& names);

}  // namespace sim::report
