// The report page's frame: one HTML document with its style sheet and its self-check inline.
#pragma once

#include <string>
#include <vector>

namespace sim::report {

// A whole page around `body` (HTML). Its script checks, once loaded, that each plot named in
// `plots` is an <svg data-plot="NAME"> with something drawn in it and that no script failed,
// and writes the result into <p id="report-check" data-status="ok|failed">.
std::string report_page(const std::string& title, const std::string& body,
                        const std::vector<std::string>& plots);

}  // namespace sim::report
