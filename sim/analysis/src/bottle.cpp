// The bottle's two failures: the firmware's count says it is full while storms go by, or the
// real bottle fills before the count says so and spills.
#include <algorithm>
#include <cmath>
#include <string>

#include "sim/analysis/analysis.h"
#include "words.h"

namespace sim::analysis {

// Turns a run's gathered results into plain-language diagnoses of the bottle, each with a kind, a
// time, figures and a text built from the same numbers, appended to out_.diagnoses. One method
// walks the missed windows, groups those refused for the bottle count between two restarts and
// names the unsampled storms they overlap. The other starts from the first cycle that spilled and
// compares nominal with received volume before it to suggest a lower setting. Both read out_ and
// cfg_, so windows, restarts, storms and cycles must be filled in beforehand.
void RunAnalysis::diagnose_bottle_count() {
  // One diagnosis per (re)start of the device: only a restart sets the count back.
  size_t i = 0;
  const std::vector<MissedWindow>& w = out_.windows;
  while (i < w.size()) {
    if (w[i].reason != Reason::BottleCountReached) {
      ++i;
      continue;
    }
    const MissedWindow& first = w[i];
    // The first restart strictly after the refusal ends this group, so the loop below takes at
    // least the window at i and the outer loop moves on. With restarts at 100 s and 500 s and a
    // refusal at 200 s, epoch_end is 500 s. The binary search needs the restarts in rising order.
    const auto restart_after =
        std::upper_bound(out_.restarts.begin(), out_.restarts.end(), first.start_us);
    const uint64_t epoch_end = restart_after == out_.restarts.end() ? UINT64_MAX : *restart_after;
    uint64_t missed_us = 0, last_end = first.end_us;
    uint32_t windows = 0;
    for (; i < w.size() && w[i].start_us < epoch_end; ++i) {
      if (w[i].reason != Reason::BottleCountReached) continue;
      // Only refused windows add to the total, while last_end reaches to the end of the last one;
      // the gaps between them lie inside that stretch but are not counted as missed time.
      missed_us += w[i].end_us - w[i].start_us;
      last_end = w[i].end_us;
      ++windows;
    }
    Json unsampled = Json::array();
    std::string storm_words;
    for (const SiteStorm& s : out_.storms) {
      // A half-open overlap with the stretch from the first refused window to the end of the last:
      // a storm that ends exactly as the stretch begins does not count.
      if (s.sampled() || s.end_us <= first.start_us || s.start_us >= last_end) continue;
      unsampled.push_back(s.start_us);
      storm_words += (storm_words.empty() ? "" : ", ") + utc_at(cfg_, s.start_us);
    }
    // The total one more sample would have made: after 49 samples of 200 mL it is (49 + 1) * 200 =
    // 10000 mL.
    const double next_ml = static_cast<double>(first.samples_since_start + 1) * first.volume_ml;
    Diagnosis d;
    d.kind = "bottle_count_reached";
    d.at_us = first.start_us;
    d.figures = Json{{"samples", first.samples_since_start},
                     {"volume_ml", first.volume_ml},
                     {"bottle_setting_ml", first.bottle_setting_ml},
                     {"next_total_ml", next_ml},
                     {"bottle_capacity_ml", cfg_.bottle_capacity_ml},
                     {"windows", windows},
                     {"missed_s", missed_us / 1000000},
                     {"storms_missed", unsampled}};
    std::string t = "Bottle count reached: from " + when_text(cfg_, first.start_us) +
                    " the firmware took no scheduled sample, because " +
                    std::to_string(first.samples_since_start) + " samples of " +
                    std::to_string(first.volume_ml) + " mL (V1) and one more would make " +
                    num_text(next_ml, 0) + " mL, above its bottle setting V5 of " +
                    std::to_string(first.bottle_setting_ml) +
                    " mL. The water stood at or above "
                    "the threshold for " +
                    span_text(missed_us) + " after that (" + std::to_string(windows) +
                    (windows == 1 ? " window" : " windows") + ")";
    t += unsampled.empty() ? ". "
                           : "; " + std::to_string(unsampled.size()) +
                                 (unsampled.size() == 1 ? " storm" : " storms") +
                                 " got no sample because of it (from " + storm_words + "). ";
    t += "To avoid it: empty the bottle and restart the device (only a restart sets the count "
         "back), or collect less per sample (V1)";
    if (first.bottle_setting_ml < cfg_.bottle_capacity_ml) {
      t += ", or raise V5 towards the bottle's real capacity of " +
           num_text(cfg_.bottle_capacity_ml, 0) + " mL, keeping room for the pump's drift";
    }
    d.text = t + ".";
    out_.diagnoses.push_back(d);
  }
}

void RunAnalysis::diagnose_spill() {
  const auto first = std::find_if(out_.cycles.begin(), out_.cycles.end(),
                                  [](const Cycle& c) { return c.spilled; });
  if (first == out_.cycles.end()) return;
  const Cycle& c = *first;
  // What the firmware counted and what the bottle received, over the samples before the spill.
  double nominal_ml = 0.0, real_ml = 0.0, spilled_ml = 0.0;
  uint32_t spilled_cycles = 0;
  for (auto it = out_.cycles.begin(); it != out_.cycles.end(); ++it) {
    // Spilled cycles and volume are summed over the whole run, whereas the two sums below stop
    // before the first spill, where all the water still went into the bottle. A NaN volume is
    // skipped because it would turn real_ml and the ratio into NaN.
    if (it->spilled) {
      ++spilled_cycles;
      spilled_ml += it->spilled_ml;
    }
    if (it < first && it->sample_taken() && !std::isnan(it->to_bottle_ml())) {
      nominal_ml += it->volume_setting_ml;
      real_ml += it->to_bottle_ml();
    }
  }
  const double ratio = nominal_ml > 0.0 ? real_ml / nominal_ml : kNone;
  const double counted_ml = static_cast<double>(c.samples_before + 1) * c.volume_setting_ml;
  // The capacity divided by the pump's over-delivery, floored to 10 mL, less one sample: 10000 mL
  // at a ratio of 1.07 gives 9345.8, then 9340, and 9140 with samples of 200 mL. The max with 1.0
  // keeps an under-delivering pump from raising the result above the capacity; an unknown ratio
  // counts as 1.0.
  const double safe =
      std::floor(cfg_.bottle_capacity_ml / std::max(1.0, std::isnan(ratio) ? 1.0 : ratio) / 10.0) *
          10.0 -
      c.volume_setting_ml;
  Diagnosis d;
  d.kind = "spill";
  d.at_us = c.end_us;
  d.figures = Json{{"cycle", static_cast<size_t>(first - out_.cycles.begin()) + 1},
                   {"bottle_capacity_ml", cfg_.bottle_capacity_ml},
                   {"bottle_ml", c.bottle_after_ml},
                   {"bottle_setting_ml", c.bottle_setting_ml},
                   {"counted_ml", counted_ml},
                   {"nominal_ml_before", nominal_ml},
                   {"real_ml_before", real_ml},
                   {"delivered_ratio", ratio},
                   {"drift_percent_per_day", cfg_.pump_drift_percent_per_day},
                   {"cycles_spilled", spilled_cycles},
                   {"spilled_ml", spilled_ml},
                   {"suggested_bottle_setting_ml", safe}};
  std::string t = "Spill: the real bottle reached its capacity of " +
                  num_text(cfg_.bottle_capacity_ml, 0) + " mL during the cycle of " +
                  when_text(cfg_, c.start_us) + " (" + std::to_string(spilled_cycles) +
                  (spilled_cycles == 1 ? " cycle" : " cycles") + " spilled";
  if (spilled_ml > 0.0) t += ", " + num_text(spilled_ml, 1) + " mL over the brim";
  t += "). The firmware counted " + num_text(counted_ml, 0) +
       " mL with this sample against its "
       "bottle setting V5 of " +
       std::to_string(c.bottle_setting_ml) + " mL";
  t += c.bottle_setting_ml >= cfg_.bottle_capacity_ml
           ? ", which is at or above what the bottle really holds, so the count never stops "
             "sampling before the bottle is full. "
           : ". ";
  if (!std::isnan(ratio)) {
    t += "The firmware counts nominal millilitres: for " + num_text(nominal_ml, 0) +
         " mL counted before the spill the bottle received " + num_text(real_ml, 1) + " mL (" +
         num_text((ratio - 1.0) * 100.0, 1) + " %)";
    t +=
        cfg_.pump_drift_percent_per_day != 0.0
            ? ", the pump's drift of " + num_text(cfg_.pump_drift_percent_per_day, 1) + " % a day. "
            : ". ";
  }
  t += "To avoid it: set V5 below the bottle's capacity with room for the drift and one sample, "
       "at most about " +
       num_text(std::max(0.0, safe), 0) + " mL, and empty the bottle sooner.";
  d.text = t;
  out_.diagnoses.push_back(d);
}

}  // namespace sim::analysis
