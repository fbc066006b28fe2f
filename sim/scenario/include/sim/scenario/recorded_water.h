// A recorded hydrograph replayed as the site's water: a CSV of timestamps and depth (or flow),
// as gauges and loggers export it. Reading is strict: a row that cannot be read is refused with
// the file, its line and the reason, never skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/world/profile.h"
#include "sim/world/rating.h"

namespace sim::scenario {

// A recording that cannot be used; what() is "FILE:LINE: PROBLEM" (or "FILE: PROBLEM").
class RecordingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The most a recording may be: a year of one-minute readings is about 16 MiB and half a million
// rows; each reading is kept in memory for the run.
constexpr size_t kRecordingMaxBytes = size_t{32} << 20;
constexpr size_t kRecordingMaxReadings = 1000000;

// How a gauge laid its export out.
struct RecordingLayout {
  std::string time_column = "time";
  std::string value_column;  // the depth's or the flow's column, by its header name
  bool flow = false;         // the column is a flow, turned into depth by the site's rating
  // What one unit of the column is: cm for a depth, m3/s for a flow.
  double scale = 1.0;
  // Minutes east of UTC of the timestamps written without an offset; none: such a timestamp is
  // refused.
  std::optional<int> zone_offset_min;
  char delimiter = ',';
  char decimal = '.';
  int skip_lines = 0;                          // lines before the header (a logger's preamble)
  TimeUs max_gap_us = TimeUs{3600} * 1000000;  // readings further apart: a long gap
  bool hold_long_gaps = false;                 // false: a long gap is refused
};

// One reading: Unix microseconds, the depth in cm at the gauge, the line it came from. A reading
// marked `step` follows a long gap held: the one before holds until it.
struct GaugeReading {
  int64_t at_us;
  double depth_cm;
  uint32_t line;
  bool step = false;
};

struct Recording {
  std::string file;                    // as named in messages
  std::vector<GaugeReading> readings;  // in time order, at least one
  size_t missing = 0;                  // rows without a value (a gap in the readings)
};

// Unit names: a depth in "m", "cm", "mm", "ft" or "in" as its size in cm; a flow in "L/s",
// "m3/s" or "ft3/s" as its size in m3/s. Nothing for any other name.
std::optional<double> depth_unit_cm(const std::string& unit);
std::optional<double> flow_unit_m3s(const std::string& unit);

// A timestamp as loggers write it: "YYYY-MM-DD" then "T" or a space, "hh:mm", optional ":ss"
// and up to six decimals of a second, then "Z", "+hh:mm", "+hhmm", "+hh" or nothing (local
// time: `zone_offset_min` minutes east of UTC applies). Unix microseconds, or nothing with
// `problem` set.
std::optional<int64_t> parse_timestamp(const std::string& text, std::optional<int> zone_offset_min,
                                       std::string& problem);

// A zone offset as a scenario writes it ("+02:00", "-05:00", "Z"): minutes east of UTC.
std::optional<int> parse_zone_offset(const std::string& text);

// Reads `text` as `file` laid out by `layout`. A flow column needs `rating` (its inverse gives
// the depth). Throws RecordingError naming the file and line.
Recording parse_recording(const std::string& text, const std::string& file,
                          const RecordingLayout& layout, const world::Rating* rating);

// The recording as the depth over scenario time for a run that starts at `start_us` (Unix
// microseconds) and lasts `duration_us`: straight lines between readings, a held value across a
// long gap held. Empty with `why` set when the run is not inside the recording.
std::optional<world::Profile> recording_profile(const Recording& r, int64_t start_us,
                                                TimeUs duration_us, std::string& why);

}  // namespace sim::scenario
