// Build-up and wash-off of the catchment's load, stepped exactly for each step's flow.
#include "sim/world/pollutograph.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace sim::world {

namespace {

constexpr double kUsPerHour = 3600e6;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument(what);
}

}  // namespace

// Each figure is tested for being finite as well as for its range, since infinity would pass a
// plain lower bound. The first failed check throws, so later settings go unreported.
void validate(const QualityConfig& cfg) {
  check(std::isfinite(cfg.area_ha) && cfg.area_ha > 0, "quality.area_ha must be above 0");
  check(std::isfinite(cfg.antecedent_dry_days) && cfg.antecedent_dry_days >= 0,
        "quality.antecedent_dry_days must be 0 or more");
  check(std::isfinite(cfg.runoff_ends_mm_h) && std::isfinite(cfg.runoff_begins_mm_h) &&
            cfg.runoff_ends_mm_h > 0 && cfg.runoff_ends_mm_h <= cfg.runoff_begins_mm_h,
        "quality.runoff_ends_mm_h must be above 0 and at most runoff_begins_mm_h");
  check(cfg.base_window_us > 0, "the base flow's window must be longer than 0");
  check(!cfg.constituents.empty() && cfg.constituents.size() <= kMaxConstituents,
        "quality: 1 to " + std::to_string(kMaxConstituents) + " constituents");
  for (const Constituent& c : cfg.constituents) {
    const std::string at = "quality.constituent " + c.name + ": ";
    check(!c.name.empty(), "quality.constituent: a name is needed");
    check(std::isfinite(c.buildup_max_kg_ha) && c.buildup_max_kg_ha >= 0,
          at + "buildup_max_kg_ha must be 0 or more");
    check(std::isfinite(c.buildup_per_day) && c.buildup_per_day >= 0,
          at + "buildup_per_day must be 0 or more");
    check(std::isfinite(c.washoff_coefficient) && c.washoff_coefficient >= 0,
          at + "washoff_coefficient must be 0 or more");
    check(std::isfinite(c.washoff_exponent) && c.washoff_exponent >= 0,
          at + "washoff_exponent must be 0 or more");
    check(std::isfinite(c.washoff_spread) && c.washoff_spread >= 0,
          at + "washoff_spread must be 0 or more");
    check(std::isfinite(c.base_mg_l) && c.base_mg_l >= 0, at + "base_mg_l must be 0 or more");
  }
}

LoadStep step_load(double load_kg, double max_kg, double k_per_h, double w_per_h, double dt_h) {
  LoadStep s;
  const double a = k_per_h + w_per_h;
  // With both rates 0 the division by `a` below would fail; the load simply stays as it was.
  if (a <= 0 || dt_h <= 0) {
    s.load_kg = load_kg;
    return s;
  }
  // dB/dt = k Bmax - a B: B relaxes towards k Bmax / a; its integral over the step splits into
  // what built up and what washed off.
  const double settled = k_per_h * max_kg / a;
  const double share = -std::expm1(-a * dt_h);  // 1 - e^(-a dt), exact for small steps
  const double integral = settled * dt_h + (load_kg - settled) * share / a;
  s.load_kg = settled + (load_kg - settled) * (1 - share);
  s.washed_kg = w_per_h * integral;
  s.built_kg = k_per_h * (max_kg * dt_h - integral);
  return s;
}

Pollutograph::Pollutograph(QualityConfig cfg, uint64_t seed)
    : cfg_(std::move(cfg)), draw_(seed ^ 0x9e3779b97f4a7c15ull) {
  validate(cfg_);
  for (size_t i = 0; i < count(); ++i) {
    const Constituent& c = cfg_.constituents[i];
    const double max = c.buildup_max_kg_ha * cfg_.area_ha;
    // Build-up from a clean surface over the dry days: at 0.4 a day for 5 days, 1 - e^-2, or 86%
    // of the maximum.
    load_[i] = initial_[i] = max * -std::expm1(-c.buildup_per_day * cfg_.antecedent_dry_days);
    conc_[i] = c.base_mg_l;
    factor_[i] = 1.0;
  }
}

// `lows_` keeps flows rising from front to back, so its front is the lowest flow in the window and
// serves as base flow. After 5, 8, 6 it holds 5 and 6; once 5 ages out, 6 is the base.
void Pollutograph::advance(uint64_t t_us, double flow_lps) {
  const double flow = std::isfinite(flow_lps) && flow_lps > 0 ? flow_lps : 0.0;
  while (!lows_.empty() && lows_.back().flow_lps >= flow) lows_.pop_back();
  // Pushed before old entries are dropped, so the deque is never empty when its front is read.
  lows_.push_back({t_us, flow});
  while (lows_.front().t_us + cfg_.base_window_us < t_us) lows_.pop_front();
  // The first call has no interval behind it and only sets the starting time.
  if (!started_) {
    started_ = true;
    last_us_ = t_us;
    return;
  }
  if (t_us <= last_us_) return;
  const double dt_h = static_cast<double>(t_us - last_us_) / kUsPerHour;
  const double dt_s = dt_h * 3600;
  last_us_ = t_us;
  // 1 L/s over a hectare is 0.36 mm/h.
  runoff_mm_h_ = (flow - lows_.front().flow_lps) * 0.36 / cfg_.area_ha;
  // Two thresholds keep a runoff that hovers around one of them from counting as several storms
  // and redrawing the factors.
  if (!running_off_ && runoff_mm_h_ > cfg_.runoff_begins_mm_h) {
    running_off_ = true;
    ++storms_;
    // One factor per constituent holds until the next storm begins; a spread of 0 gives exactly 1.
    for (size_t i = 0; i < count(); ++i) {
      factor_[i] = std::exp(cfg_.constituents[i].washoff_spread * draw_.next());
    }
  } else if (running_off_ && runoff_mm_h_ < cfg_.runoff_ends_mm_h) {
    running_off_ = false;
  }
  for (size_t i = 0; i < count(); ++i) {
    const Constituent& c = cfg_.constituents[i];
    // Wash-off follows the runoff itself, not `running_off_`, so it also happens below the
    // thresholds. The test for 0 matters with an exponent of 0, where pow would return 1.
    const double w = runoff_mm_h_ > 0 ? factor_[i] * c.washoff_coefficient *
                                            std::pow(runoff_mm_h_, c.washoff_exponent)
                                      : 0.0;
    const LoadStep s =
        step_load(load_[i], c.buildup_max_kg_ha * cfg_.area_ha, c.buildup_per_day / 24, w, dt_h);
    // The running totals keep `load_` equal to `initial_` plus `built_` less `washed_`, up to
    // rounding.
    load_[i] = s.load_kg;
    washed_[i] += s.washed_kg;
    built_[i] += s.built_kg;
    // The step's mean: what washed off in the water that passed (kg to mg over litres).
    conc_[i] = c.base_mg_l + (flow > 0 ? s.washed_kg * 1e6 / (flow * dt_s) : 0.0);
  }
}

}  // namespace sim::world
