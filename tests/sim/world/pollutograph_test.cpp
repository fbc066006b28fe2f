// Build-up and wash-off: the mass balance of the catchment's load, the exact step against a
// fine one, and the first flush after a long dry spell against one after a wet spell.
#include "sim/world/pollutograph.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sim::world {
namespace {

constexpr uint64_t kS = 1000000;
constexpr uint64_t kHour = 3600 * kS;

// A storm's flow at the gauge: 20 L/s of base, a triangle to 400 L/s at 1 h, back at 3 h.
double storm_flow(uint64_t since_start_us) {
  const double h = static_cast<double>(since_start_us) / static_cast<double>(kHour);
  if (h <= 0 || h >= 3) return 20.0;
  return 20.0 + 380.0 * (h < 1 ? h : (3 - h) / 2);
}

QualityConfig config(double dry_days) {
  QualityConfig q;
  q.antecedent_dry_days = dry_days;
  q.constituents[0].washoff_spread = 0;  // the same wash-off every storm
  return q;
}

TEST(Pollutograph, WhatLeavesIsWhatBuiltUpLessWhatRemains) {
  Pollutograph p(config(3), 11);
  p.advance(0, 20);
  double carried_mg = 0;  // what the water carried above the base concentration, second by second
  const double base = p.config().constituents[0].base_mg_l;
  for (uint64_t t = kS; t <= 30 * kHour; t += kS) {
    const double q = storm_flow(t > 2 * kHour ? t - 2 * kHour : 0);
    p.advance(t, q);
    carried_mg += (p.concentration(0) - base) * q;  // mg/L x L/s x 1 s
  }
  const double built = p.built_kg(0), washed = p.washed_kg(0);
  EXPECT_GT(washed, 0.1 * p.initial_kg(0));  // the storm took a good share
  EXPECT_NEAR(p.initial_kg(0) + built - washed, p.load_kg(0), 1e-9 * p.initial_kg(0));
  EXPECT_NEAR(carried_mg / 1e6, washed, 1e-9 * washed);
  EXPECT_EQ(p.storms(), 1u);
}

TEST(Pollutograph, AnExactStepIsTheSumOfFineOnes) {
  // dB/dt = k (Bmax - B) - w B over 2 h in one step and in 7200 one-second steps.
  const double k = 0.2 / 24, w = 0.9, max = 600;
  const LoadStep one = step_load(300, max, k, w, 2.0);
  double load = 300, washed = 0, built = 0;
  for (int i = 0; i < 7200; ++i) {
    const LoadStep s = step_load(load, max, k, w, 1.0 / 3600);
    load = s.load_kg;
    washed += s.washed_kg;
    built += s.built_kg;
  }
  EXPECT_NEAR(one.load_kg, load, 1e-9);
  EXPECT_NEAR(one.washed_kg, washed, 1e-9);
  EXPECT_NEAR(one.built_kg, built, 1e-9);
  // Hand-worked: B relaxes to k Bmax / (k + w) = 5 / 0.908333 = 5.50459 with rate 0.908333/h:
  // B(2 h) = 5.50459 + (300 - 5.50459) e^(-1.816667) = 5.50459 + 294.49541 x 0.162567
  // = 53.3797.
  EXPECT_NEAR(one.load_kg, 53.3797, 1e-3);
}

// The peak concentration of a storm that comes `dry_h` after one just like it.
double second_peak(double dry_h) {
  Pollutograph p(config(30), 5);
  p.advance(0, 20);
  const uint64_t second = static_cast<uint64_t>((3 + dry_h) * 3600) * kS;
  double peak = 0;
  for (uint64_t t = kS; t <= second + 3 * kHour; t += 10 * kS) {
    const uint64_t in = t >= second ? t - second : t;
    p.advance(t, storm_flow(in));
    if (t >= second) peak = std::max(peak, p.concentration(0));
  }
  return peak;
}

TEST(Pollutograph, AFirstFlushAfterALongDrySpellAndAWeakOneAfterAWetSpell) {
  const double after_wet = second_peak(12), after_dry = second_peak(14 * 24);
  EXPECT_GT(after_dry, 1.5 * after_wet);
  // The concentration rises with the runoff (C2 above 1) and falls back to the base's after.
  Pollutograph p(config(7), 1);
  p.advance(0, 20);
  p.advance(kS, 20);
  EXPECT_DOUBLE_EQ(p.concentration(0), p.config().constituents[0].base_mg_l);
}

TEST(Pollutograph, TheSeedDrawsEachStormsWashOff) {
  QualityConfig q = config(7);
  q.constituents[0].washoff_spread = 0.5;
  const auto peak = [&](uint64_t seed) {
    Pollutograph p(q, seed);
    p.advance(0, 20);
    double top = 0;
    for (uint64_t t = 10 * kS; t <= 4 * kHour; t += 10 * kS) {
      p.advance(t, storm_flow(t));
      top = std::max(top, p.concentration(0));
    }
    return top;
  };
  EXPECT_DOUBLE_EQ(peak(3), peak(3));
  EXPECT_NE(peak(3), peak(4));
}

// A flow that wavers just above the base after a storm stays one runoff, one draw of its
// wash-off, until it falls below the end's figure; with no gap between the two it is many.
TEST(Pollutograph, ARunoffWaveringNearTheBaseIsOneStorm) {
  const auto storms = [](const QualityConfig& q) {
    Pollutograph p(q, 1);
    p.advance(0, 20);
    for (uint64_t t = 60 * kS; t <= 6 * kHour; t += 60 * kS) {
      // 40 ha: 3 L/s above the base is 0.027 mm/h, 7 L/s 0.063 mm/h.
      const double wavering = 20.0 + ((t / (60 * kS)) % 2 ? 7.0 : 3.0);
      p.advance(t, t < 3 * kHour ? storm_flow(t) : wavering);
    }
    return p.storms();
  };
  QualityConfig q = config(7);
  EXPECT_EQ(storms(q), 1u);
  q.runoff_ends_mm_h = q.runoff_begins_mm_h;
  EXPECT_GT(storms(q), 50u);
}

TEST(Pollutograph, RefusesImpossibleSettings) {
  QualityConfig q;
  q.area_ha = 0;
  EXPECT_THROW(validate(q), std::invalid_argument);
  q = QualityConfig{};
  q.constituents.clear();
  EXPECT_THROW(validate(q), std::invalid_argument);
  q = QualityConfig{};
  q.constituents[0].washoff_exponent = -1;
  EXPECT_THROW(validate(q), std::invalid_argument);
  q = QualityConfig{};
  q.runoff_ends_mm_h = 2 * q.runoff_begins_mm_h;
  EXPECT_THROW(validate(q), std::invalid_argument);
}

}  // namespace
}  // namespace sim::world
