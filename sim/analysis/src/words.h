// Shared by the diagnoses and the reports: a moment of the run in both clocks.
#pragma once

#include <string>

#include "sim/analysis/analysis.h"

namespace sim::analysis {

// "2026-06-12T10:01:19Z (00:01:19 after power-on)"
inline std::string when_text(const AnalysisSettings& cfg, uint64_t t_us) {
  return utc_text(cfg.wall_start_s + static_cast<int64_t>(t_us / 1000000)) + " (" +
         elapsed_text(t_us) + " after power-on)";
}

// How a cycle ended, as the tables say it.
inline std::string outcome_words(const Cycle& c) {
  if (c.outcome == Outcome::Error) return std::string("error in ") + phase_name(c.failed_phase);
  if (c.outcome == Outcome::CutByRestart) return "cut by a restart";
  if (c.outcome == Outcome::RunEnded) return "run ended during it";
  return "ok";
}

// The UTC time alone.
inline std::string utc_at(const AnalysisSettings& cfg, uint64_t t_us) {
  return utc_text(cfg.wall_start_s + static_cast<int64_t>(t_us / 1000000));
}

}  // namespace sim::analysis
