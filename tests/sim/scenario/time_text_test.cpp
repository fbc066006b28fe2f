// Durations, ISO 8601 date-times and console timestamps as the simulator reads and prints them.
#include "sim/scenario/time_text.h"

#include <gtest/gtest.h>

namespace sim::scenario {
namespace {

// Pins down the text forms of time by feeding strings to the parsers and comparing exact integers:
// microseconds for durations and elapsed time, whole seconds since 1970 UTC for date-times.
// Durations and date-times are also formatted and parsed again, which must give back the same
// value. Refusals appear as an empty optional, and read_duration adds the reason as a
// DurationProblem.
constexpr TimeUs kS = 1000000;

TEST(Duration, ReadsUnitsAndSums) {
  struct Case {
    const char* text;
    TimeUs want;
  } cases[] = {
      {"90s", 90 * kS},
      {"15m", 900 * kS},
      {"24h", 86400 * kS},
      {"7d", 7 * 86400 * kS},
      {"1h30m", 5400 * kS},
      {"2.5h", 9000 * kS},
      {"250ms", 250000},
      {"17us", 17},
      {"0s", 0},
      {"1d2h3m4s5ms", (86400 + 7200 + 180 + 4) * kS + 5000},
      {"0.5s", 500000},
  };
  for (const Case& c : cases) {
    const auto d = parse_duration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
    // Only the value has to survive the round trip, not the spelling: "90s" and "1m30s" would both
    // do.
    EXPECT_EQ(parse_duration(format_duration(c.want)), c.want) << c.text;
  }
}

TEST(Duration, RefusesAnythingElse) {
  // A number needs a unit, a decimal point needs digits after it, and signs, spaces and unknown
  // units are refused. The last two entries are well formed but exceed what 64 bits of
  // microseconds can hold, so they must be refused rather than wrap.
  for (const char* bad : {"", "90", "s", "90 s", "1.5", "1.h", "-5s", "5sec", "3w", "1h 30m",
                          "99999999999999999999s", "300000000d"}) {
    EXPECT_FALSE(parse_duration(bad).has_value()) << '"' << bad << '"';
  }
}

// Decimals are converted exactly, whatever their length; a value that is not a whole number of
// microseconds, or that is longer than the longest duration, is refused with its reason.
TEST(Duration, ReadsDecimalsExactlyAndRefusesWhatItCannotHold) {
  using P = DurationProblem;
  struct Case {
    const char* text;
    P problem;
    // Stays 0 and is not compared when a problem is expected.
    TimeUs want;  // when read
  } cases[] = {
      {"0.125d", P::kNone, 3 * 3600 * kS},
      {"1.000001s", P::kNone, 1000001},
      {"0.001ms", P::kNone, 1},
      {"2.50000000000000000000000000h", P::kNone, 9000 * kS},
      {"0.00000001157407407407407407407407407407d", P::kPartOfAMicrosecond, 0},
      {"0.999999999999d", P::kPartOfAMicrosecond, 0},  // 86399999999.9136 us
      {"0.5us", P::kPartOfAMicrosecond, 0},
      {"1s0.0000001s", P::kPartOfAMicrosecond, 0},
      {"36500d", P::kNone, kMaxDurationUs},
      {"36499d23h59m59s999ms1000us", P::kNone, kMaxDurationUs},
      {"36500d1us", P::kTooLong, 0},
      {"36500.000001d", P::kTooLong, 0},
      {"300000d", P::kTooLong, 0},
      {"99999999999999999999999999999999s", P::kTooLong, 0},
      {"18446744073709551616us", P::kTooLong, 0},
      {"99999999999999999999999s1x", P::kSyntax, 0},  // a bad term anywhere is named as such
  };
  // The limit applies to the sum and is inclusive: 36499d23h59m59s999ms1000us carries up to
  // exactly 36500d and is read, while 36500d1us is too long. Syntax outranks length, so reading
  // has to go on past a term that is already too long.
  for (const Case& c : cases) {
    const DurationReading r = read_duration(c.text);
    EXPECT_EQ(r.problem, c.problem) << c.text;
    EXPECT_EQ(r.value.has_value(), c.problem == P::kNone) << c.text;
    if (r.value) {
      EXPECT_EQ(*r.value, c.want) << c.text;
    }
    // Compares two optionals, so for refused text both must be empty.
    EXPECT_EQ(parse_duration(c.text), r.value) << c.text;
  }
  EXPECT_EQ(format_duration(kMaxDurationUs), "36500d");
  EXPECT_EQ(duration_problem_text(P::kTooLong), "longer than 36500d, the most a duration may be");
}

TEST(DateTime, ReadsUtcAndOffsets) {
  EXPECT_EQ(parse_date_time("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_date_time("2026-06-12T10:00:00Z"), 1781258400);
  // The offset is subtracted to reach UTC: 12:00 at +02:00 and 05:30 at -04:30 are both 10:00Z.
  EXPECT_EQ(parse_date_time("2026-06-12T12:00:00+02:00"), 1781258400);
  EXPECT_EQ(parse_date_time("2026-06-12T05:30:00-04:30"), 1781258400);
  EXPECT_EQ(parse_date_time("2024-02-29T23:59:59Z"), 1709251199);
  // Refused here are a missing time or zone, a space in place of the T, month 13, 29 February
  // outside a leap year, hour 24, a one-digit offset hour and trailing text.
  for (const char* bad : {"2026-06-12", "2026-06-12T10:00:00", "2026-06-12 10:00:00Z",
                          "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2026-06-12T24:00:00Z",
                          "2026-06-12T10:00:00+2:00", "2026-06-12T10:00:00Zjunk"}) {
    EXPECT_FALSE(parse_date_time(bad).has_value()) << bad;
  }
}

TEST(DateTime, FormatsBackToTheSameInstant) {
  EXPECT_EQ(format_date_time(1781258400, 123456), "2026-06-12T10:00:00.123Z");
  EXPECT_EQ(format_date_time_s(1709251199), "2024-02-29T23:59:59Z");
  // The instants cover the epoch, the leap day 2000-02-29, the last second of 2099 and a time
  // before 1970, where -86401 is 1969-12-30T23:59:59Z and needs division that rounds down.
  for (int64_t t : {INT64_C(0), INT64_C(951782400), INT64_C(4102444799), INT64_C(-86401)}) {
    EXPECT_EQ(parse_date_time(format_date_time_s(t)), t) << t;
  }
}

TEST(Elapsed, HoursUnderADayAndDaysAfter) {
  EXPECT_EQ(format_elapsed(8123456), "00:00:08.123");
  // Milliseconds are cut, not rounded: one microsecond short of a day must not show as
  // 24:00:00.000.
  EXPECT_EQ(format_elapsed(86399999999), "23:59:59.999");
  EXPECT_EQ(format_elapsed(86400 * kS), "1d 00:00:00.000");
  EXPECT_EQ(format_elapsed((7 * 86400 + 3661) * kS + 5000), "7d 01:01:01.005");
}

}  // namespace
}  // namespace sim::scenario
