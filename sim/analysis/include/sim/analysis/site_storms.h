// The site's storms: rises of the water above its running base flow, judged by the site's own
// rule and never by the firmware's threshold, so that a threshold set too high shows up as
// storms that went unsampled rather than as no storms at all.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "sim/scenario/site_rules.h"

namespace sim::analysis {

using SiteRule = scenario::SiteRule;  // the scenario's [site]

// One second of the site's water.
struct SiteSecond {
  uint64_t t_us = 0;
  double depth_cm = 0.0;  // the world's true depth
  // Nonzero inside a storm by construction (a drawn storm, a `storm` segment, a console storm),
  // the same key all through one storm and another for the next.
  uint64_t storm_key = 0;
};

// A storm of the site's water, as the water alone shows it.
struct StormSpan {
  // The start of its rise: the first second after the last one within a tenth of the setting of
  // the base flow (never before the storm before it ended); a storm by construction's own
  // first second.
  uint64_t start_us = 0;
  uint64_t end_us = 0;  // the second after its last wet one, or the run's end
  bool open_at_end = false;
  bool drawn = false;    // a storm by construction
  double base_cm = 0.0;  // the base flow when it began
  double crest_cm = 0.0;
  uint64_t crest_us = 0;
  uint64_t key = 0;  // the storm key it began with, 0 for a rise found by the rule
};

// Fed the water second by second, it finds the storms: a second is wet when it lies in a storm
// by construction or the depth stands at least `storm_rise_cm` above the base flow (the lowest
// depth over the last `base_window_us`, this second included); wet seconds with dry stretches
// shorter than `dry_gap_us` between them make one storm, and each storm by construction is a
// storm of its own. Pure and deterministic: the same seconds give the same storms.
class SiteStormDetector {
 public:
  // The analysis is fed once a virtual second.
  static constexpr uint64_t kSecondUs = 1000000;

  // What a second was: no storm going on; the second a storm was found (its start may lie
  // before it, see StormSpan); a wet second of the open storm; a dry second inside the open
  // storm's dry gap (it belongs to the storm only if the water rises again in time).
  enum class Step { Outside, Opened, Wet, Gap };

  explicit SiteStormDetector(SiteRule rule) : rule_(rule) {}

  // The seconds in time order. A storm that ends with this second (its dry gap passed, or
  // another storm by construction began) is in closed() when this returns.
  Step add(const SiteSecond& s);
  // Closes the open storm at the run's end.
  void finish(uint64_t end_us);

  const std::vector<StormSpan>& closed() const { return closed_; }
  bool open() const { return open_; }
  const StormSpan& current() const { return current_; }
  double base_cm() const { return base_cm_; }
  // The last second fed stood at the base flow: within a tenth of the setting above it, so
  // that a storm's start is where its rise began and not where it reached the setting.
  bool at_base() const { return at_base_; }
  const SiteRule& rule() const { return rule_; }

 private:
  void close();

  SiteRule rule_;
  // The sliding minimum: seconds whose depth is below every later one's, oldest first.
  std::deque<SiteSecond> lows_;
  double base_cm_ = 0.0;
  bool at_base_ = false;
  uint64_t last_base_us_ = 0;  // the last second at the base flow
  uint64_t last_end_us_ = 0;   // the end of the last storm closed
  bool open_ = false;
  StormSpan current_{};
  bool last_wet_ = false;
  std::vector<StormSpan> closed_;
};

}  // namespace sim::analysis
