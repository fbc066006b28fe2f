// Round-number ticks and wall-clock time ticks.
#include "sim/report/scale.h"

#include <cmath>
#include <cstdio>

namespace sim::report {

namespace {

// Civil date of a day count since 1970-01-01 (proleptic Gregorian calendar).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // The count is moved so that day 0 falls on a 1 March, which puts the leap day last in its year.
  // Day 0 of the input becomes 719468: era 4, yoe 369, doy 306, mp 10, which gives 1 January and,
  // after the last line, 1970.
  z += 719468;
  // Division truncates towards zero, so a negative z is lowered first to get the floor; doe then
  // stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // The years counted here begin in March, so January and February belong to the next civil year.
  if (m <= 2) ++y;
}

// Rounds towards minus infinity, so that times before 1970 work: second -1 is day -1 with 86399
// seconds left over, not day 0 with a negative rest.
int64_t floor_div(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// The round step (1, 2 or 5 × 10^k) that splits `span` into at most `max_ticks` parts.
double round_step(double span, int max_ticks) {
  // The span must be positive, since its logarithm is taken; both callers see to that. A span of
  // 23 in 5 parts gives raw 4.6 and mag 1, so the step is 5.
  const double raw = span / std::max(1, max_ticks);
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  for (double f : {1.0, 2.0, 5.0, 10.0}) {
    if (f * mag >= raw) return f * mag;
  }
  return 10.0 * mag;
}

}  // namespace

std::pair<double, double> nice_range(double lo, double hi) {
  // Infinite ends, as y_range passes when a plot has no values, fall back to 0 to 1.
  if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) return {0.0, 1.0};
  if (lo == hi) {
    const double pad = lo == 0 ? 1.0 : std::fabs(lo) * 0.1;
    lo -= pad;
    hi += pad;
  }
  // The ends move outwards to multiples of the step: 3 to 26 has step 5 and becomes 0 to 30.
  const double step = round_step(hi - lo, 5);
  return {std::floor(lo / step) * step, std::ceil(hi / step) * step};
}

std::vector<Tick> value_ticks(double lo, double hi, int max_ticks, double min_step) {
  std::vector<Tick> ticks;
  if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) return ticks;
  double step = std::max(min_step, round_step(hi - lo, max_ticks));
  while ((hi - lo) / step > max_ticks) step *= 2;  // float rounding at the edge
  // Enough decimals for the step's leading digit: 0.5 gives 1, 20 gives 0. The small term keeps a
  // power of ten that lands just below its exponent from gaining a digit.
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  // Ticks are counted in whole steps, so rounding errors do not add up, and the tolerance keeps a
  // tick that lies right on an end.
  const int64_t first = static_cast<int64_t>(std::ceil(lo / step - 1e-9));
  const int64_t last = static_cast<int64_t>(std::floor(hi / step + 1e-9));
  for (int64_t i = first; i <= last; ++i) {
    const double v = static_cast<double>(i) * step;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, i == 0 ? 0.0 : v);
    ticks.push_back({v, buf});
  }
  return ticks;
}

std::vector<Tick> time_ticks(double t0_s, double t1_s, int64_t wall_start_s, int max_ticks) {
  static constexpr int64_t kSteps[] = {1,     2,     5,     10,    15,     30,    60,
                                       120,   300,   600,   900,   1800,   3600,  7200,
                                       10800, 21600, 43200, 86400, 172800, 604800};
  std::vector<Tick> ticks;
  if (!(t1_s > t0_s) || max_ticks < 1) return ticks;
  // If no step fits, the largest is kept, and there may then be more than max_ticks ticks.
  int64_t step = kSteps[sizeof kSteps / sizeof kSteps[0] - 1];
  for (int64_t s : kSteps) {
    // An hour with max_ticks 8 takes 600 s, because 300 s would make 12 parts.
    if ((t1_s - t0_s) / static_cast<double>(s) <= max_ticks) {
      step = s;
      break;
    }
  }
  const int64_t from = static_cast<int64_t>(std::ceil(t0_s)) + wall_start_s;
  const int64_t to = static_cast<int64_t>(std::floor(t1_s)) + wall_start_s;
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Steps are aligned to the wall clock, not to the start of the run: from 10:07 with step 600 the
  // first tick is 10:10. The position stored below is taken back to run time.
  for (int64_t w = floor_div(from + step - 1, step) * step; w <= to; w += step) {
    const int64_t day = floor_div(w, 86400);
    const int64_t sod = w - day * 86400;
    char buf[32];
    if (sod == 0 && step >= 3600) {
      int64_t y;
      unsigned m, d;
      civil_from_days(day, y, m, d);
      std::snprintf(buf, sizeof buf, "%s %u", kMonths[m - 1], d);
    } else if (step < 60) {
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(sod / 3600),
                    static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
    } else {
      std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(sod / 3600),
                    static_cast<int>(sod / 60 % 60));
    }
    ticks.push_back({static_cast<double>(w - wall_start_s), buf});
  }
  return ticks;
}

std::string wall_text(int64_t seconds) {
  const int64_t day = floor_div(seconds, 86400);
  const int64_t sod = seconds - day * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(day, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02d:%02d:%02d", static_cast<long long>(y), m, d,
                static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                static_cast<int>(sod % 60));
  return buf;
}

}  // namespace sim::report
