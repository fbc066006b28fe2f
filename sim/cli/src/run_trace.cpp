// Samples of the world and the firmware's globals for the run's plots.
#include "run_trace.h"

#include <cmath>

#include "sampler_globals.h"

namespace sim::cli {

void RunTrace::sample(TimeUs now) {
  // `depth` is exactly 0 from start-up (and each restart) until the firmware's first
  // measurement; the calibration never gives exactly 0 for a reading.
  samples_.push_back({now - origin_, static_cast<float>(world_.depth_cm(now)),
                      depth != 0.0f ? depth : NAN, threshold,
                      static_cast<float>(world_.bottle().volume_ml())});
}

}  // namespace sim::cli
