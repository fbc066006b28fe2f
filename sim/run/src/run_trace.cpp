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
      flow_(series_for(planned_s)),
      volts_(series_for(planned_s)),
      charge_(series_for(planned_s)) {}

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
  volts_.add({t, world_.battery_volts(now)});
  if (const auto& rating = world_.config().rating) {
    flow_.add({t, world::flow_at_depth_m3s(*rating, water) * 1000});
  }
  read_ = read_ || !std::isnan(reading);
  if (samples_ == 0) first_threshold_ = th;
  threshold_constant_ = threshold_constant_ && th == first_threshold_;
  ++samples_;
  analysis::Sample s{now - origin_, water, reading, th, bottle, world_.bottle().spilled_ml()};
  s.storm_key = world_.storm_key(now);
  return s;
}

void RunTrace::charge(TimeUs now, double percent) {
  charge_.add({static_cast<double>(now - origin_) / 1e6, percent});
  charge_known_ = true;
}

namespace {

// `now` less `before`, name by name; a name not in `before` counts from 0.
std::vector<std::pair<std::string, double>> grown(
    const std::vector<std::pair<std::string, double>>& now,
    const std::vector<std::pair<std::string, double>>& before) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [name, v] : now) {
    double was = 0;
    for (const auto& [n, b] : before) was = n == name ? b : was;
    out.emplace_back(name, v - was);
  }
  return out;
}

}  // namespace

void RunTrace::tally(TimeUs now, const Tally& totals) {
  const double t = static_cast<double>(now - origin_) / 1e6;
  if (t <= last_tally_s_) return;
  days_.push_back({last_tally_s_,
                   t,
                   {grown(totals.mah, last_tally_.mah), grown(totals.bytes, last_tally_.bytes)}});
  last_tally_ = totals;
  last_tally_s_ = t;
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
