// Samples of the world and the firmware's globals for the run's plots and its analysis.
#include "run_trace.h"

#include <cmath>

#include "sampler_globals.h"

namespace sim::run {

record::TraceSample sample_trace(const world::World& world, TimeUs origin, TimeUs now,
                                 const record::FirmwareNow& fw) {
  record::TraceSample s;
  s.t_us = now - origin;
  // `depth` is exactly 0 from start-up (and each restart) until the firmware's first
  // measurement; the calibration never gives exactly 0 for a reading.
  s.reading_cm = fw.depth != 0.0f ? static_cast<double>(fw.depth) : NAN;
  s.threshold_cm = static_cast<double>(fw.threshold);
  s.water_depth_cm = static_cast<double>(static_cast<float>(world.depth_cm(now)));
  s.bottle_ml = static_cast<double>(static_cast<float>(world.bottle().volume_ml()));
  s.spilled_ml = world.bottle().spilled_ml();
  if (const auto& rating = world.config().rating) {
    s.flow_ls = world::flow_at_depth_m3s(*rating, s.water_depth_cm) * 1000;
  }
  s.storm_key = world.storm_key(now);
  s.battery_volts = world.battery_volts(now);
  return s;
}

record::FirmwareNow host_firmware_now() {
  return record::FirmwareNow{state,
                             sample_number - 1,
                             depth,
                             threshold,
                             ml_to_collect,
                             sample_interval_min,
                             sample_bottle_mL,
                             battVolt};
}

}  // namespace sim::run
