// What the samples were worth: composites of known aliquots, the permit's rules at their edges,
// and a storm's event mean on a hydrograph worked by hand.
#include "sim/analysis/quality.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver.h"
#include "sim/analysis/analysis.h"

namespace sim::analysis {
namespace {

using test::Driver;
using test::us;

constexpr uint64_t kMin = 60ull * 1000000;

Aliquot aliquot(double ml, double conc) {
  Aliquot a;
  a.ml = ml;
  a.conc[0] = conc;
  return a;
}

TEST(Composite, IsTheVolumeWeightedMeanOfItsAliquots) {
  // 100 mL at 50, 200 mL at 100, 100 mL at 20: (5000 + 20000 + 2000) / 400 = 67.5.
  const std::vector<Aliquot> al = {aliquot(100, 50), aliquot(200, 100), aliquot(100, 20)};
  EXPECT_DOUBLE_EQ(composite_of(al, 0, 3, 0), 67.5);
  // A plain mean would be 56.7: the weights matter.
  EXPECT_DOUBLE_EQ(composite_of(al, 1, 3, 0), (20000.0 + 2000.0) / 300.0);
  EXPECT_TRUE(std::isnan(composite_of(al, 1, 1, 0)));  // no water, no composite
}

std::vector<uint64_t> minutes(std::initializer_list<double> m) {
  std::vector<uint64_t> out;
  for (double v : m) out.push_back(static_cast<uint64_t>(v * 60e6));
  return out;
}

struct PaceCase {
  const char* what;
  uint64_t storm_min;  // the storm's length from its start at 0
  std::vector<uint64_t> intake;
  bool first_ok, pace_ok;
  std::vector<uint32_t> per_hour, needed;
};

TEST(Permit, EachRuleAtItsEdges) {
  const PermitRule rule;  // 30 min, 3 an hour 15 min apart over 3 h
  const PaceCase cases[] = {
      // Its first half hour holds two aliquots 15 min apart at most: in time, yet short of pace.
      {"first at 30 min exactly",
       180,
       minutes({30, 45, 50, 60, 75, 90, 120, 135, 150}),
       true,
       false,
       {2, 3, 3},
       {3, 3, 3}},
      {"first a second late", 180, {30 * kMin + 1000000}, false, false, {1, 0, 0}, {3, 3, 3}},
      {"spaced 15 min exactly",
       180,
       minutes({0, 15, 30, 60, 75, 90, 120, 135, 150}),
       true,
       true,
       {3, 3, 3},
       {3, 3, 3}},
      // 14 min 59 s apart: the second of each pair counts with the first, and the hour falls short.
      {"spaced a second short",
       180,
       {0, 15 * kMin - 1000000, 30 * kMin, 60 * kMin, 75 * kMin, 90 * kMin, 120 * kMin, 135 * kMin,
        150 * kMin},
       true,
       false,
       {2, 3, 3},
       {3, 3, 3}},
      {"two an hour", 180, minutes({0, 30, 60, 90, 120, 150}), true, false, {2, 2, 2}, {3, 3, 3}},
      // A storm of 90 min: the first hour needs 3, its last half hour 2 (1.5 rounded up).
      {"short storm met", 90, minutes({5, 20, 35, 60, 80}), true, true, {3, 2}, {3, 2}},
      {"short storm short", 90, minutes({5, 20, 35, 60}), true, false, {3, 1}, {3, 2}},
      // Aliquots after the paced hours do not count for them.
      {"long storm, late aliquots",
       600,
       minutes({10, 25, 40, 70, 85, 100, 130, 145, 200}),
       true,
       false,
       {3, 3, 2},
       {3, 3, 3}},
      {"none", 180, {}, false, false, {0, 0, 0}, {3, 3, 3}},
  };
  for (const PaceCase& c : cases) {
    SCOPED_TRACE(c.what);
    const PaceCheck p = check_pace(rule, 0, c.storm_min * kMin, c.intake);
    EXPECT_EQ(p.first_ok, c.first_ok);
    EXPECT_EQ(p.pace_ok, c.pace_ok);
    EXPECT_EQ(p.per_hour, c.per_hour);
    EXPECT_EQ(p.needed, c.needed);
  }
}

TEST(Permit, SmallestSpacingAndARuleOfNone) {
  PermitRule rule;
  const PaceCheck p = check_pace(rule, 10 * kMin, 200 * kMin, minutes({12, 20, 41}));
  EXPECT_EQ(p.first_delay_us, 2 * kMin);
  EXPECT_EQ(p.min_spacing_us, 8 * kMin);
  rule.aliquots_per_hour = 0;  // no pace asked: met with no aliquot at all
  EXPECT_TRUE(check_pace(rule, 0, 180 * kMin, {}).pace_ok);
}

// A storm worked by hand: 2 L/s at 5 mg/L before it; from 100 s (first 10 s of a rise not yet
// a storm by the site's rule) 10 L/s at 50 mg/L to 199 s, 30 L/s at 100 mg/L to 299 s, 10 L/s
// at 20 mg/L to 399 s, then back to the base.
//   volume = 100 x 10 + 100 x 30 + 100 x 10 L = 5000 L
//   mass   = 100 x 10 x 50 + 100 x 30 x 100 + 100 x 10 x 20 mg = 370000 mg
//   EMC    = 370000 / 5000 = 74 mg/L
// Aliquots at 150 s (100 mL, 50), 250 s (200 mL, 100), 350 s (100 mL, 20): composite 67.5,
// error 67.5 / 74 - 1 = -8.78 %; each takes the water of the second after its start, so from
// the first to the last passed 4510 - 510 = 4000 L of 5000: 80 %.
Driver hand_worked_storm(bool by_construction, AnalysisSettings s = test::base_settings()) {
  s.constituents = {"suspended_solids"};
  s.constituent_units = {"mg/L"};
  s.antecedent_dry_us = 10ull * 24 * 3600 * 1000000;
  Driver d(s);
  d.water(10).flow(2, 5).until(99);
  d.storm_key(by_construction ? 7 : 0).water(12).flow(10, 50).until(109);
  d.water(20).until(149).aliquot(150, 100).until(199);
  d.flow(30, 100).until(249).aliquot(250, 200).until(299);
  d.flow(10, 20).until(349).aliquot(350, 100).until(399);
  d.storm_key(0).water(10).flow(2, 5);
  return d;
}

TEST(StormQuality, EventMeanOfAHandWorkedHydrograph) {
  for (bool drawn : {false, true}) {
    SCOPED_TRACE(drawn ? "a storm by construction" : "a rise found by the site's rule");
    Driver d = hand_worked_storm(drawn);
    const Analysis& a = d.finish(8 * 3600);
    ASSERT_EQ(a.storms.size(), 1u);
    const SiteStorm& st = a.storms[0];
    ASSERT_TRUE(st.has_quality);
    EXPECT_EQ(st.start_us, us(100));
    EXPECT_NEAR(st.quality.volume_m3, 5.0, 1e-9);
    EXPECT_NEAR(st.quality.emc[0], 74.0, 1e-9);
    EXPECT_EQ(st.quality.aliquots, 3u);
    EXPECT_NEAR(st.quality.composite[0], 67.5, 1e-9);
    EXPECT_NEAR(st.quality.error[0], 67.5 / 74.0 - 1, 1e-9);
    EXPECT_NEAR(st.quality.span_share, 0.8, 1e-9);
    EXPECT_EQ(st.quality.pace.first_delay_us, us(50));
    // 300 s of storm: a part hour that needs one aliquot; the three are closer than 15 min.
    EXPECT_EQ(st.quality.pace.per_hour, std::vector<uint32_t>{1});
    EXPECT_TRUE(st.quality.rules_met());
    EXPECT_TRUE(st.quality.qualifies);
    EXPECT_TRUE(st.quality.representative);  // 8.8 % within 20 %
    ASSERT_EQ(a.bottles.size(), 1u);
    EXPECT_NEAR(a.bottles[0].conc[0], 67.5, 1e-9);
    // The same figures in the summary's words, its JSON and the report's table.
    const std::string text = d.a.quality_text();
    EXPECT_NE(text.find("5 m3, event mean 74.0 mg/L, composite 67.5 mg/L (-8.8 %) of 3 aliquots"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("every rule met"), std::string::npos) << text;
    const Json j = d.a.to_json()["quality"];
    EXPECT_EQ(j["representative_storms"], 1);
    EXPECT_EQ(j["storms"][0]["rules"]["first_sample"], true);
    EXPECT_NEAR(j["storms"][0]["emc"][0].get<double>(), 74.0, 1e-9);
    EXPECT_NE(d.a.to_html().find("Sample quality (suspended_solids): 1 storm sampled"),
              std::string::npos);
  }
}

TEST(StormQuality, ErrorAndSpanAtTheirLimits) {
  struct Case {
    double error_max, span_min;
    bool representative;
  } cases[] = {{0.088, 0.79, true}, {0.087, 0.79, false}, {0.2, 0.81, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_max);
    AnalysisSettings s = test::base_settings();
    s.permit.composite_error_max = c.error_max;
    s.permit.span_min = c.span_min;
    Driver d = hand_worked_storm(true, s);
    const Analysis& a = d.finish(8 * 3600);
    EXPECT_EQ(a.storms.at(0).quality.representative, c.representative);
  }
}

TEST(StormQuality, AQualifyingStormFollowsTheDryTimeOfThePermit) {
  // Two storms by construction of 100 s; the second begins `gap` after the first ended.
  for (const auto& [gap_s, qualifies] : {std::pair{3600.0, true}, std::pair{3599.0, false}}) {
    SCOPED_TRACE(gap_s);
    AnalysisSettings s = test::base_settings();
    s.constituents = {"suspended_solids"};
    s.permit.dry_before_us = 3600ull * 1000000;
    s.site.dry_gap_us = 600ull * 1000000;
    Driver d(s);
    d.water(10).flow(2, 5).until(99);
    d.storm_key(1).flow(20, 40).until(199);
    d.storm_key(0).flow(2, 5).until(199 + gap_s);
    d.storm_key(2).flow(20, 40).until(299 + gap_s);
    d.storm_key(0).flow(2, 5);
    const Analysis& a = d.finish(2 * 3600 + 2 * gap_s);
    ASSERT_EQ(a.storms.size(), 2u);
    EXPECT_FALSE(a.storms[0].quality.qualifies);  // power-on and no dry days before it
    EXPECT_EQ(a.storms[1].quality.dry_before_us, us(gap_s));
    EXPECT_EQ(a.storms[1].quality.qualifies, qualifies);
  }
}

TEST(StormQuality, ABottleSwapStartsANewComposite) {
  AnalysisSettings s = test::base_settings();
  s.constituents = {"suspended_solids"};
  Driver d(s);
  // Each aliquot takes the water of the second after its start.
  d.water(10).flow(10, 40).until(10).aliquot(10, 100).until(15);
  d.flow(10, 80).until(20).aliquot(20, 100).until(25);
  d.event(30, Json{{"type", "bottle_swap"}, {"taken_ml", 200}});
  d.flow(10, 10).until(40).aliquot(40, 300);
  const Analysis& a = d.finish(60);
  ASSERT_EQ(a.bottles.size(), 2u);
  EXPECT_TRUE(a.bottles[0].taken);
  EXPECT_EQ(a.bottles[0].aliquots, 2u);
  EXPECT_NEAR(a.bottles[0].conc[0], 60.0, 1e-9);
  EXPECT_EQ(a.bottles[1].aliquots, 1u);
  EXPECT_NEAR(a.bottles[1].conc[0], 10.0, 1e-9);
}

}  // namespace
}  // namespace sim::analysis
