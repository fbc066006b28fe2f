// The site's storms in the run: found from the world's water (site_storms.h), then judged from
// the record: sampled or not, and why not.
#include <algorithm>
#include <cmath>
#include <string>

#include "sim/analysis/analysis.h"
#include "words.h"

namespace sim::analysis {

// Reasons index the reason_s array, so Unexplained must stay last and kReasonCount must grow with
// the enum; otherwise the build stops here.
static_assert(static_cast<size_t>(Reason::Unexplained) + 1 == kReasonCount,
              "a storm counts the seconds of every reason");

// Merges other seconds into these. The lowest threshold wins: 30 then 25 gives 25. A NaN here is
// replaced by the other value, and a NaN in the other fails the comparison and changes nothing.
void RunAnalysis::StormNotes::add(const StormNotes& o) {
  if (std::isnan(threshold_low_cm) || o.threshold_low_cm < threshold_low_cm) {
    threshold_low_cm = o.threshold_low_cm;
  }
  above_s += o.above_s;
  for (size_t i = 0; i < kReasonCount; ++i) reason_s[i] += o.reason_s[i];
}

// Takes one second; miss is the reason from track_window(), or -1 when the water is below the
// threshold or a cycle covers the stretch.
void RunAnalysis::track_storm(const Sample& s, int miss) {
  quality_second_begins(s);
  const SiteStormDetector::Step step = storms_.add({s.t_us, s.water_depth_cm, s.storm_key});
  // One second can end a storm and open the next. The old one must be closed first, while the
  // notes and flow marks are still its own. storms_closed_ remembers how far the list was handled,
  // so finish() can run the same loop.
  for (; storms_closed_ < storms_.closed().size(); ++storms_closed_) {
    close_storm(storms_.closed()[storms_closed_]);
  }
  quality_second_ends(s, step);
  StormNotes second;
  second.threshold_low_cm = s.threshold_cm;
  second.above_s = s.water_depth_cm >= s.threshold_cm ? 1 : 0;  // false with a NaN
  if (miss >= 0) second.reason_s[miss] = 1;
  switch (step) {
    case SiteStormDetector::Step::Outside:
      // The seconds since the water left its base flow: a storm found later began with them.
      if (storms_.at_base()) {
        // The second at base flow is itself left out, because a storm found by the rise starts one
        // second after it.
        rise_notes_ = StormNotes{};
      } else {
        // If the water left its base after second 100 and the storm opens at 110, seconds 101 to
        // 109 wait here until then.
        rise_notes_.add(second);
      }
      return;
    case SiteStormDetector::Step::Gap:
      // Kept apart because the storm may already be over; close_storm() then drops them.
      gap_notes_.add(second);
      return;
    case SiteStormDetector::Step::Opened:
      // A storm by construction starts with its own first second.
      if (!storms_.current().drawn) notes_.add(rise_notes_);
      rise_notes_ = StormNotes{};
      break;
    case SiteStormDetector::Step::Wet:
      notes_.add(gap_notes_);  // the water rose again within the gap: those were the storm's
      gap_notes_ = StormNotes{};
      break;
  }
  // Only Opened and Wet get here, so the second belongs to the storm now open.
  notes_.add(second);
}

void RunAnalysis::close_storm(const StormSpan& span) {
  SiteStorm st;
  st.start_us = span.start_us;
  st.end_us = span.end_us;
  st.open_at_end = span.open_at_end;
  st.drawn = span.drawn;
  st.base_cm = span.base_cm;
  st.crest_cm = span.crest_cm;
  st.crest_us = span.crest_us;
  st.threshold_cm = notes_.threshold_low_cm;
  st.above_threshold_s = notes_.above_s;
  // The reason with the most seconds wins, and on a tie the earlier one in the enum, since the
  // comparison is strict.
  for (size_t i = 0; i < kReasonCount; ++i) {
    if (notes_.reason_s[i] > st.reason_s) {
      st.reason_s = notes_.reason_s[i];
      st.reason = static_cast<Reason>(i);
    }
  }
  // Before the push, which stores st as it stands.
  close_storm_quality(st);
  out_.storms.push_back(st);
  notes_ = StormNotes{};
  gap_notes_ = StormNotes{};
  rise_notes_ = StormNotes{};
}

// The cycles of the run against its storms, once both are complete: both lists are in time
// order and cycles do not overlap, so one pass over each serves.
void RunAnalysis::judge_storms() {
  const std::vector<Cycle>& cycles = out_.cycles;
  // Moves past only the cycles that ended before the storm, so a cycle reaching across two storms
  // is looked at for both.
  size_t from = 0;
  for (SiteStorm& st : out_.storms) {
    const auto inside = [&st](uint64_t t) {
      return t >= st.start_us && (t < st.end_us || (st.open_at_end && t <= st.end_us));
    };
    while (from < cycles.size() && cycles[from].end_us < st.start_us) ++from;
    const Cycle* failed = nullptr;
    for (size_t i = from; i < cycles.size() && cycles[i].start_us <= st.end_us; ++i) {
      const Cycle& c = cycles[i];
      if (c.trigger == Trigger::StartupPurge) continue;
      // The sample counts by its own time, not the cycle's start. A cycle begun before the storm
      // can thus give it a sample without adding to cycles_begun.
      if (c.sample_taken() && inside(c.sample_us)) {
        ++st.samples;
        if (st.first_sample_us == 0) st.first_sample_us = c.sample_us;
      }
      if (!inside(c.start_us)) continue;
      ++st.cycles_begun;
      // The first failure is kept, and only of a cycle begun inside the storm.
      if (!c.sample_taken() && failed == nullptr) failed = &c;
    }
    if (st.sampled()) {
      st.miss = StormMiss::None;
    } else if (failed != nullptr) {
      st.miss = StormMiss::CycleFailed;
      st.failed_cycle_us = failed->start_us;
      st.failed_outcome = failed->outcome;
      st.failed_phase = failed->failed_phase;
    } else if (st.above_threshold_s == 0) {
      st.miss = StormMiss::ThresholdNotReached;
    } else {
      // The water was high enough and no cycle failed, so the reason chosen in close_storm()
      // explains the miss.
      st.miss = StormMiss::Firmware;
    }
  }
}

const char* storm_miss_name(const SiteStorm& s) {
  switch (s.miss) {
    case StormMiss::None:
      return nullptr;
    case StormMiss::ThresholdNotReached:
      return "threshold_not_reached";
    case StormMiss::CycleFailed:
      return "cycle_failed";
    case StormMiss::Firmware:
      break;
  }
  return reason_name(s.reason);
}

namespace {

// What held the firmware back through a storm, as a clause.
const char* storm_reason_words(Reason r) {
  // Each clause ends the sentence built in storm_why(), after "and", hence no capital or full
  // stop.
  switch (r) {
    case Reason::IntervalNotDue:
      return "the firmware was waiting for the interval the operator set (V3) since its last "
             "sample";
    case Reason::BottleCountReached:
      return "the bottle count was reached (V5), so the firmware took no more samples";
    case Reason::HaltedInError:
      return "the device was halted in its error state";
    case Reason::PumpRunning:
      return "the device was busy with a cycle it had begun before";
    case Reason::DepthNotMeasured:
      return "the firmware had not yet measured the depth above the threshold";
    case Reason::NoVolume:
      return "no volume was set (V1)";
    case Reason::StartingUp:
      return "the device was starting up";
    case Reason::Unexplained:
      break;
  }
  return "every start condition held, yet no cycle started";
}

}  // namespace

std::string storm_why(const SiteStorm& s, int64_t wall_start_s) {
  switch (s.miss) {
    case StormMiss::None:
      return "";
    case StormMiss::ThresholdNotReached:
      // The threshold is the lowest one seen during the storm.
      return "the water never reached the threshold of " + num_text(s.threshold_cm, 1) +
             " cm: crest " + num_text(s.crest_cm, 1) + " cm";
    case StormMiss::CycleFailed: {
      // A scratch cycle with just the two fields copied from the storm, to reuse outcome_words().
      // The start is cut to whole seconds: 90500000 us adds 90 to the wall clock.
      Cycle c;
      c.outcome = s.failed_outcome;
      c.failed_phase = s.failed_phase;
      return "a cycle began at " +
             utc_text(wall_start_s + static_cast<int64_t>(s.failed_cycle_us / 1000000)) +
             " and took no sample: " + outcome_words(c);
    }
    case StormMiss::Firmware:
      break;
  }
  return "the water stood at or above the threshold of " + num_text(s.threshold_cm, 1) +
         " cm for " + span_text(s.above_threshold_s * 1000000) + ", and " +
         storm_reason_words(s.reason);
}

}  // namespace sim::analysis
