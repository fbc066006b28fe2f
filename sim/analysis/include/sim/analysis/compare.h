// Runs side by side: the figures a field team weighs when settings meet the same water (samples,
// storms, missed windows, bottle, halts, links, diagnoses), read from each run's summary.json.
// Nothing that differs from run to run for no reason (loop passes, frames, heap, speed) is shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/analysis/analysis.h"

namespace sim::analysis {

struct RunForComparison {
  std::string label;       // the run folder's name
  nlohmann::json summary;  // its summary.json, the run analysis under "analysis"
};

// The largest summary.json read: a season's run writes a few MiB.
constexpr size_t kSummaryMaxBytes = size_t{64} << 20;

// Reads DIR/summary.json. Returns nothing, and says why in `error`, when the folder or the file
// is missing, not a regular file of at most kSummaryMaxBytes, the JSON is broken, or it holds
// no "analysis".
std::optional<RunForComparison> load_run(const std::string& dir, std::string& error);
// The same from the text of a summary, `file` naming it in messages.
std::optional<RunForComparison> parse_run(const std::string& text, const std::string& label,
                                          const std::string& file, std::string& error);

struct ComparedStorm {
  uint64_t start_us = 0;  // since power-on
  uint64_t end_us = 0;
  std::string start_utc;
  uint32_t samples = 0;
  double delay_s = kNone;  // from the storm's start to the first sample, NaN: none
  std::string miss;        // why it got no sample (threshold_not_reached, ...), "" when sampled
  // What its samples were worth, when the run followed what the water carried (the first
  // constituent): the event mean, the composite and its error, every rule met, representative.
  bool has_quality = false;
  double emc = kNone, composite = kNone, error = kNone;
  bool rules_met = false, representative = false, qualifies = false;
};

struct MissedTotal {
  uint32_t count = 0;
  uint64_t total_us = 0;
};

// A run's energy and air, from its summary's "energy" and "data" (NaN or empty where the run
// has none: a volts profile has no charge, an older summary no such section).
struct EnergyFigures {
  std::vector<std::pair<std::string, double>> mah_per_day;  // by consumer, as the summary lists
  double total_mah_per_day = kNone;
  double total_wh_per_day = kNone;
  double lowest_volts = kNone;
  double end_soc_percent = kNone;
  double days_of_autonomy = kNone;
  std::optional<int64_t> brown_outs;
  struct Air {
    std::string service;
    double per_day = kNone, per_month = kNone;  // bytes
  };
  std::vector<Air> services;
  Air total;
  double billed_per_month = kNone;  // with a carrier's minimum billed session only
};

// One run's figures as read from its summary; text fields are empty when the run has none.
struct RunFigures {
  std::string label;
  std::string scenario;
  std::string seed;                             // as written
  std::vector<std::string> overrides;           // the --set settings, as given
  std::map<std::string, std::string> settings;  // every setting as run, by dotted key
  uint32_t samples = 0;                         // sample phases the firmware counted
  std::map<std::string, uint32_t> cycles;       // by outcome: ok, error, cut_by_restart, run_ended
  std::vector<ComparedStorm> storms;
  uint32_t storms_sampled = 0;
  double median_delay_s = kNone;  // over the sampled storms
  double longest_delay_s = kNone;
  std::map<std::string, uint32_t>
      storms_missed;                          // unsampled storms by why: threshold_not_reached, ...
  std::map<std::string, MissedTotal> missed;  // by reason: bottle_count_reached, ...
  MissedTotal waits;                          // waiting for the operator's interval: no miss
  double bottle_ml = kNone;                   // the real bottle at the end
  double bottle_capacity_ml = kNone;
  double spilled_ml = kNone;
  std::string first_count_refusal_utc;  // first window missed for the bottle count
  uint32_t halts = 0;                   // cycles that ended in the error state
  std::string first_halt_utc;
  std::string first_halt_cause;
  std::optional<int64_t> telemetry_requests;
  std::optional<int64_t> telemetry_points;
  std::optional<bool> dash_online;            // at the run's end
  std::map<std::string, uint32_t> diagnoses;  // by kind
  EnergyFigures energy;
  // What the water carried: the first constituent and its unit, the qualifying storms, those
  // sampled representatively and the median size of the composite's error over them.
  std::string constituent, unit;
  uint32_t qualifying = 0, representative = 0;
  double median_error = kNone;
};

// Storms of the runs matched by time overlap: one row per storm, each run's index into its
// `storms` (or -1 when that run had no storm then).
struct StormRow {
  uint64_t start_us = 0;  // the earliest of the row's storms
  uint64_t end_us = 0;    // the latest end
  std::string start_utc;
  std::vector<int> storm;
};

struct ComparedRow {
  std::string name;
  int level = 0;                    // 1: a detail of the row above
  std::vector<std::string> values;  // one per run, in the runs' order
  bool differs = false;             // not the same in every run
};

struct ComparedSection {
  std::string title;
  std::vector<ComparedRow> rows;
};

struct Comparison {
  std::vector<RunFigures> runs;
  std::vector<StormRow> storm_rows;
  std::vector<ComparedSection> sections;

  // The row named `name` in section `title`, nullptr when there is none.
  const ComparedRow* row(const std::string& title, const std::string& name) const;
};

Comparison compare(const std::vector<RunForComparison>& runs);

// A fixed-width table for the terminal, a column per run; "*" marks rows that differ.
std::string compare_text(const Comparison& c);
// One self-contained HTML page (inline CSS, no script); rows that differ are highlighted.
std::string compare_html(const Comparison& c);

}  // namespace sim::analysis
