// [rating]: the site's section and its figures, each key only where the section uses it.
// [water.recorded]: the file of a gauge's export and how it is laid out.
#include "scenario_site_read.h"

#include <filesystem>
#include <optional>

#include "sim/files/bounded_read.h"

namespace sim::scenario::site_read {

// Reads a site's rating and its recorded hydrograph from their TOML tables. read_rating takes the
// section first, because that decides which of the other keys may appear, and figures not given
// keep their defaults. read_recorded gathers a RecordingLayout key by key, and only then opens the
// CSV file and parses it with that layout. Refusals go through r.fail with the node at fault, and
// the lines after them rely on it not returning.
world::Rating read_rating(Reader& r) {
  world::Rating rating;
  const auto name = r.string("section");
  if (!name) r.fail(r.node(), "section", "missing: rectangular, trapezoidal, vnotch or pipe");
  const auto section = world::section_from_name(*name);
  if (!section) {
    r.fail(*r.node().get("section"), "section",
           "unknown section \"" + *name + "\" (rectangular, trapezoidal, vnotch, pipe)");
  }
  rating.section = *section;
  using S = world::Section;
  const bool manning = *section != S::VNotch;
  // Set ahead of the key loop, so an `n` in the file still overrides it.
  if (*section == S::Pipe) rating.manning_n = 0.013;  // a concrete pipe
  // `used` says whether the chosen section takes the key; zero_cm belongs to all of them.
  struct Key {
    const char* key;
    double* value;
    bool used;
    double lo, hi;
    const char* range;
  } keys[] = {
      {"n", &rating.manning_n, manning, 0.005, 0.3, "must be 0.005..0.3 (Manning's n)"},
      {"slope", &rating.slope, manning, 1e-6, 1, "must be 0.000001..1 m/m"},
      {"bottom_width_m", &rating.bottom_width_m,
       *section == S::Rectangular || *section == S::Trapezoidal, 0.01, 1000,
       "must be 0.01..1000 m"},
      {"side_slope", &rating.side_slope, *section == S::Trapezoidal, 0, 100,
       "must be 0..100 (horizontal per vertical)"},
      {"diameter_m", &rating.diameter_m, *section == S::Pipe, 0.01, 20, "must be 0.01..20 m"},
      {"notch_angle_deg", &rating.notch_angle_deg, *section == S::VNotch, 10, 170,
       "must be 10..170 degrees"},
      {"weir_coefficient", &rating.weir_coefficient, *section == S::VNotch, 0.1, 10,
       "must be 0.1..10 (SI units)"},
      {"zero_cm", &rating.zero_cm, true, -1000, 1000, "must be -1000..1000 cm"},
  };
  for (const Key& k : keys) {
    // Keys the section does not use are asked for as well, so that a diameter_m in a vnotch rating
    // is refused by name instead of being passed over.
    const auto v = r.number(k.key, k.lo, k.hi, k.range);
    if (!v) continue;
    if (!k.used) r.fail(*r.node().get(k.key), k.key, "not a key of a " + *name + " rating");
    *k.value = *v;
  }
  return rating;
}

// `rating` may be null for a site without one; then only a depth column is accepted. The result is
// shared and read-only.
std::shared_ptr<const Recording> read_recorded(Reader& r, const std::string& scenario_file,
                                               const world::Rating* rating) {
  RecordingLayout layout;
  const auto file = r.string("file");
  if (!file) r.fail(r.node(), "file", "missing: the CSV file, relative to the scenario");
  if (file->empty()) r.fail(*r.node().get("file"), "file", "must not be empty");
  // Kept for the errors that turn up only once the file is read, so they still point at the `file`
  // key.
  const toml::node& file_node = *r.node().get("file");
  if (auto v = r.string("time_column")) layout.time_column = *v;
  const auto depth = r.string("depth_column");
  const auto flow = r.string("flow_column");
  if (depth && flow) {
    r.fail(*r.node().get("flow_column"), "flow_column",
           "give depth_column or flow_column, not both");
  }
  if (!depth && !flow)
    r.fail(r.node(), "depth_column", "missing: the column of the depth (or flow_column)");
  // Exactly one of the two columns is set from here on, so the choice below never dereferences an
  // empty optional.
  layout.flow = flow.has_value();
  layout.value_column = flow ? *flow : *depth;
  if (layout.flow && rating == nullptr) {
    r.fail(*r.node().get("flow_column"), "flow_column",
           "a flow needs the site's [rating] to give the depth");
  }
  const auto unit = r.string("unit");
  if (!unit) {
    r.fail(r.node(), "unit",
           layout.flow ? "missing: the flow's unit (L/s, m3/s, ft3/s)"
                       : "missing: the depth's unit (m, cm, mm, ft, in)");
  }
  // The kind of column picks the list of units, so "cm" is known for a depth but refused for a
  // flow.
  const std::optional<double> scale = layout.flow ? flow_unit_m3s(*unit) : depth_unit_cm(*unit);
  if (!scale) {
    r.fail(*r.node().get("unit"), "unit",
           "unknown unit \"" + *unit + "\" for a " +
               (layout.flow ? "flow (L/s, m3/s, ft3/s)" : "depth (m, cm, mm, ft, in)"));
  }
  layout.scale = *scale;
  if (auto v = r.string("time_zone")) {
    // The parse result is stored first and then tested: an empty one means the text was no offset.
    // Without the key the layout's default stands.
    layout.zone_offset_min = parse_zone_offset(*v);
    if (!layout.zone_offset_min) {
      r.fail(*r.node().get("time_zone"), "time_zone",
             "expected an offset from UTC such as \"+02:00\", \"-05:00\" or \"Z\"");
    }
  }
  if (auto v = r.string("delimiter")) {
    if (*v != "," && *v != ";" && *v != "\t") {
      r.fail(*r.node().get("delimiter"), "delimiter", "expected \",\", \";\" or \"\\t\"");
    }
    // The check above leaves only one-character strings, so the first character is the whole
    // value.
    layout.delimiter = (*v)[0];
  }
  if (auto v = r.string("decimal")) {
    if (*v != "." && *v != ",")
      r.fail(*r.node().get("decimal"), "decimal", "expected \".\" or \",\"");
    layout.decimal = (*v)[0];
  }
  // Compared once both are settled, since each is valid alone: "," for both would leave no way to
  // tell a fraction from the next field.
  if (layout.decimal == layout.delimiter) {
    r.fail(*r.node().get("decimal"), "decimal", "is also the delimiter");
  }
  if (auto v = r.integer("skip_lines", 0, 1000, "must be 0..1000 lines")) {
    layout.skip_lines = static_cast<int>(*v);
  }
  if (auto v = r.duration("max_gap")) {
    if (*v == 0) r.fail(*r.node().get("max_gap"), "max_gap", "must be longer than 0");
    layout.max_gap_us = *v;
  }
  if (auto v = r.string("long_gap")) {
    if (*v != "refuse" && *v != "hold") {
      r.fail(*r.node().get("long_gap"), "long_gap", "expected \"refuse\" or \"hold\"");
    }
    layout.hold_long_gaps = *v == "hold";
  }
  // The whole table is dealt with before the disk is touched, so a mistake in a key is reported
  // ahead of a file that cannot be read.
  r.finish();

  // Beside the scenario, as its author sees it; an absolute path as it is.
  namespace fs = std::filesystem;
  const fs::path named(*file);
  // "runs/a.toml" naming "g.csv" gives "runs/g.csv"; a bare "a.toml" has an empty parent path,
  // which leaves "g.csv" relative to the working directory.
  const std::string path = named.is_absolute()
                               ? named.string()
                               : (fs::path(scenario_file).parent_path() / named).string();
  std::string why;
  const std::optional<std::string> text = files::read_bounded(path, kRecordingMaxBytes, why);
  if (!text) r.fail(file_node, "file", path + ": " + why);
  // A RecordingError is turned into a failure at the `file` key; other exceptions pass through
  // unchanged.
  try {
    return std::make_shared<const Recording>(parse_recording(*text, path, layout, rating));
  } catch (const RecordingError& e) {
    r.fail(file_node, "file", e.what());
  }
}

}  // namespace sim::scenario::site_read
