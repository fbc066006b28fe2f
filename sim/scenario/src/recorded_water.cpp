// A gauge's CSV export read strictly: every row is a reading, a missing value or a refusal
// naming its line. The readings become the depth over scenario time (recording_profile()).
#include "sim/scenario/recorded_water.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "sim/scenario/time_text.h"

namespace sim::scenario {

namespace {

// Strips spaces and tabs alone, so a carriage return must be taken off before. The result is a
// view into the argument and is valid no longer than the text behind it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The fields of one line: split at `delim`, a field in double quotes may hold the delimiter and
// "" for a quote. Nothing when a quote is left open.
std::optional<std::vector<std::string>> split(std::string_view line, char delim) {
  std::vector<std::string> out;
  // `i` walks the line once. After each field it stands on the delimiter, or is npos when the line
  // has ended.
  size_t i = 0;
  // A delimiter at the very end still opens one more field: "a,b," gives "a", "b" and an empty
  // third. That keeps the field count comparable with the header's when the last value is blank.
  while (true) {
    std::string field;
    while (i < line.size() && line[i] == ' ') ++i;
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (true) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == '"') {
          // A doubled quote is tested before a closing one, so "a""b" in quotes yields a"b and the
          // field stays open.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += line[i++];
      }
      // Between the closing quote and the next delimiter only spaces and tabs may stand. A quoted
      // field keeps its inner blanks, whereas an unquoted one is trimmed.
      const size_t end = line.find(delim, i);
      if (!trim(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i))
               .empty()) {
        return std::nullopt;  // text after the closing quote
      }
      i = end;
    } else {
      const size_t end = line.find(delim, i);
      field = std::string(trim(line.substr(i, end == std::string_view::npos ? end : end - i)));
      i = end;
    }
    out.push_back(std::move(field));
    if (i == std::string_view::npos) return out;
    ++i;  // past the delimiter
  }
}

// Reads exactly `n` digits starting at `at`. The length test comes first, so callers may ask
// beyond the end and get false. After a failure `value` may hold a partial number and must not be
// used.
bool digits(std::string_view s, size_t at, size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (size_t k = at; k < at + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    value = value * 10 + (s[k] - '0');
  }
  return true;
}

// "+hh:mm", "+hhmm", "+hh", "-..." or "Z" as minutes east of UTC.
std::optional<int> zone_minutes(std::string_view z) {
  if (z == "Z" || z == "z") return 0;
  if (z.size() < 3 || (z[0] != '+' && z[0] != '-')) return std::nullopt;
  int h = 0, m = 0;
  if (!digits(z, 1, 2, h)) return std::nullopt;
  // The length tells the forms apart: 6 with a colon, 5 without one, 3 for hours alone. Other
  // lengths are refused, so "+1:00" doesn't pass as some other offset.
  if (z.size() == 6 && z[3] == ':') {
    if (!digits(z, 4, 2, m)) return std::nullopt;
  } else if (z.size() == 5) {
    if (!digits(z, 3, 2, m)) return std::nullopt;
  } else if (z.size() != 3) {
    return std::nullopt;
  }
  // Offsets run to 18:00 either way, that bound included. "+05:30" gives 5 * 60 + 30 = 330 and
  // "-0330" gives -210.
  if (h > 18 || m > 59 || (h == 18 && m > 0)) return std::nullopt;
  const int total = h * 60 + m;
  return z[0] == '-' ? -total : total;
}

// 2000 is a leap year because 400 divides it; 1900 is not, since 100 divides it and 400 doesn't.
bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Cuts long text after 40 bytes, which keeps a message short when a whole line has landed in one
// field.
std::string quoted(const std::string& s) {
  constexpr size_t kShown = 40;
  return "\"" + (s.size() > kShown ? s.substr(0, kShown) + "..." : s) + "\"";
}

