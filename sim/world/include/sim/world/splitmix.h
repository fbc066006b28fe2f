// The simulation's seeded random numbers: splitmix64, small, fast and the same on every host.
#pragma once

#include <cstdint>

namespace sim::world::splitmix {

inline uint64_t next(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
// Uniform in [0, n).
inline uint64_t below(uint64_t& state, uint64_t n) {
  return n == 0 ? 0 : next(state) % n;
}
// Uniform in [0, 1).
inline double unit(uint64_t& state) {
  return static_cast<double>(next(state) >> 11) * (1.0 / 9007199254740992.0);
}

}  // namespace sim::world::splitmix
