// A small check library for the portable test cases, which run unchanged on the host (under
// GoogleTest) and on the emulated Cortex-M4F (a plain runner over semihosting).
#pragma once

#include <cstddef>
#include <cstdint>

namespace portable {

// The outcome of one case: each failed check becomes one line handed to the runner's sink.
class Result {
 public:
  using Sink = void (*)(const char* line, void* context);
  Result(Sink sink, void* context) : sink_(sink), context_(context) {}

  void fail(const char* file, int line, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  int failures() const { return failures_; }

  // The checks behind the macros below; each returns whether it held.
  bool isTrue(bool held, const char* file, int line, const char* what);
  bool equalInt(int32_t got, int32_t want, const char* file, int line, const char* what);
  bool equalText(const char* got, const char* want, const char* file, int line, const char* what);
  bool equalBytes(const void* got, size_t got_len, const void* want, size_t want_len,
                  const char* file, int line, const char* what);
  // Same float bit for bit (a NaN equals a NaN of the same bits).
  bool sameFloat(float got, float want, const char* file, int line, const char* what);

 private:
  Sink sink_;
  void* context_;
  int failures_ = 0;
};

struct Case {
  const char* group;
  const char* name;
  void (*run)(Result& r);
};

// Every portable case, in a fixed order.
size_t caseCount();
const Case& caseAt(size_t i);

}  // namespace portable

#define PCHECK(r, cond) (r).isTrue((cond), __FILE__, __LINE__, #cond)
#define PCHECK_INT(r, got, want) \
  (r).equalInt(static_cast<int32_t>(got), static_cast<int32_t>(want), __FILE__, __LINE__, #got)
#define PCHECK_TEXT(r, got, want) (r).equalText((got), (want), __FILE__, __LINE__, #got)
#define PCHECK_BYTES(r, got, got_len, want, want_len) \
  (r).equalBytes((got), (got_len), (want), (want_len), __FILE__, __LINE__, #got)
#define PCHECK_FLOAT(r, got, want) (r).sameFloat((got), (want), __FILE__, __LINE__, #got)