// A number as the gauge writes it, with its decimal mark; nothing unless the whole field is one.
std::optional<double> number(std::string text, char decimal) {
  // With a comma as the mark, "1,5" becomes "1.5" for from_chars. A point is then refused, because
  // "1.234" could have meant a thousands separator.
  if (decimal != '.') {
    for (char& c : text) {
      if (c == '.') return std::nullopt;  // a point where a comma is the decimal mark
      if (c == decimal) c = '.';
    }
  }
  std::string_view s = text;
  // from_chars takes no leading plus, so it is dropped here. "+-5" keeps its plus and is therefore
  // refused below.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Comparing `end` with the end of the text refuses trailing characters such as the unit in
  // "1.2m". The isfinite() test is needed because from_chars also accepts "inf" and "nan".
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// A field that says "no reading here".
bool missing_value(const std::string& s) {
  return s.empty() || s == "NA" || s == "NaN" || s == "nan" || s == "-";
}

std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string iso(int64_t unix_us) {
  // Rounds toward minus infinity so that the microseconds left over stay in 0..999999. For -1 the
  // second is -1 and the rest 999999; plain division would give second 0 and a negative rest.
  const int64_t s = unix_us >= 0 ? unix_us / 1000000 : -((-unix_us + 999999) / 1000000);
  return format_date_time(s, static_cast<uint32_t>(unix_us - s * 1000000));
}

}  // namespace

// The factor that turns one unit into centimetres. Names must match exactly, case included, and an
// unknown one gives nothing.
std::optional<double> depth_unit_cm(const std::string& unit) {
  if (unit == "m") return 100.0;
  if (unit == "cm") return 1.0;
  if (unit == "mm") return 0.1;
  if (unit == "ft") return 30.48;
  if (unit == "in") return 2.54;
  return std::nullopt;
}

// The factor that turns one unit into cubic metres per second, the measure parse_recording() hands
// to the rating.
std::optional<double> flow_unit_m3s(const std::string& unit) {
  if (unit == "m3/s") return 1.0;
  if (unit == "L/s") return 0.001;
  if (unit == "ft3/s") return 0.028316846592;
  return std::nullopt;
}

std::optional<int> parse_zone_offset(const std::string& text) {
  return zone_minutes(text);
}

// Reads fixed columns up to the minutes, then optional seconds, decimals and zone, and returns
// microseconds in UTC. A zone in the text wins over `zone_offset_min`. On failure `problem` says
// why, without the line, which parse_recording() adds.
std::optional<int64_t> parse_timestamp(const std::string& text, std::optional<int> zone_offset_min,
                                       std::string& problem) {
  const std::string_view s = text;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The length test stands before the single-character lookups, so s[4] to s[13] are read only
  // when the text has at least 16 characters.
  if (!digits(s, 0, 4, y) || s.size() < 16 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi)) {
    problem = "not a date and time YYYY-MM-DD hh:mm[:ss]";
    return std::nullopt;
  }
  size_t i = 16;
  int64_t micros = 0;
  if (i < s.size() && s[i] == ':') {
    if (!digits(s, i + 1, 2, sec)) {
      problem = "bad seconds";
      return std::nullopt;
    }
    i += 3;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
      ++i;
      // The worth of the next decimal in microseconds: ".25" adds 2 * 100000 and 5 * 10000, giving
      // 250000. It reaches 0 after six digits, and a seventh is refused rather than rounded away.
      int64_t scale = 100000;
      const size_t first = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (scale == 0) {
          problem = "more than six decimals of a second";
          return std::nullopt;
        }
        micros += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
      if (i == first) {
        problem = "no digits after the decimal mark of the seconds";
        return std::nullopt;
      }
    }
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested first because it indexes kDays. February gains a day in a leap year, and a
  // leap second (:60) is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap(y)) || h > 23 || mi > 59 ||
      sec > 59) {
    problem = "no such date or time";
    return std::nullopt;
  }
  std::optional<int> zone;
  // Whatever follows the time must be a zone in full, so trailing text can't slip through as local
  // time.
  if (i < s.size()) {
    zone = zone_minutes(s.substr(i));
    if (!zone) {
      problem = "bad time zone \"" + std::string(s.substr(i)) +
                "\" (Z, +hh:mm, +hhmm or +hh, or nothing for local time)";
      return std::nullopt;
    }
  } else if (zone_offset_min) {
    zone = zone_offset_min;
  } else {
    problem = "local time without a zone: give water.recorded.time_zone (\"+01:00\")";
    return std::nullopt;
  }
  const int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const int64_t local_s = days * 86400 + h * 3600 + mi * 60 + sec;
  // East of UTC the local clock runs ahead, hence the minus: 01:00 at an offset of 60 minutes is
  // 00:00 UTC.
  return (local_s - int64_t{*zone} * 60) * 1000000 + micros;
}

