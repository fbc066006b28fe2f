// Durations, ISO 8601 date-times and timestamps as text.
#include "sim/scenario/time_text.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>

namespace sim::scenario {

namespace {

// Converts between text and two kinds of time: durations in microseconds and date-times in Unix
// seconds. Parsing reports bad text through an empty optional, and for durations also through a
// reason that duration_problem_text words. Calendar dates pass through a day count from
// 1970-01-01, with one helper for each direction. The functions keep no state between calls.
constexpr TimeUs kUsPerS = 1000000;

// Reads exactly n digits at pos. On failure out may hold a partial number, so it counts only when
// the result is true. The length test comes first and keeps the loop inside the text.
bool digits(const std::string& s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Civil date of a day count since 1970-01-01 (the inverse of days_from_civil).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of the counted year. Day
  // 0 of 1970 becomes 719468: era 4, day 135080 of the era, year 369 in it, day 306 of the year,
  // which is 1 January 1970.
  z += 719468;
  // Division truncates towards zero, so negative values are shifted first to round down.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// The month must be 1..12, since it indexes the table; parse_date_time tests it before calling.
unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

// January and February count as months 10 and 11 of the previous year, which puts the leap day
// last. The date is not validated here.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Sums one or more terms such as "1h30m", in any order and with repeated units allowed. Signs and
// spaces are syntax errors.
DurationReading read_duration(const std::string& text) {
  const auto refuse = [](DurationProblem p) { return DurationReading{std::nullopt, p}; };
  if (text.empty()) return refuse(DurationProblem::kSyntax);
  // The whole text is read before a value is judged, so that a bad term anywhere is named as
  // such rather than as a value out of range.
  TimeUs total = 0;
  bool too_long = false;
  bool partial = false;
  size_t i = 0;
  while (i < text.size()) {
    // The number: digits, optionally a decimal point and more digits.
    const size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    const size_t whole_end = i;
    size_t frac_start = i;
    if (i < text.size() && text[i] == '.') {
      frac_start = ++i;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
      if (i == frac_start) return refuse(DurationProblem::kSyntax);
    }
    const size_t frac_end = i;
    if (i == start) return refuse(DurationProblem::kSyntax);
    // The unit.
    TimeUs unit = 0;
    // Two-letter units are tried before "m"; otherwise "5ms" would be read as 5 minutes followed
    // by a stray "s".
    if (text.compare(i, 2, "ms") == 0) {
      unit = 1000, i += 2;
    } else if (text.compare(i, 2, "us") == 0) {
      unit = 1, i += 2;
    } else if (i < text.size() && text[i] == 'd') {
      unit = 86400 * kUsPerS, ++i;
    } else if (i < text.size() && text[i] == 'h') {
      unit = 3600 * kUsPerS, ++i;
    } else if (i < text.size() && text[i] == 'm') {
      unit = 60 * kUsPerS, ++i;
    } else if (i < text.size() && text[i] == 's') {
      unit = kUsPerS, ++i;
    } else {
      return refuse(DurationProblem::kSyntax);
    }
    // Once out of range, the remaining terms are still checked for syntax but no longer
    // calculated.
    if (too_long) continue;
    // Whole units, stopping as soon as the term is out of range (nothing can overflow).
    TimeUs whole = 0;
    for (size_t k = start; k < whole_end && !too_long; ++k) {
      whole = whole * 10 + static_cast<TimeUs>(text[k] - '0');
      too_long = whole > kMaxDurationUs / unit;
    }
    // The decimal places in microseconds, exactly: Horner's scheme from the last digit, each
    // step a division by ten that must leave no remainder. (A remainder in any step means
    // the fraction of the unit is not a whole number of microseconds.) The value stays below
    // one unit throughout.
    TimeUs part = 0;
    // For "0.25s" the 5 gives 5000000 / 10 = 500000, then the 2 gives 2500000 / 10 = 250000. For
    // "0.5us" the first step has 5 left over, so partial is set.
    for (size_t k = frac_end; k > frac_start && !partial; --k) {
      const TimeUs v = part + static_cast<TimeUs>(text[k - 1] - '0') * unit;
      partial = v % 10 != 0;
      part = v / 10;
    }
    if (too_long) continue;
    total += whole * unit + part;  // at most twice kMaxDurationUs plus a day: no overflow
    too_long = total > kMaxDurationUs;
  }
  // Too long takes precedence over a fractional microsecond when both occur.
  if (too_long) return refuse(DurationProblem::kTooLong);
  if (partial) return refuse(DurationProblem::kPartOfAMicrosecond);
  return DurationReading{total, DurationProblem::kNone};
}

std::optional<TimeUs> parse_duration(const std::string& text) {
  return read_duration(text).value;
}

std::string duration_problem_text(DurationProblem problem) {
  switch (problem) {
    case DurationProblem::kNone:
      break;
    case DurationProblem::kSyntax:
      return "use a number and a unit: d, h, m, s, ms, us";
    case DurationProblem::kTooLong:
      return "longer than " + format_duration(kMaxDurationUs) + ", the most a duration may be";
    case DurationProblem::kPartOfAMicrosecond:
      return "not a whole number of microseconds";
  }
  return "";
}

// Accepts only whole seconds and requires a zone, either Z or an offset such as +02:00. Leap
// seconds (60) are refused.
std::optional<int64_t> parse_date_time(const std::string& s) {
  int y, mo, d, h, mi, sec;
  // The size test must precede the indexed characters. Twenty is 19 for date and time plus at
  // least one for the zone.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  // The month is tested first because days_in_month uses it as an index.
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > days_in_month(y, mo) || h > 23 ||
      mi > 59 || sec > 59) {
    return std::nullopt;
  }
  int64_t offset_s = 0;
  const std::string zone = s.substr(19);
  if (zone == "Z" || zone == "z") {
    offset_s = 0;
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) ||
        zone[3] != ':' || !digits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Subtracted at the end: 12:00 at +02:00 is 10:00 UTC.
    offset_s = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  const int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return days * 86400 + h * 3600 + mi * 60 + sec - offset_s;
}

// The output is UTC. Microseconds are cut, not rounded, to milliseconds and must be below 1000000
// to fit three digits.
std::string format_date_time(int64_t unix_seconds, uint32_t micros) {
  int64_t days = unix_seconds / 86400;
  int64_t rem = unix_seconds % 86400;
  // Times before 1970 leave a negative remainder: -1 becomes second 86399 of day -1, or
  // 1969-12-31T23:59:59.
  if (rem < 0) rem += 86400, --days;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02u-%02uT%02d:%02d:%02d.%03uZ", y, m, d,
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                static_cast<int>(rem % 60), static_cast<unsigned>(micros / 1000));
  return buf;
}

// Keeps the first 19 characters, which end at the seconds for a four-digit year.
std::string format_date_time_s(int64_t unix_seconds) {
  std::string s = format_date_time(unix_seconds);
  return s.substr(0, 19) + "Z";
}

// Cuts to milliseconds and shows days only when there are any: 90061001000 gives "1d
// 01:01:01.001".
std::string format_elapsed(TimeUs us) {
  const uint64_t ms = us / 1000;
  const uint64_t days = ms / 86400000;
  char buf[48];
  const unsigned h = static_cast<unsigned>(ms / 3600000 % 24);
  const unsigned m = static_cast<unsigned>(ms / 60000 % 60);
  const unsigned s = static_cast<unsigned>(ms / 1000 % 60);
  const unsigned frac = static_cast<unsigned>(ms % 1000);
  if (days > 0) {
    std::snprintf(buf, sizeof buf, "%" PRIu64 "d %02u:%02u:%02u.%03u", days, h, m, s, frac);
  } else {
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03u", h, m, s, frac);
  }
  return buf;
}

// Exact, and readable again by read_duration: 5400000000 gives "1h30m".
std::string format_duration(TimeUs us) {
  if (us == 0) return "0s";
  std::string out;
  struct Unit {
    TimeUs us;
    const char* name;
  } units[] = {{86400 * kUsPerS, "d"}, {3600 * kUsPerS, "h"}, {60 * kUsPerS, "m"},
               {kUsPerS, "s"},         {1000, "ms"},          {1, "us"}};
  // Must run from the largest unit down, as each step passes on only its remainder. Units that
  // would be zero are left out.
  for (const Unit& u : units) {
    if (us >= u.us) {
      out += std::to_string(us / u.us) + u.name;
      us %= u.us;
    }
  }
  return out;
}

}  // namespace sim::scenario
