// Median and coefficient of variation of a batch of float readings.
#include "SampleStats.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Ascending order with every NaN after all numbers: a strict weak order even when readings are
// NaN, which plain `<` is not (sorting with it may run past the array).
bool ascendingNaNLast(float a, float b) {
  return std::isnan(b) ? !std::isnan(a) : a < b;
}
}  // namespace

float SampleStats::median(const float* samples, int m) {
  if (samples == nullptr || m <= 0 || m > kCapacity) return kNaN;
  std::copy(samples, samples + m, sorted_);
  std::sort(sorted_, sorted_ + m, ascendingNaNLast);
  const int mid = m / 2;
  if (m % 2 != 0) return sorted_[mid];
  return (sorted_[mid - 1] + sorted_[mid]) * 0.5f;
}

float SampleStats::CV(const float* samples, int m) {
  if (samples == nullptr || m <= 0) return kNaN;
  float sum = 0.0f;
  for (int i = 0; i < m; ++i) sum += samples[i];
  const float mean = sum / static_cast<float>(m);

  float squares = 0.0f;
  for (int i = 0; i < m; ++i) {
    const double deviation = static_cast<double>(samples[i] - mean);
    squares = static_cast<float>(static_cast<double>(squares) + deviation * deviation);
  }
  const float s = static_cast<float>(std::sqrt(static_cast<double>(squares) / (m - 1)));
  return static_cast<float>(100.0 * static_cast<double>(s) / static_cast<double>(mean));
}
