// Box-Muller over a fixed-output generator, so noise depends only on the seed.
#include "sim/world/noise.h"

#include <cmath>

namespace sim::world {

double GaussianNoise::uniform() {
  return static_cast<double>(rng_() >> 11) * 0x1.0p-53;
}

double GaussianNoise::next() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  const double u1 = 1.0 - uniform();  // (0, 1]: the logarithm stays finite
  const double u2 = uniform();
  const double r = std::sqrt(-2.0 * std::log(u1));
  const double a = 2.0 * 3.14159265358979323846 * u2;
  spare_ = r * std::sin(a);
  has_spare_ = true;
  return r * std::cos(a);
}

}  // namespace sim::world
