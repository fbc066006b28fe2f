// Moving mean over the last N values, with fixed in-object storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Moving mean over a window of the last N values added; N is fixed at construction and clamped
// to 1 .. Capacity (the in-object storage; no heap). AddValue() returns the mean of the values
// held: fewer than N while the window fills. The running sum is updated incrementally (the new
// value added, the one leaving the window subtracted) and never recomputed, so a float sum keeps
// its rounding errors over the run. Integral types divide truncating toward zero; their sum is
// held in 64 bits so a full window cannot overflow it. There is no reset.
template <typename T, size_t Capacity = 64>
class MeanFilter {
  static_assert(std::is_arithmetic<T>::value, "MeanFilter needs a number type");
  static_assert(Capacity > 0 && Capacity <= INT32_MAX, "MeanFilter needs a positive capacity");

  using Sum = typename std::conditional<
      std::is_integral<T>::value,
      typename std::conditional<std::is_signed<T>::value, int64_t, uint64_t>::type, T>::type;

 public:
  explicit MeanFilter(int32_t window)
      : window_(window < 1                               ? 1
                : static_cast<size_t>(window) > Capacity ? Capacity
                                                         : static_cast<size_t>(window)) {}

  T AddValue(T value) {
    // The new value is added before the leaving one is subtracted: for a float sum the order
    // decides the rounding, and this is the order the mean is defined by.
    sum_ += static_cast<Sum>(value);
    if (count_ == window_) {
      sum_ -= static_cast<Sum>(values_[next_]);
    } else {
      ++count_;
    }
    values_[next_] = value;
    next_ = next_ + 1 == window_ ? 0 : next_ + 1;
    return static_cast<T>(sum_ / static_cast<Sum>(count_));
  }

  size_t window() const { return window_; }
  // Values held now: grows to window() and stays there.
  size_t count() const { return count_; }

 private:
  size_t window_;  // not const: the object may be rebuilt in place
  size_t count_ = 0;
  size_t next_ = 0;  // slot of the oldest value once the window is full
  Sum sum_ = 0;
  T values_[Capacity] = {};
};
