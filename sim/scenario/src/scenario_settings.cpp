/*
 * Lists the settings a scenario ran with as pairs of dotted path and text. The stored TOML is
 * parsed again, the seed, duration and start actually in force are laid over it, and flatten walks
 * the tree down to its values.
 */
#include "sim/scenario/scenario_settings.h"

#include <toml++/toml.h>

#include <cstdint>
#include <cstdio>
#include <sstream>

#include "sim/scenario/time_text.h"

namespace sim::scenario {

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// Without format flags a string comes out quoted with its line breaks escaped, which keeps a value
// on one line.
std::string text_of(const toml::node& n) {
  std::ostringstream s;
  n.visit([&s](const auto& v) { s << toml::toml_formatter(v, toml::format_flags::none); });
  return s.str();
}

// 64-bit FNV-1a, wrapping on overflow. The unsigned char keeps bytes above 127 from sign-extending
// into the high bits; the buffer holds 16 hex digits and the terminator.
std::string digest_of(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Tables extend the path with a dot, arrays of tables with an index, as in
// "quality.constituent[0].name". An empty table adds nothing.
void flatten(const std::string& path, const toml::node& n, Settings& out) {
  if (const toml::table* t = n.as_table()) {
    for (auto&& [k, v] : *t)
      flatten(path.empty() ? std::string(k.str()) : path + "." + std::string(k.str()), v, out);
    return;
  }
  if (const toml::array* a = n.as_array()) {
    // Tested before the kind of array, so a long array of tables is summed up too.
    if (a->size() > kMostListed) {
      out.emplace_back(path,
                       std::to_string(a->size()) + " entries, digest " + digest_of(text_of(n)));
    } else if (a->is_homogeneous(toml::node_type::table)) {
      for (size_t i = 0; i < a->size(); ++i)
        flatten(path + "[" + std::to_string(i) + "]", (*a)[i], out);
    } else {
      // On one line, whatever its length.
      std::string text = "[";
      for (size_t i = 0; i < a->size(); ++i) text += (i ? ", " : "") + text_of((*a)[i]);
      out.emplace_back(path, text + "]");
    }
    return;
  }
  out.emplace_back(path, text_of(n));
}

}  // namespace

Settings scenario_settings(const Scenario& sc) {
  toml::table root = toml::parse(sc.tables_toml);
  // What the command line may set after the file (--seed, --duration, --start), as run.
  root.insert_or_assign("seed", static_cast<int64_t>(sc.seed));
  root.insert_or_assign("duration", format_duration(sc.duration_us));
  root.insert_or_assign("start", format_date_time_s(sc.device.wall_clock_start_s));
  Settings out;
  flatten("", root, out);
  return out;
}

}  // namespace sim::scenario
