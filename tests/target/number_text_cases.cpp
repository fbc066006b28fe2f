// Portable cases of the number texts on the wire: the same bytes from the chip's C library as
// from the host's, through the firmware's own formatting functions and through the C library.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Dash/DashParam.h"
#include "TmPayload.h"
#include "portable_cases.h"
#include "vectors/number_texts.h"

namespace {

using portable::Result;

// Compares the number texts made on the machine running the test with fixed expected texts, byte
// for byte. Some cases call snprintf() or atof() directly with the formats in question, others go
// through tmValueText() and tmTimestampText(). Most walk a table from the vectors header, and NaN
// and the largest unsigned value are checked beside the tables. The last case goes the other way,
// from text to float.
void dashFloatHasThreeDecimals(Result& r) {
  for (const vectors::FloatText& v : vectors::kDashFloat) {
    char text[64];
    snprintf(text, sizeof text, "%2.3f", static_cast<double>(v.value));
    PCHECK_TEXT(r, text, v.text);
  }
  char nan_text[8];
  snprintf(nan_text, sizeof nan_text, "%2.3f", static_cast<double>(std::nanf("")));
  PCHECK_TEXT(r, nan_text, "nan");
}

void telemetryValueIsTheShortGeneralForm(Result& r) {
  for (const vectors::FloatText& v : vectors::kTelemetryValue) {
    char text[TM_VALUE_TEXT_SIZE];
    // The general form keeps six significant digits, so 99999.95 becomes "100000" while 999999.5
    // rounds up to a seventh digit and turns into "1e+06". The padding of the field must be gone
    // from the result.
    tmValueText(text, v.value);
    PCHECK_TEXT(r, text, v.text);
  }
  char text[TM_VALUE_TEXT_SIZE];
  tmValueText(text, std::nanf(""));
  PCHECK_TEXT(r, text, "nan");
}

void paddedGeneralForm(Result& r) {
  for (const vectors::PaddedText& v : vectors::kPaddedG) {
    char text[32];
    const int n = snprintf(text, sizeof text, "%17g", v.value);
    // 17 is the least width, not a limit: "12.5" gets 13 blanks in front, while a longer text
    // would widen the field and change the returned length.
    PCHECK_INT(r, n, 17);
    PCHECK_TEXT(r, text, v.text);
    char plain[32];
    snprintf(plain, sizeof plain, "%g", v.value);
    // Past the blanks, the padded text must equal the one printed without a width.
    const char* digits = v.text;
    while (*digits == ' ') ++digits;
    PCHECK_TEXT(r, plain, digits);
  }
}

void timestampDigits(Result& r) {
  for (const vectors::TimestampText& v : vectors::kTimestamp) {
    char text[TM_TIMESTAMP_TEXT_SIZE];
    const bool has = tmTimestampText(text, v.seconds, v.millis);
    // Zero seconds means no timestamp, even with 42 milliseconds beside it, and the buffer must
    // then hold an empty string. Otherwise only the remainder of the milliseconds counts: 1234
    // gives "234", with no carry into the seconds.
    PCHECK(r, has == (v.text != nullptr));
    PCHECK_TEXT(r, text, v.text != nullptr ? v.text : "");
  }
}

void integerTexts(Result& r) {
  for (const vectors::IntText& v : vectors::kDashInt) {
    char text[16];
    snprintf(text, sizeof text, "%i", static_cast<int>(v.value));
    PCHECK_TEXT(r, text, v.text);
    // int32_t need not be the same type as int on both machines, so the value is printed once as
    // an int and once through the macro that matches its own type.
    snprintf(text, sizeof text, "%" PRId32, v.value);
    PCHECK_TEXT(r, text, v.text);
  }
  char text[16];
  snprintf(text, sizeof text, "%" PRIu32, static_cast<uint32_t>(4294967295u));
  PCHECK_TEXT(r, text, "4294967295");
}

void textsReadBackToTheirFloats(Result& r) {
  // What a server sends back is read with the C library's conversion: the shortest texts of
  // the Dash table must give back the float they were made from.
  struct Case {
    const char* text;
    float value;
  };
  const Case cases[] = {
      {"12.500", 12.5f},          {"-0.250", -0.25f},
      {"249.999", 249.999f},      {"1e+06", 1e6f},
      {"1.234e-05", 0.00001234f}, {"-3.40282e+08", -340282000.0f},
      {"  7.5x", 7.5f},           {"abc", 0.0f},
  };
  for (const Case& c : cases) {
    // atof() skips leading blanks and stops at the first character that does not fit, so "  7.5x"
    // gives 7.5. A text without a number gives 0, which cannot be told from a real zero.
    PCHECK_FLOAT(r, static_cast<float>(atof(c.text)), c.value);
  }
}

const portable::Case kCases[] = {
    {"numbers", "Dash float has three decimals", dashFloatHasThreeDecimals},
    {"numbers", "Telemetry value is the short general form", telemetryValueIsTheShortGeneralForm},
    {"numbers", "padded general form", paddedGeneralForm},
    {"numbers", "timestamp digits", timestampDigits},
    {"numbers", "integer texts", integerTexts},
    {"numbers", "texts read back to their floats", textsReadBackToTheirFloats},
};

}  // namespace

portable::CaseList numberTextCases() {
  return {kCases, sizeof kCases / sizeof kCases[0]};
}