// Throws RecordingError at the first bad line, so a caller never gets part of a file. What it
// returns has at least one reading and strictly rising times, and recording_profile() depends on
// both.
Recording parse_recording(const std::string& text, const std::string& file,
                          const RecordingLayout& layout, const world::Rating* rating) {
  Recording rec;
  rec.file = file;
  auto fail = [&](size_t line, const std::string& why) -> RecordingError {
    return RecordingError(file + ":" + std::to_string(line) + ": " + why);
  };
  // Checked before the first row, so `*rating` below is never reached with a null pointer.
  if (layout.flow && rating == nullptr) {
    throw RecordingError(file + ": a flow needs the site's [rating] to give the depth");
  }
  std::string_view all = text;
  // Left in place, the mark would become part of the first column's name and the lookup would
  // fail.
  if (all.substr(0, 3) == "\xEF\xBB\xBF") all.remove_prefix(3);  // a byte-order mark
  std::optional<std::vector<std::string>> header;
  size_t time_col = 0, value_col = 0, line_no = 0;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Skipped lines are counted too, so the numbers in messages are those an editor shows.
    if (line_no <= static_cast<size_t>(layout.skip_lines)) continue;
    if (trim(line).empty() || trim(line).front() == '#') continue;
    if (line.find('\0') != std::string_view::npos) throw fail(line_no, "holds a NUL byte");
    auto fields = split(line, layout.delimiter);
    if (!fields) throw fail(line_no, "a quoted field is not closed, or text follows its quote");
    if (!header) {
      // The first line that is neither skipped, blank nor a # comment is the header, whatever it
      // holds.
      header = std::move(fields);
      auto column = [&](const std::string& name, const char* key) {
        // Names must match exactly; if two columns share a name, the leftmost is used.
        for (size_t c = 0; c < header->size(); ++c) {
          if ((*header)[c] == name) return c;
        }
        std::string names;
        for (const std::string& h : *header) names += (names.empty() ? "" : ", ") + quoted(h);
        throw fail(line_no, std::string("no column ") + quoted(name) + " (water.recorded." + key +
                                ") in the header; its columns: " + names);
      };
      time_col = column(layout.time_column, "time_column");
      value_col = column(layout.value_column, layout.flow ? "flow_column" : "depth_column");
      continue;
    }
    // Equal counts also guarantee that `time_col` and `value_col`, found in the header, are valid
    // indexes into this row.
    if (fields->size() != header->size()) {
      throw fail(line_no, "has " + std::to_string(fields->size()) + " fields, the header " +
                              std::to_string(header->size()));
    }
    std::string problem;
    const std::optional<int64_t> at =
        parse_timestamp((*fields)[time_col], layout.zone_offset_min, problem);
    if (!at) throw fail(line_no, "bad timestamp " + quoted((*fields)[time_col]) + ": " + problem);
    // An equal timestamp is refused as well: recording_profile() divides by the time between
    // neighbouring readings. The test precedes the one for a missing value, so a row without a
    // reading must also come after the last reading.
    if (!rec.readings.empty() && *at <= rec.readings.back().at_us) {
      throw fail(line_no, "timestamp " + quoted((*fields)[time_col]) +
                              " is not after the reading at line " +
                              std::to_string(rec.readings.back().line) + " (" +
                              iso(rec.readings.back().at_us) + ")");
    }
    const std::string& value_text = (*fields)[value_col];
    if (missing_value(value_text)) {
      // Counted but not stored, so a run of missing rows widens the gap between the readings
      // around it and can exceed max_gap below.
      ++rec.missing;
      continue;
    }
    const char* what = layout.flow ? "flow" : "depth";
    const std::optional<double> v = number(value_text, layout.decimal);
    if (!v)
      throw fail(line_no, std::string("bad ") + what + " " + quoted(value_text) + ": not a number");
    double depth_cm = 0;
    if (layout.flow) {
      const double q = *v * layout.scale;
      if (q < 0) throw fail(line_no, "a flow of " + value_text + " is negative");
      const std::optional<double> d = world::depth_for_flow_cm(*rating, q);
      if (!d) {
        throw fail(line_no, "a flow of " + value_text + " is more than the " +
                                world::section_name(rating->section) + " carries by its rating (" +
                                number_text(world::max_flow_m3s(*rating) * 1000) + " L/s)");
      }
      depth_cm = *d;
    } else {
      depth_cm = *v * layout.scale;
    }
    // The same -1000..1000 cm that a depth written in the scenario itself must keep.
    if (depth_cm < -1000 || depth_cm > 1000) {
      throw fail(line_no, std::string("a ") + what + " of " + value_text + " gives a depth of " +
                              number_text(depth_cm) + " cm, outside -1000..1000 cm");
    }
    GaugeReading r{*at, depth_cm, static_cast<uint32_t>(line_no)};
    if (!rec.readings.empty()) {
      const GaugeReading& before = rec.readings.back();
      // Positive, because the timestamp was checked to be later. A gap of exactly max_gap still
      // passes.
      const TimeUs gap = static_cast<TimeUs>(*at - before.at_us);
      if (gap > layout.max_gap_us) {
        if (!layout.hold_long_gaps) {
          throw fail(line_no, "a gap of " + format_duration(gap) + " since the reading at line " +
                                  std::to_string(before.line) + " is longer than max_gap (" +
                                  format_duration(layout.max_gap_us) +
                                  "); long_gap = \"hold\" holds the reading before across it");
        }
        // Tells recording_profile() to hold the depth before and jump here instead of drawing a
        // line across the gap.
        r.step = true;
      }
    }
    if (rec.readings.size() == kRecordingMaxReadings) {
      throw fail(line_no, "more than " + std::to_string(kRecordingMaxReadings) + " readings");
    }
    rec.readings.push_back(r);
  }
  if (!header) throw RecordingError(file + ": no header line");
  if (rec.readings.empty()) throw RecordingError(file + ": no readings after the header");
  return rec;
}

