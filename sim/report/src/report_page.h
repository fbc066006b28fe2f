// The report page's frame: one HTML document with its style sheets, its chart code and its
// self-check inline.
#pragma once

#include <string>
#include <vector>

namespace sim::report {

// A whole page around `body` (HTML). Each <div class="chart" data-plot="NAME"> in it is drawn
// from the JSON in its <script type="application/json" id="data-NAME"> (TimePlot::json) by the
// shared chart code. A script then checks that each plot named in `plots` was drawn with
// something in it, that nothing was loaded from elsewhere and that no script failed, and writes
// the result into <p id="report-check" data-status="ok|failed">.
std::string report_page(const std::string& title, const std::string& body,
                        const std::vector<std::string>& plots);

}  // namespace sim::report
