// What the water carries: constituents that build up on the catchment between storms and wash
// off with the runoff, so that a storm after a long dry spell brings a strong first flush and one
// after a wet spell a weak one. Fed the flow at the gauge at the run's own steps (once a slice),
// it integrates each step exactly for the flow of that step, so a step's cost is a few
// exponentials whatever its length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/world/noise.h"

namespace sim::world {

// The most constituents a scenario may follow: each is a series of the trace and a figure of
// every second of the analysis.
constexpr size_t kMaxConstituents = 8;

// One constituent: build-up B(t) = Bmax (1 - e^(-k t)) on the catchment while it is dry, wash-off
// W = C1 q^C2 B with q the runoff in mm/h over the catchment, concentration W / Q plus a base
// concentration. docs/scenarios.md gives the sources of the defaults (suspended solids).
struct Constituent {
  std::string name = "suspended_solids";
  std::string unit = "mg/L";
  double buildup_max_kg_ha = 15.0;    // Bmax: what a catchment holds at most
  double buildup_per_day = 0.2;       // k: the share of what is missing built up a day (rate)
  double washoff_coefficient = 0.18;  // C1: per hour, for a runoff of 1 mm/h
  double washoff_exponent = 1.2;      // C2: above 1, concentration rises with the runoff
  // The deviation of ln C1 from storm to storm (seeded): storms of the same flow differ.
  double washoff_spread = 0.3;
  double base_mg_l = 10.0;  // what the base flow carries
};

struct QualityConfig {
  double area_ha = 40.0;  // the catchment above the gauge
  // The dry time before power-on: what the catchment holds at the start.
  double antecedent_dry_days = 7.0;
  // The runoff is the flow above the base flow, the lowest flow over this window.
  uint64_t base_window_us = 24ull * 3600 * 1000000;
  // A runoff begins above the first figure and ends below the second (mm/h over the catchment):
  // a storm draws its wash-off coefficient once, however its flow wavers near the base.
  double runoff_begins_mm_h = 0.05;
  double runoff_ends_mm_h = 0.01;
  std::vector<Constituent> constituents = {Constituent{}};
};

// Throws std::invalid_argument naming the bad setting.
void validate(const QualityConfig& cfg);

// The exact step of one constituent's catchment load over `dt_h` hours at a wash-off rate of
// `w_per_h` (C1 q^C2, per hour) and a build-up rate `k_per_h`: dB/dt = k (Bmax - B) - w B.
struct LoadStep {
  double load_kg = 0.0;    // on the catchment at the step's end
  double washed_kg = 0.0;  // what the runoff carried off over the step
  double built_kg = 0.0;   // what built up over the step
};
LoadStep step_load(double load_kg, double max_kg, double k_per_h, double w_per_h, double dt_h);

class Pollutograph {
 public:
  // Validates `cfg`. `seed` draws each storm's wash-off coefficient.
  Pollutograph(QualityConfig cfg, uint64_t seed);

  // The water from the last step up to `t_us` (scenario time, rising) carried `flow_lps` at the
  // gauge. The first call only sets the start.
  void advance(uint64_t t_us, double flow_lps);

  const QualityConfig& config() const { return cfg_; }
  size_t count() const { return cfg_.constituents.size(); }
  // The concentration of the water over the last step, in the constituent's unit.
  double concentration(size_t i) const { return conc_[i]; }
  double load_kg(size_t i) const { return load_[i]; }
  double washed_kg(size_t i) const { return washed_[i]; }  // since the start
  double built_kg(size_t i) const { return built_[i]; }    // since the start
  double initial_kg(size_t i) const { return initial_[i]; }
  double runoff_mm_h() const { return runoff_mm_h_; }
  uint32_t storms() const { return storms_; }  // wash-off coefficients drawn (runoffs begun)

 private:
  QualityConfig cfg_;
  GaussianNoise draw_;
  std::array<double, kMaxConstituents> load_{}, washed_{}, built_{}, initial_{}, conc_{}, factor_{};
  struct Low {
    uint64_t t_us;
    double flow_lps;
  };
  std::deque<Low> lows_;  // the sliding minimum of the flow
  bool started_ = false;
  bool running_off_ = false;
  uint64_t last_us_ = 0;
  double runoff_mm_h_ = 0.0;
  uint32_t storms_ = 0;
};

}  // namespace sim::world
