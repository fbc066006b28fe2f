// What report.html plots of the run's trace (sim/record/run_trace.h): each figure kept as a
// bounded series reduced for a plot of the whole run, so that a run of any length holds a few
// thousand points of each.
#pragma once

#include <cstddef>

#include "sim/record/run_trace.h"
#include "sim/report/downsample.h"

namespace sim::report {

class TracePlot {
 public:
  // Points a series keeps at most; a plot of the run draws the same from them as from all.
  static constexpr size_t kSeriesCap = 8192;

  // `planned_s`: the run's planned end, in seconds since power-on (its plots' time range).
  // `rated`: the site has a rating, and the samples a flow.
  TracePlot(double planned_s, bool rated);

  void add(const record::TraceSample& s);

  size_t samples() const { return samples_; }
  // In seconds since power-on; the reading NaN while the firmware has none.
  const BoundedSeries& water_depth() const { return water_; }
  const BoundedSeries& firmware_depth() const { return reading_; }
  const BoundedSeries& threshold() const { return threshold_; }
  const BoundedSeries& bottle() const { return bottle_; }
  // The flow in L/s by the site's rating from the water's depth; empty without a rating.
  const BoundedSeries& flow() const { return flow_; }
  bool rated() const { return rated_; }
  bool firmware_read() const { return read_; }  // a reading at any sample
  // The threshold was the same at every sample.
  bool threshold_constant() const { return threshold_constant_; }

 private:
  bool rated_;
  size_t samples_ = 0;
  BoundedSeries water_, reading_, threshold_, bottle_, flow_;
  bool read_ = false;
  bool threshold_constant_ = true;
  double first_threshold_ = 0;
};

}  // namespace sim::report
