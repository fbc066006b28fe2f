// The page and its assets, compiled into the program: nothing is fetched when the console runs.
#pragma once

#include <string_view>

namespace sim::dashboard {

struct Asset {
  std::string_view path;  // "/", "/console.js", ...
  std::string_view content_type;
  std::string_view body;
};

// The asset served at `path`; null when there is none.
const Asset* find_asset(std::string_view path);

}  // namespace sim::dashboard
