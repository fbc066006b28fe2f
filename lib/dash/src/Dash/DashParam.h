// DashParam: a view over a Dash parameter list (text values, each followed by a NUL), used to
// build an outgoing body in a caller's buffer and to walk a received body in place.
#pragma once

#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Length of the text at `s`, looking at no more than `max` bytes (memchr is standard C++,
// strnlen is not).
inline size_t DashTextLength(const char* s, size_t max) {
  const void* nul = memchr(s, 0, max);
  return nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - s) : max;
}

class DashParam {
 public:
  // A position inside a list. Reads stop at a NUL: a received list relies on the NUL that the
  // receiver places just past the body.
  class iterator {
   public:
    iterator(const char* c, const char* l) : ptr(c), limit(l) {}

    bool isValid() const { return ptr != nullptr && ptr < limit; }

    // The current value's text; no validity check.
    const char* asStr() const { return ptr; }
    // The current value as a decimal integer (strtol rules, saturated to 32 bits); 0 when not
    // valid.
    int asInt() const { return static_cast<int>(asLong()); }
    long asLong() const {
      if (!isValid()) return 0;
      const long value = strtol(ptr, nullptr, 10);
      // A 64-bit long saturates at 64 bits; the device's numbers are 32-bit.
      if (value > static_cast<long>(INT32_MAX)) return INT32_MAX;
      if (value < static_cast<long>(INT32_MIN)) return INT32_MIN;
      return value;
    }

    // Moves to the byte after the current value's NUL. A last value without a NUL of its own
    // ends at the limit, so the position never passes the end of the list.
    iterator& operator++() {
      if (isValid()) {
        const size_t left = static_cast<size_t>(limit - ptr);
        const size_t n = DashTextLength(ptr, left);
        ptr = (n + 1 >= left) ? limit : ptr + n + 1;
      }
      return *this;
    }

    bool operator<(const iterator& it) const { return ptr < it.ptr; }
    bool operator>=(const iterator& it) const { return ptr >= it.ptr; }

   private:
    const char* ptr;
    const char* limit;
  };

  // A view of an existing list of `length` bytes.
  DashParam(const void* addr, size_t length)
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): a view never writes through buff
      : buff(static_cast<char*>(const_cast<void*>(addr))), len(length), buff_size(length) {}

  // A builder over `buffsize` writable bytes of which `length` are already in use.
  DashParam(void* addr, size_t length, size_t buffsize)
      : buff(static_cast<char*>(addr)), len(length), buff_size(buffsize) {}

  const char* getBuffer() const { return buff; }
  size_t getLength() const { return len; }

  iterator begin() const { return iterator(buff, buff + len); }
  iterator end() const { return iterator(buff + len, buff + len); }

  // The first value as a decimal integer.
  int asInt() const { return begin().asInt(); }

  // Appends the text and its NUL, or nothing when it does not fit. A null text appends one
  // empty value.
  void add(const char* str) {
    if (str == nullptr) str = "";
    const size_t n = strlen(str) + 1;
    if (n > room()) return;
    memcpy(buff + len, str, n);
    len += n;
  }
  // Numbers are formatted into a small scratch text first, then appended as a text: nothing is
  // written past the used part unless the whole value fits.
  void add(int value) {
    char text[12];
    addFormatted(text, sizeof(text), snprintf(text, sizeof(text), "%i", value));
  }
  // The device's long is 32 bits wide on every build.
  void add(long value) {
    char text[12];
    addFormatted(text, sizeof(text),
                 snprintf(text, sizeof(text), "%" PRId32, static_cast<int32_t>(value)));
  }
  void add(float value) {
    char text[48];  // the largest float needs 44 characters with three decimals
    addFormatted(text, sizeof(text),
                 snprintf(text, sizeof(text), "%2.3f", static_cast<double>(value)));
  }
  // Numbers of the client are floats: a double is sent as the float it rounds to.
  void add(double value) { add(static_cast<float>(value)); }

  template <typename... Args>
  void add_multi(const Args&... args) {
    (add(args), ...);
  }

 private:
  size_t room() const { return buff_size > len ? buff_size - len : 0; }
  // The guard is for other scratch sizes: snprintf cannot fail or cut these numbers here (the
  // longest int is 11 characters, the longest float with three decimals 44).
  void addFormatted(const char* text, size_t size, int n) {
    if (n >= 0 && static_cast<size_t>(n) < size) add(text);  // LCOV_EXCL_BR_LINE
  }

  char* buff;
  size_t len;
  size_t buff_size;
};
