// What the run's plots need beyond the event log, sampled once per slice of virtual time: the
// water's depth, the firmware's depth reading and threshold, and the bottle's volume.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/clock.h"
#include "sim/world/world.h"

namespace sim::cli {

struct TraceSample {
  TimeUs at;                // since power-on
  float water_depth_cm;     // the world's
  float firmware_depth_cm;  // the firmware's last measured depth; NaN while it has none
  int32_t threshold_cm;     // the firmware's least depth for a scheduled sample
  float bottle_ml;
};

class RunTrace {
 public:
  RunTrace(const world::World& world, TimeUs origin) : world_(world), origin_(origin) {}

  // Takes one sample at device clock time `now`.
  void sample(TimeUs now);

  const std::vector<TraceSample>& samples() const { return samples_; }

 private:
  const world::World& world_;
  TimeUs origin_;
  std::vector<TraceSample> samples_;
};

}  // namespace sim::cli
