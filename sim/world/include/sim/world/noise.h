// Seeded Gaussian noise that gives the same sequence on every standard library: a 64-bit
// Mersenne Twister (its output is fixed by the standard) and our own Box-Muller transform.
#pragma once

#include <cstdint>
#include <random>

namespace sim::world {

class GaussianNoise {
 public:
  explicit GaussianNoise(uint64_t seed) : rng_(seed) {}

  // Next value of a standard normal distribution (mean 0, deviation 1).
  double next();
  // Uniform in [0, 1), 53 random bits.
  double uniform();

 private:
  std::mt19937_64 rng_;
  bool has_spare_ = false;
  double spare_ = 0.0;
};

}  // namespace sim::world
