// Median and coefficient of variation of a batch of float readings.
#pragma once

#include <cstdint>

// Statistics over one batch of readings. The results depend only on the arguments; the object
// keeps a scratch buffer for the median's sorted copy and nothing between calls.
// The scratch is written before it is read: no constructor needs to clear it.
// cppcheck-suppress noConstructor
class SampleStats {
 public:
  // Largest batch the median can sort: the sampler's 100 level readings per measurement.
  static constexpr int kCapacity = 100;

  // Middle value of samples[0..m) in ascending order; for even m the two middle values added and
  // multiplied by 0.5 in float. The caller's array is left unchanged. NaN readings sort last.
  // Returns NaN when m <= 0, m > kCapacity or samples is null.
  float median(const float* samples, int m);

  // Coefficient of variation in percent: 100 * s / mean, s being the sample standard deviation
  // (divisor m - 1). The arithmetic follows the firmware's fixed rounding steps: float sum and
  // mean, each squared deviation in double added to a float running sum, the division by m - 1
  // and the square root in double rounded to float, 100 * s / mean in double rounded to float.
  // All-equal readings give 0, all zeros give NaN (0 / 0), a single reading gives NaN.
  // Returns NaN when m <= 0 or samples is null.
  float CV(const float* samples, int m);

 private:
  float sorted_[kCapacity];
};
