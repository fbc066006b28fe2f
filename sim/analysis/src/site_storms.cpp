// The site's storms from its water alone: the running base flow, the rise above it, the dry gap.
#include "sim/analysis/site_storms.h"

#include <cmath>

namespace sim::analysis {

SiteStormDetector::Step SiteStormDetector::add(const SiteSecond& s) {
  // The base flow: the lowest depth over the window. A sliding minimum keeps only the seconds
  // that can still be the lowest, so a day's window costs little while the water rises.
  if (!std::isnan(s.depth_cm)) {
    while (!lows_.empty() && lows_.back().depth_cm >= s.depth_cm) lows_.pop_back();
    lows_.push_back(s);
  }
  while (!lows_.empty() && lows_.front().t_us + rule_.base_window_us < s.t_us) lows_.pop_front();
  if (!lows_.empty()) base_cm_ = lows_.front().depth_cm;
  at_base_ = !(s.depth_cm - base_cm_ > rule_.storm_rise_cm / 10);
  if (at_base_) last_base_us_ = s.t_us;

  const bool by_construction = s.storm_key != 0;
  const bool wet = by_construction || s.depth_cm - base_cm_ >= rule_.storm_rise_cm;  // NaN: dry
  if (open_) {
    const bool another_drawn = by_construction && s.storm_key != current_.key;
    // The dry stretch so far runs from the storm's end to this second; with this one, to the next.
    const uint64_t dry_us = s.t_us - current_.end_us + (wet ? 0 : kSecondUs);
    const bool gap_passed = dry_us >= rule_.dry_gap_us;
    if (!gap_passed && !another_drawn) {
      if (!wet) {
        last_wet_ = false;
        return Step::Gap;
      }
      current_.end_us = s.t_us + kSecondUs;
      if (s.depth_cm > current_.crest_cm) {
        current_.crest_cm = s.depth_cm;
        current_.crest_us = s.t_us;
      }
      last_wet_ = true;
      return Step::Wet;
    }
    close();
  }
  last_wet_ = wet;
  if (!wet) return Step::Outside;
  current_ = StormSpan{};
  // A rise found by the rule began when the water left the base flow.
  uint64_t start = s.t_us;
  if (!by_construction && last_base_us_ + kSecondUs < start) start = last_base_us_ + kSecondUs;
  if (start < last_end_us_) start = last_end_us_;
  current_.start_us = start;
  current_.end_us = s.t_us + kSecondUs;
  current_.drawn = by_construction;
  current_.key = s.storm_key;
  current_.base_cm = base_cm_;
  current_.crest_cm = s.depth_cm;
  current_.crest_us = s.t_us;
  open_ = true;
  return Step::Opened;
}

void SiteStormDetector::close() {
  open_ = false;
  last_end_us_ = current_.end_us;
  closed_.push_back(current_);
}

void SiteStormDetector::finish(uint64_t end_us) {
  if (!open_) return;
  // Still wet at the last second: the storm runs to the end. In its dry gap: it ended already.
  if (last_wet_) {
    current_.open_at_end = true;
    current_.end_us = end_us;
  } else if (current_.end_us > end_us) {
    current_.end_us = end_us;
  }
  close();
}

}  // namespace sim::analysis
