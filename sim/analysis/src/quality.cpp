// Composites of aliquots and a storm's sampling pace against the permit's rule.
#include "sim/analysis/quality.h"

#include <algorithm>
#include <cstdint>

namespace sim::analysis {

namespace {
constexpr uint64_t kHourUs = 3600ull * 1000000;
}

double composite_of(const std::vector<Aliquot>& aliquots, size_t from, size_t to, size_t i) {
  double ml = 0.0, mass = 0.0;
  for (size_t k = from; k < to && k < aliquots.size(); ++k) {
    ml += aliquots[k].ml;
    mass += aliquots[k].ml * aliquots[k].conc[i];
  }
  return ml > 0 ? mass / ml : std::numeric_limits<double>::quiet_NaN();
}

PaceCheck check_pace(const PermitRule& rule, uint64_t start_us, uint64_t end_us,
                     const std::vector<uint64_t>& intake_us) {
  PaceCheck p;
  if (!intake_us.empty()) {
    p.has_first = true;
    p.first_delay_us = intake_us.front() - std::min(intake_us.front(), start_us);
    p.first_ok = p.first_delay_us <= rule.first_sample_within_us;
  }
  // The paced stretch: the first hours of the storm, or all of it when shorter.
  const uint64_t paced_end = start_us + std::min(rule.paced_over_us, end_us - start_us);
  bool counted_any = false;
  uint64_t last_counted = 0, last_seen = 0;
  bool seen_any = false;
  uint64_t min_spacing = UINT64_MAX;
  size_t next = 0;
  for (uint64_t h = start_us; h < paced_end; h += kHourUs) {
    const uint64_t h_end = std::min(h + kHourUs, paced_end);
    uint32_t n = 0;
    for (; next < intake_us.size() && intake_us[next] < h_end; ++next) {
      const uint64_t t = intake_us[next];
      if (t < h) continue;
      if (seen_any) min_spacing = std::min(min_spacing, t - last_seen);
      seen_any = true;
      last_seen = t;
      if (!counted_any || t - last_counted >= rule.aliquot_spacing_us) {
        ++n;
        counted_any = true;
        last_counted = t;
      }
    }
    // A last part hour needs its share of the hour's aliquots, rounded up.
    const double share = static_cast<double>(h_end - h) / static_cast<double>(kHourUs);
    p.per_hour.push_back(n);
    p.needed.push_back(static_cast<uint32_t>(std::ceil(rule.aliquots_per_hour * share - 1e-9)));
  }
  p.min_spacing_us = min_spacing == UINT64_MAX ? 0 : min_spacing;
  p.pace_ok = true;
  for (size_t k = 0; k < p.per_hour.size(); ++k)
    p.pace_ok = p.pace_ok && p.per_hour[k] >= p.needed[k];
  return p;
}

}  // namespace sim::analysis
