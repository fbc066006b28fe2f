// The checks of the portable test cases: each failure is formatted into one line.
#include "portable_check.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace portable {
namespace {

// A text shown with its control and non-ASCII bytes escaped, cut to fit `out`.
void quoted(char* out, size_t size, const char* text, size_t len) {
  size_t n = 0;
  // An escape takes four characters and snprintf() adds a NUL, so five bytes must be free before
  // each step. With 160 bytes the last step starts at 154 at most and ends at 158, leaving room
  // for the NUL.
  for (size_t i = 0; i < len && n + 5 < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped as well, so a "\x0a" in the report can only mean the byte itself.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out[n++] = static_cast<char>(c);
    } else {
      n += static_cast<size_t>(snprintf(out + n, size - n, "\\x%02x", c));
    }
  }
  out[n < size ? n : size - 1] = '\0';
}

uint32_t bitsOf(float f) {
  uint32_t b = 0;
  memcpy(&b, &f, sizeof b);
  return b;
}

}  // namespace

// The line lives on this function's stack, so a sink that wants to keep it must copy it before
// returning.
void Result::fail(const char* file, int line, const char* format, ...) {
  ++failures_;
  char text[480];
  const char* base = strrchr(file, '/');
  int n = snprintf(text, sizeof text, "%s:%d: ", base != nullptr ? base + 1 : file, line);
  // A negative result reports an error and would otherwise put the next write in front of the
  // buffer.
  if (n < 0) n = 0;
  va_list args;
  va_start(args, format);
  vsnprintf(text + n, sizeof text - static_cast<size_t>(n), format, args);
  va_end(args);
  sink_(text, context_);
}

bool Result::isTrue(bool held, const char* file, int line, const char* what) {
  if (!held) fail(file, line, "expected true: %s", what);
  return held;
}

bool Result::equalInt(int32_t got, int32_t want, const char* file, int line, const char* what) {
  if (got != want) fail(file, line, "%s is %" PRId32 ", expected %" PRId32, what, got, want);
  return got == want;
}

bool Result::equalText(const char* got, const char* want, const char* file, int line,
                       const char* what) {
  // A null on either side fails, even when both are null; the report then shows "(null)", whose
  // length is the 6 below.
  if (got != nullptr && want != nullptr && strcmp(got, want) == 0) return true;
  char g[160];
  char w[160];
  quoted(g, sizeof g, got != nullptr ? got : "(null)", got != nullptr ? strlen(got) : 6);
  quoted(w, sizeof w, want != nullptr ? want : "(null)", want != nullptr ? strlen(want) : 6);
  fail(file, line, "%s is \"%s\", expected \"%s\"", what, g, w);
  return false;
}

bool Result::equalBytes(const void* got, size_t got_len, const void* want, size_t want_len,
                        const char* file, int line, const char* what) {
  // The lengths are compared first, so memcmp() does not read past the shorter block.
  if (got_len == want_len && memcmp(got, want, got_len) == 0) return true;
  char g[160];
  char w[160];
  quoted(g, sizeof g, static_cast<const char*>(got), got_len);
  quoted(w, sizeof w, static_cast<const char*>(want), want_len);
  fail(file, line, "%s is %u bytes \"%s\", expected %u bytes \"%s\"", what,
       static_cast<unsigned>(got_len), g, static_cast<unsigned>(want_len), w);
  return false;
}

bool Result::sameFloat(float got, float want, const char* file, int line, const char* what) {
  // Comparing bits sets 0.0 apart from -0.0, which == would call equal. The report gives nine
  // significant digits, enough to tell two neighbouring floats apart, and the bits for NaNs.
  if (bitsOf(got) == bitsOf(want)) return true;
  fail(file, line, "%s is %.9g (bits %08" PRIx32 "), expected %.9g (bits %08" PRIx32 ")", what,
       static_cast<double>(got), bitsOf(got), static_cast<double>(want), bitsOf(want));
  return false;
}

}  // namespace portable
