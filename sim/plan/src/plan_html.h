// plan.html: the odds of each combination of settings for people who choose a site's settings,
// one self-contained page (inline SVG, no scripts).
#pragma once

#include <string>

#include "sim/plan/outcome.h"

namespace sim::plan {

std::string plan_html(const Json& plan, const Json& combinations);

}  // namespace sim::plan
