// What a site asks of its water and its samples, as a scenario sets it: what is a storm
// ([site]) and what a permit asks of a storm's sampling ([permit]). The analysis applies them.
#pragma once

#include <cstdint>

namespace sim::scenario {

// What the site calls a storm (a scenario's [site] table; docs/scenarios.md gives the reasons
// for the defaults).
struct SiteRule {
  double storm_rise_cm = 5.0;                        // the rise above the base flow that is a storm
  uint64_t dry_gap_us = 6ull * 3600 * 1000000;       // a shorter dry stretch keeps one storm going
  uint64_t base_window_us = 24ull * 3600 * 1000000;  // the base flow: the lowest depth over this
};

// What a permit asks of a storm's sampling (a scenario's [permit] table; docs/scenarios.md gives
// the sources of the defaults).
struct PermitRule {
  uint64_t first_sample_within_us = 30ull * 60 * 1000000;  // from the start of the rise
  uint32_t aliquots_per_hour = 3;                          // in each hour of the paced stretch
  uint64_t aliquot_spacing_us = 15ull * 60 * 1000000;      // closer aliquots count as one
  uint64_t paced_over_us = 3ull * 3600 * 1000000;  // from the start (or the whole storm if shorter)
  uint64_t dry_before_us = 72ull * 3600 * 1000000;  // a qualifying storm follows this dry time
  double span_min = 0.75;  // the share of the storm's volume between the first and last aliquot
  // A storm is sampled representatively when every rule is met and the composite lies within
  // this share of the event mean (of the first constituent).
  double composite_error_max = 0.20;
};

}  // namespace sim::scenario
