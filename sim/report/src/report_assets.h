// What report.html carries inline, compiled into the program (cmake/embed_assets.cmake): the
// chart code it shares with the operator console (page/charts.js, charts.css) and the vendored
// uPlot with its licence. Nothing is fetched when the page is opened.
#pragma once

#include <string_view>

namespace sim::report {

struct Asset {
  std::string_view path;  // "charts.js", "uplot.js", ...
  std::string_view content_type;
  std::string_view body;
};

// The asset called `path`; null when there is none.
const Asset* find_asset(std::string_view path);

}  // namespace sim::report
