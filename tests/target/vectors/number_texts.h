// Number texts that the firmware puts on the wire, as the host's C library makes them. The
// chip's C library (newlib-nano) must give the same bytes: these tables are checked on both.
#pragma once

#include <cstdint>
#include <limits>

namespace vectors {

struct FloatText {
  float value;
  const char* text;
};

// A Dash virtual-pin value: "%2.3f" of the float widened to double.
constexpr FloatText kDashFloat[] = {
    {0.0f, "0.000"},
    {-0.0f, "-0.000"},
    {1.5f, "1.500"},
    {12.5f, "12.500"},
    {3.14159f, "3.142"},
    {-0.25f, "-0.250"},
    {249.999f, "249.999"},
    {0.0005f, "0.001"},    // just above the half: the float is 0.000500000024
    {0.0625f, "0.062"},    // an exact half goes to the even digit
    {0.1875f, "0.188"},    // likewise, upwards
    {-2.0005f, "-2.000"},  // the float is -2.00049996
    {1e-4f, "0.000"},
    {-1e-4f, "-0.000"},
    {41.2999992f, "41.300"},
    {16777216.0f, "16777216.000"},
    {1e10f, "10000000000.000"},
    {-3.40282347e+38f, "-340282346638528859811704183484516925440.000"},
    {std::numeric_limits<float>::infinity(), "inf"},
    {-std::numeric_limits<float>::infinity(), "-inf"},
};

// A Telemetry value: "%17g" of the float widened to double, spaces removed.
constexpr FloatText kTelemetryValue[] = {
    {0.0f, "0"},
    {-0.0f, "-0"},
    {12.5f, "12.5"},
    {123.456f, "123.456"},
    {3.14159265f, "3.14159"},
    {-71.0f, "-71"},
    {37.5f, "37.5"},
    {99999.95f, "100000"},
    {999999.5f, "1e+06"},
    {1000000.0f, "1e+06"},
    {1234567.0f, "1.23457e+06"},
    {0.0001f, "0.0001"},
    {0.00001234f, "1.234e-05"},
    {-1.17549435e-38f, "-1.17549e-38"},
    {-1.4e-45f, "-1.4013e-45"},
    {-3.40282347e+38f, "-3.40282e+38"},
    {-340282336.0f, "-3.40282e+08"},  // the Telemetry client's missing-value marker
    {std::numeric_limits<float>::infinity(), "inf"},
    {-std::numeric_limits<float>::infinity(), "-inf"},
};

// The same values printed "%17g" with the padding kept, as the C library writes them.
struct PaddedText {
  double value;
  const char* text;
};
constexpr PaddedText kPaddedG[] = {
    {12.5, "             12.5"},         {-71.0, "              -71"},
    {1234567.0, "      1.23457e+06"},    {0.00001234, "        1.234e-05"},
    {-340282336.0, "     -3.40282e+08"},
};

// A Telemetry timestamp: the seconds, then exactly three digits of the milliseconds.
struct TimestampText {
  uint32_t seconds;
  uint32_t millis;
  const char* text;  // null: the dot has no timestamp
};
constexpr TimestampText kTimestamp[] = {
    {0, 0, nullptr},
    {0, 42, nullptr},
    {1700000000, 0, "1700000000000"},
    {1700000000, 5, "1700000000005"},
    {1700000000, 45, "1700000000045"},
    {1700000000, 123, "1700000000123"},
    {1700000000, 1234, "1700000000234"},
    {4294967295u, 999, "4294967295999"},
    {1, 4294967295u, "1295"},
};

// A Dash integer value: "%i" of an int, and the 32-bit long through PRId32.
struct IntText {
  int32_t value;
  const char* text;
};
constexpr IntText kDashInt[] = {
    {0, "0"}, {-3, "-3"}, {41, "41"}, {2147483647, "2147483647"}, {-2147483647 - 1, "-2147483648"},
};

}  // namespace vectors
