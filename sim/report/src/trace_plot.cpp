// The run's trace gathered for its plots.
#include "sim/report/trace_plot.h"

#include <cmath>

#include "sim/report/svg_plot.h"

namespace sim::report {

namespace {

// Every series gets the same time range, width and cap, so all are reduced alike for plots over
// the same planned run.
BoundedSeries series_for(double planned_s) {
  return BoundedSeries(0, planned_s, TimePlot::kPlotWidth, TracePlot::kSeriesCap);
}

}  // namespace

TracePlot::TracePlot(double planned_s, bool rated, size_t constituents)
    : rated_(rated),
      water_(series_for(planned_s)),
      reading_(series_for(planned_s)),
      threshold_(series_for(planned_s)),
      bottle_(series_for(planned_s)),
      flow_(series_for(planned_s)),
      volts_(series_for(planned_s)),
      charge_(series_for(planned_s)) {
  // The cap keeps the number of series within world::kMaxConstituents, because add() indexes
  // s.conc by the size of conc_.
  for (size_t i = 0; i < constituents && i < world::kMaxConstituents; ++i) {
    conc_.push_back(series_for(planned_s));
  }
}

void TracePlot::add(const record::TraceSample& s) {
  const double t = static_cast<double>(s.t_us) / 1e6;
  water_.add({t, s.water_depth_cm});
  reading_.add({t, s.reading_cm});
  threshold_.add({t, s.threshold_cm});
  bottle_.add({t, s.bottle_ml});
  if (rated_) flow_.add({t, s.flow_ls});
  volts_.add({t, s.battery_volts});
  for (size_t i = 0; i < conc_.size(); ++i) conc_[i].add({t, s.conc[i]});
  // A NaN charge adds no point; a single real value is enough to set charge_known_ for good.
  if (!std::isnan(s.charge_percent)) {
    charge_.add({t, s.charge_percent});
    charge_known_ = true;
  }
  read_ = read_ || !std::isnan(s.reading_cm);
  // The first sample sets the reference before the comparison below uses it, so samples_ must be
  // counted last. One differing threshold makes threshold_constant_ false for the rest of the run.
  if (samples_ == 0) first_threshold_ = s.threshold_cm;
  threshold_constant_ = threshold_constant_ && s.threshold_cm == first_threshold_;
  ++samples_;
}

namespace {

// `now` less `before`, name by name; a name not in `before` counts from 0.
std::vector<std::pair<std::string, double>> grown(
    const std::vector<std::pair<std::string, double>>& now,
    const std::vector<std::pair<std::string, double>>& before) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [name, v] : now) {
    double was = 0;
    // Tallies are running totals: 12.5 now and 10 before gives 2.5. A name found only in `before`
    // is dropped.
    for (const auto& [n, b] : before) was = n == name ? b : was;
    out.emplace_back(name, v - was);
  }
  return out;
}

}  // namespace

void TracePlot::tally(TimeUs t_us, const record::EnergyTally& totals) {
  const double t = static_cast<double>(t_us) / 1e6;
  // A tally no later than the last is skipped, so no interval has zero or negative length. The
  // baseline stays put, so its growth falls into the next interval.
  if (t <= last_tally_s_) return;
  days_.push_back({last_tally_s_,
                   t,
                   {grown(totals.mah, last_tally_.mah), grown(totals.bytes, last_tally_.bytes)}});
  last_tally_ = totals;
  last_tally_s_ = t;
}

}  // namespace sim::report
