// What the run's plots need beyond the event log, sampled once per slice of virtual time: the
// water's depth, the firmware's depth reading and threshold, and the bottle's volume. Each is
// kept as a bounded series (sim/report/downsample.h) reduced for a plot of the whole run, so
// that a run of any length holds a few thousand points of each.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "sim/analysis/analysis.h"
#include "sim/clock.h"
#include "sim/report/downsample.h"
#include "sim/run/run_record.h"
#include "sim/world/world.h"

namespace sim::run {

class RunTrace {
 public:
  // Points a series keeps at most; a plot of the run draws the same from them as from all.
  static constexpr size_t kSeriesCap = 8192;

  // `planned_s`: the run's planned end, in seconds since power-on (its plots' time range).
  RunTrace(const world::World& world, TimeUs origin, double planned_s);

  // Where the firmware's reading and threshold come from (the chip's figures); by default the
  // host build's globals.
  void read_firmware_from(std::function<FirmwareNow()> source) { firmware_ = std::move(source); }

  // Takes one sample at device clock time `now`; returns it for the run's analysis too.
  analysis::Sample sample(TimeUs now);

  size_t samples() const { return samples_; }
  // In seconds since power-on; the reading NaN while the firmware has none.
  const report::BoundedSeries& water_depth() const { return water_; }
  const report::BoundedSeries& firmware_depth() const { return reading_; }
  const report::BoundedSeries& threshold() const { return threshold_; }
  const report::BoundedSeries& bottle() const { return bottle_; }
  // The flow in L/s by the site's rating from the water's depth; empty without a rating.
  const report::BoundedSeries& flow() const { return flow_; }
  // The concentration of each constituent the water carries (the world's quality model, fed
  // the flow once a sample); none without a model.
  const std::vector<report::BoundedSeries>& concentration() const { return conc_; }
  const world::Pollutograph* quality() const { return quality_ ? &*quality_ : nullptr; }
  bool rated() const { return world_.config().rating.has_value(); }
  bool firmware_read() const { return read_; }  // a reading at any sample
  // The threshold was the same at every sample.
  bool threshold_constant() const { return threshold_constant_; }

 private:
  const world::World& world_;
  TimeUs origin_;
  std::function<FirmwareNow()> firmware_ = host_firmware_now;
  size_t samples_ = 0;
  report::BoundedSeries water_, reading_, threshold_, bottle_, flow_;
  std::optional<world::Pollutograph> quality_;
  std::vector<report::BoundedSeries> conc_;
  bool read_ = false;
  bool threshold_constant_ = true;
  double first_threshold_ = 0;
};

}  // namespace sim::run
