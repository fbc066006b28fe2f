// Times and numbers as the field team reads them.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

#include "sim/analysis/analysis.h"

namespace sim::analysis {

// Formats numbers, dates and durations for the reports, each function working from its arguments
// alone. Times are cut to whole seconds, not rounded. num_text() gives a dash for NaN and takes
// the minus off a value that rounds to zero: -0.04 with one decimal becomes 0.0, while -0.5 keeps
// its sign.
std::string num_text(double v, int decimals) {
  if (std::isnan(v)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s = buf;
  if (s == "-0" || s.rfind("-0.", 0) == 0) {
    // "-0.0" reads as a figure of its own; a value that rounds to zero has no sign.
    if (s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  }
  return s;
}

std::string utc_text(int64_t unix_s) {
  // Days from the civil calendar (proleptic Gregorian), without the C library's time zone.
  int64_t days = unix_s >= 0 ? unix_s / 86400 : (unix_s - 86399) / 86400;
  // Must come before days is shifted. Rounding down above keeps it from 0 to 86399: -1 gives day
  // -1 and 23:59:59.
  const int64_t secs = unix_s - days * 86400;
  // Counts days from 1 March of year 0, so a leap day ends its year. Day 0 becomes 719468 and
  // comes out as 1970-01-01.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char buf[128];
  std::snprintf(buf, sizeof buf,
                "%04" PRId64 "-%02" PRId64 "-%02" PRId64 "T%02" PRId64 ":%02" PRId64 ":%02" PRId64
                "Z",
                y, m, d, secs / 3600, (secs / 60) % 60, secs % 60);
  return buf;
}

std::string elapsed_text(uint64_t us) {
  const uint64_t s = us / 1000000;
  char buf[96];
  // 90061 s reads 1d 01:01:01.
  if (s >= 86400) {
    std::snprintf(buf, sizeof buf, "%" PRIu64 "d %02" PRIu64 ":%02" PRIu64 ":%02" PRIu64, s / 86400,
                  (s / 3600) % 24, (s / 60) % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64, s / 3600,
                  (s / 60) % 60, s % 60);
  }
  return buf;
}

std::string span_text(uint64_t us) {
  const uint64_t s = us / 1000000;
  const uint64_t d = s / 86400, h = (s / 3600) % 24, m = (s / 60) % 60;
  std::string out;
  auto part = [&out](uint64_t n, const char* unit) {
    if (!out.empty()) out += ' ';
    out += std::to_string(n) + ' ' + unit;
  };
  if (d > 0) part(d, "d");
  if (h > 0) part(h, "h");
  // Minutes are dropped once there are days, and seconds show only below a minute: 90061 s reads 1
  // d 1 h, and zero reads 0 s.
  if (m > 0 && d == 0) part(m, "min");
  if (s < 60) part(s, "s");
  return out;
}

}  // namespace sim::analysis
