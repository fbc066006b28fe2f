// What report.html plots of the run's trace (sim/record/run_trace.h): each figure kept as a
// bounded series reduced for a plot of the whole run, so that a run of any length holds a few
// thousand points of each.
#pragma once

#include <cstddef>
#include <vector>

#include "sim/record/run_trace.h"
#include "sim/report/downsample.h"

namespace sim::report {

class TracePlot {
 public:
  // Points a series keeps at most; a plot of the run draws the same from them as from all.
  static constexpr size_t kSeriesCap = 8192;

  // `planned_s`: the run's planned end, in seconds since power-on (its plots' time range).
  // `rated`: the site has a rating, and the samples a flow.
  // `constituents`: the water carries that many (a series each).
  TracePlot(double planned_s, bool rated, size_t constituents = 0);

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
  // The concentration of each constituent the water carries; none without a model of it.
  const std::vector<BoundedSeries>& concentration() const { return conc_; }
  bool firmware_read() const { return read_; }  // a reading at any sample
  // The threshold was the same at every sample.
  bool threshold_constant() const { return threshold_constant_; }

  // The battery's terminal voltage as the firmware's input sees it, at every sample; its state
  // of charge in percent only where a modelled battery gives one.
  const BoundedSeries& battery_volts() const { return volts_; }
  const BoundedSeries& charge_percent() const { return charge_; }
  bool charge_known() const { return charge_known_; }

  // What was used from the last tally to this one, in seconds since power-on.
  struct Span {
    double from_s = 0, to_s = 0;
    record::EnergyTally used;
  };
  // Tallies at day boundaries and at the end: each day's share of energy and air is kept.
  void tally(TimeUs t_us, const record::EnergyTally& totals);
  const std::vector<Span>& days() const { return days_; }

 private:
  bool rated_;
  size_t samples_ = 0;
  BoundedSeries water_, reading_, threshold_, bottle_, flow_, volts_, charge_;
  bool charge_known_ = false;
  std::vector<BoundedSeries> conc_;
  record::EnergyTally last_tally_;
  double last_tally_s_ = 0;
  std::vector<Span> days_;
  bool read_ = false;
  bool threshold_constant_ = true;
  double first_threshold_ = 0;
};

}  // namespace sim::report
