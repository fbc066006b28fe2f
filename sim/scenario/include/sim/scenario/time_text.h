// Text forms of time in the simulator: durations ("90s", "1h30m", "7d"), ISO 8601 wall-clock
// date-times, and the virtual timestamps of the console log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/clock.h"

namespace sim::scenario {

// The longest duration, and the latest time since power-on, that a text may give: 36500 days,
// about a century. Any sum of a few such values and any clock start stays well inside the
// 64-bit microsecond clock, so the run's arithmetic on them cannot overflow.
constexpr TimeUs kMaxDurationUs = TimeUs{36500} * 86400 * 1000000;

// Why a duration text was refused.
enum class DurationProblem : uint8_t {
  kNone,
  kSyntax,              // not <number><unit> terms
  kTooLong,             // above kMaxDurationUs
  kPartOfAMicrosecond,  // a decimal that is not a whole number of microseconds
};

struct DurationReading {
  std::optional<TimeUs> value;  // set when problem is kNone
  DurationProblem problem = DurationProblem::kNone;
};

// Reads a duration: one or more <number><unit> terms, units d, h, m, s, ms, us, the number
// an integer or a decimal ("90s", "15m", "1h30m", "2.5h", "250ms"). The decimal is converted
// exactly: "0.5us" is refused rather than rounded, "0.999999999999d" too (86399999999.9136 us).
DurationReading read_duration(const std::string& text);
// The same, without the reason: nothing on any refused text.
std::optional<TimeUs> parse_duration(const std::string& text);
// What a refusal of read_duration() means, for messages ("longer than 36500d").
std::string duration_problem_text(DurationProblem problem);

// Parses "YYYY-MM-DDTHH:MM:SS" followed by "Z" or an offset "+HH:MM"/"-HH:MM" into Unix
// seconds. Returns nothing for any other text or an impossible date or time.
std::optional<int64_t> parse_date_time(const std::string& text);

// Unix seconds (and extra microseconds) as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string format_date_time(int64_t unix_seconds, uint32_t micros = 0);
// Seconds-only form, "YYYY-MM-DDTHH:MM:SSZ".
std::string format_date_time_s(int64_t unix_seconds);

// Virtual time since power-on as "HH:MM:SS.mmm", with "Nd " before it from 24 h on.
std::string format_elapsed(TimeUs us);
// A duration in its shortest exact text form ("90s", "1h30m", "250ms").
std::string format_duration(TimeUs us);

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);

}  // namespace sim::scenario
