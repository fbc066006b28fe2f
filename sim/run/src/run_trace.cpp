// Samples of the world and the firmware's globals for the run's plots.
#include "sim/run/run_trace.h"

#include <cmath>

#include "sampler_globals.h"
#include "sim/report/svg_plot.h"

namespace sim::run {

namespace {

report::BoundedSeries series_for(double planned_s) {
  return report::BoundedSeries(0, planned_s, report::TimePlot::kPlotWidth, RunTrace::kSeriesCap);
}

}  // namespace

RunTrace::RunTrace(const world::World& world, TimeUs origin, double planned_s)
    : world_(world),
      origin_(origin),
      water_(series_for(planned_s)),
      reading_(series_for(planned_s)),
      threshold_(series_for(planned_s)),
      bottle_(series_for(planned_s)),
      flow_(series_for(planned_s)) {
  if (const auto& q = world.config().quality) {
    quality_.emplace(*q, world.config().seed);
    for (size_t i = 0; i < q->constituents.size(); ++i) conc_.push_back(series_for(planned_s));
  }
}

analysis::Sample RunTrace::sample(TimeUs now) {
  const double t = static_cast<double>(now - origin_) / 1e6;
  // `depth` is exactly 0 from start-up (and each restart) until the firmware's first
  // measurement; the calibration never gives exactly 0 for a reading.
  const FirmwareNow fw = firmware_();
  const double reading = fw.depth != 0.0f ? static_cast<double>(fw.depth) : NAN;
  const double th = static_cast<double>(fw.threshold);
  const double water = static_cast<double>(static_cast<float>(world_.depth_cm(now)));
  const double bottle = static_cast<double>(static_cast<float>(world_.bottle().volume_ml()));
  water_.add({t, water});
  reading_.add({t, reading});
  threshold_.add({t, th});
  bottle_.add({t, bottle});
  double flow = NAN;
  if (const auto& rating = world_.config().rating) {
    flow = world::flow_at_depth_m3s(*rating, water) * 1000;
    flow_.add({t, flow});
  }
  read_ = read_ || !std::isnan(reading);
  if (samples_ == 0) first_threshold_ = th;
  threshold_constant_ = threshold_constant_ && th == first_threshold_;
  ++samples_;
  analysis::Sample s{now - origin_, water, reading, th, bottle, world_.bottle().spilled_ml()};
  s.storm_key = world_.storm_key(now);
  s.flow_lps = flow;
  if (quality_) {
    // The quality model steps with the trace: once a slice, on the flow of its end.
    quality_->advance(now - origin_, flow);
    for (size_t i = 0; i < quality_->count(); ++i) {
      s.conc[i] = quality_->concentration(i);
      conc_[i].add({t, s.conc[i]});
    }
  }
  return s;
}

FirmwareNow host_firmware_now() {
  return FirmwareNow{state,
                     sample_number - 1,
                     depth,
                     threshold,
                     ml_to_collect,
                     sample_interval_min,
                     sample_bottle_mL,
                     battVolt};
}

}  // namespace sim::run
