// Are the samples any good: what each aliquot carried, the composite a bottle holds, and per
// storm of the site its event mean concentration against the composite of its aliquots, with
// the rules a stormwater permit sets for a storm's sampling. Pure pieces the run analysis uses,
// each testable on hand-worked figures.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sim/scenario/site_rules.h"

namespace sim::analysis {

// The most constituents a run follows (the world's kMaxConstituents).
constexpr size_t kMaxQuality = 8;
using Concentrations = std::array<double, kMaxQuality>;

using PermitRule = scenario::PermitRule;  // the scenario's [permit]

// One aliquot: the water a sample phase put in the bottle, and what it carried at intake.
struct Aliquot {
  uint64_t t_us = 0;  // intake, since power-on
  double ml = 0.0;    // what reached the bottle and stayed
  Concentrations conc{};
  double volume_before_m3 = 0.0;  // the water that passed the gauge since power-on, before it
};

// The volume-weighted mean of aliquots [from, to) for constituent `i`; NaN with no water.
double composite_of(const std::vector<Aliquot>& aliquots, size_t from, size_t to, size_t i);

// A storm's sampling against the rule, from its aliquots' intake times (rising).
struct PaceCheck {
  uint64_t first_delay_us = 0;  // of the first aliquot from the storm's start
  bool has_first = false;
  // Each hour of the paced stretch: the aliquots counted (each at least the spacing after the
  // one counted before it) and how many the hour needs (fewer for a last part hour).
  std::vector<uint32_t> per_hour, needed;
  uint64_t min_spacing_us = 0;  // between aliquots of the paced stretch; 0 with fewer than two
  bool first_ok = false, pace_ok = false;
};
PaceCheck check_pace(const PermitRule& rule, uint64_t start_us, uint64_t end_us,
                     const std::vector<uint64_t>& intake_us);

// The water that passed the gauge up to a time: its volume and what it carried, so a storm's
// figures are the difference of two marks.
struct FlowMark {
  uint64_t t_us = 0;
  double volume_m3 = 0.0;
  Concentrations mass_g{};
};

// A storm's figures of quality.
struct StormQuality {
  double from_m3 = 0.0;        // that passed the gauge since power-on, at the storm's start
  double volume_m3 = 0.0;      // that passed the gauge over the storm
  Concentrations emc{};        // integral(C Q dt) / integral(Q dt), NaN without flow
  Concentrations composite{};  // of the storm's aliquots, NaN without one
  Concentrations error{};      // (composite - EMC) / EMC
  uint32_t aliquots = 0;
  double composite_ml = 0.0;
  double span_share = 0.0;     // of the volume between the first and the last aliquot
  uint64_t dry_before_us = 0;  // since the storm before (or power-on and the dry days before it)
  bool qualifies = false;      // dry_before_us at least the rule's
  PaceCheck pace;
  bool span_ok = false;
  bool representative = false;  // every rule met, the composite within the error of the EMC
  bool rules_met() const { return pace.first_ok && pace.pace_ok && span_ok; }
};

// The bottle's composite from one swap (or power-on) to the next.
struct BottleComposite {
  uint64_t from_us = 0;
  uint64_t to_us = 0;  // the swap that took it, or the run's end
  bool taken = false;  // by a swap
  uint32_t aliquots = 0;
  double ml = 0.0;
  Concentrations conc{};
};

}  // namespace sim::analysis