// Shifts the readings so that `start_us` becomes time 0 and returns nothing, with `why` set,
// unless they span the whole run. Expects at least one reading, since front() and back() are read
// unchecked.
std::optional<world::Profile> recording_profile(const Recording& r, int64_t start_us,
                                                TimeUs duration_us, std::string& why) {
  const std::vector<GaugeReading>& rs = r.readings;
  const int64_t end_us = start_us + static_cast<int64_t>(duration_us);
  if (rs.front().at_us > start_us || rs.back().at_us < end_us) {
    why = r.file + ": the recording runs from " + iso(rs.front().at_us) + " to " +
          iso(rs.back().at_us) + "; the run, from " + iso(start_us) + " to " + iso(end_us) +
          ", is not inside it";
    return std::nullopt;
  }
  // The last reading at or before power-on, and the depth then.
  size_t i = 0;
  while (i + 1 < rs.size() && rs[i + 1].at_us <= start_us) ++i;
  double first = rs[i].depth_cm;
  // Power-on between two readings gets the depth on the line between them: 20 cm at 10:00 and 30
  // cm at 10:10 give 24 cm at 10:04. Before a step the earlier depth simply holds.
  if (i + 1 < rs.size() && !rs[i + 1].step && rs[i].at_us < start_us) {
    const double f = static_cast<double>(start_us - rs[i].at_us) /
                     static_cast<double>(rs[i + 1].at_us - rs[i].at_us);
    first += f * (rs[i + 1].depth_cm - rs[i].depth_cm);
  }
  std::vector<world::Point> points{{0, first}};
  for (size_t j = i + 1; j < rs.size(); ++j) {
    const TimeUs t = static_cast<TimeUs>(rs[j].at_us - start_us);
    // Two points at one time make the jump, the old depth first; in the other order the line would
    // slope across the gap.
    if (rs[j].step) points.push_back({t, rs[j - 1].depth_cm});
    points.push_back({t, rs[j].depth_cm});
    // Stops only after adding a point at or beyond the end, so the last stretch of the run has
    // both its ends.
    if (t >= duration_us) break;
  }
  return world::Profile::from_points(points);
}

}  // namespace sim::scenario
