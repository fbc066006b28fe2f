// Text forms of time in the simulator: durations ("90s", "1h30m", "7d"), ISO 8601 wall-clock
// date-times, and the virtual timestamps of the console log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/clock.h"

namespace sim::cli {

// Parses a duration: one or more <number><unit> terms, units d, h, m, s, ms, us, the number
// an integer or a decimal ("90s", "15m", "1h30m", "2.5h", "250ms"). Returns nothing on any
// other text, and on a value that does not fit in 64-bit microseconds.
std::optional<TimeUs> parse_duration(const std::string& text);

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

}  // namespace sim::cli
