// Drawn weather in a scenario: [random_weather] is read strictly, the storms come from the seed
// in their own stream and become the water depth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sim/scenario/scenario.h"
#include "sim/scenario/scenario_weather.h"

namespace sim::scenario {
namespace {

// Checks that scenario text with a [random_weather] table is parsed into storm settings and a
// finished depth profile, and that bad settings are refused with a precise message. The tests
// reach the storms two ways: through parse_scenario, which leaves them as segments in
// world.depth_cm, and by calling draw_storms directly with settings, a seed and a duration. Since
// the draw is a pure repeat for equal arguments, the direct list can serve as the expected value
// for the parsed profile.
constexpr TimeUs kS = 1000000;

// Returns the refusal message, or "(accepted)" when the text parses, so that a wrongly accepted
// case fails the message checks and shows why. Only ScenarioError is caught; another exception
// type fails the test itself.
std::string error_of(const std::string& text) {
  try {
    parse_scenario(text, "field.toml");
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "(accepted)";
}

// Short storms, so that hardly any is pushed back by the one before.
RandomWeather brief_storms(double per_month) {
  RandomWeather w;
  // The rate is turned into a mean gap over a 30-day month: 8 per month gives 3.75 days, far
  // longer than the 20 minutes a storm here can last at most.
  w.mean_interval_us = static_cast<TimeUs>(30 * kDay / per_month);
  w.rise_min_us = kMinute;
  w.rise_max_us = 10 * kMinute;
  w.recession_min_us = kMinute;
  w.recession_max_us = 10 * kMinute;
  return w;
}

TEST(RandomWeather, ReadStormsBecomeTheWaterDepth) {
  const Scenario sc = parse_scenario(R"(
duration = "60d"
seed = 42
[random_weather]
per_month = 6
crest_median_cm = 80
crest_spread = 0.3
rise_min = "20m"
rise_max = "2h"
recession_min = "3h"
recession_max = "9h"
base_cm = 15
base_drift_cm_per_day = -0.5
dry_spell_every = "20d"
dry_spell_length = "5d"
)",
                                     "field.toml");
  const RandomWeather& w = sc.random_weather;
  // per_month = 6 is stored as a mean interval, 30 days / 6 = 5 days.
  EXPECT_EQ(w.mean_interval_us, 5 * kDay);
  EXPECT_EQ(w.rise_min_us, 20 * kMinute);
  EXPECT_EQ(w.recession_max_us, 9 * 60 * kMinute);
  EXPECT_EQ(w.dry_spell_every_us, 20 * kDay);
  EXPECT_EQ(w.dry_spell_length_us, 5 * kDay);
  // Repeats the draw with the seed and duration from the text, so the list must match the storms
  // parse_scenario has already laid into the depth profile.
  const std::vector<DrawnStorm> storms = draw_storms(w, 42, sc.duration_us);
  ASSERT_FALSE(storms.empty());
  const auto& segments = sc.world.depth_cm.segments();
  size_t storm_segments = 0;
  // Adds 1 for a storm segment and 0 for the base flow segments between them.
  for (const auto& s : segments) storm_segments += s.shape == world::Shape::Storm;
  EXPECT_EQ(storm_segments, storms.size());
  TimeUs free_at = 0;
  for (const DrawnStorm& s : storms) {
    EXPECT_GE(s.start_us, free_at);  // no two storms at once
    free_at = s.end_us();
    EXPECT_FALSE(in_dry_spell(w, s.start_us));
    EXPECT_GE(s.rise_us, w.rise_min_us);
    EXPECT_LE(s.rise_us, w.rise_max_us);
    EXPECT_GE(s.recession_us, w.recession_min_us);
    EXPECT_LE(s.recession_us, w.recession_max_us);
    const double base = weather_base_cm(w, s.start_us);
    EXPECT_NEAR(sc.world.depth_cm.at(s.start_us), base, 1e-9);
    // The crest height counts from the base at the storm's start, not from the base at the moment
    // of the crest, although the base drifts meanwhile.
    EXPECT_NEAR(sc.world.depth_cm.at(s.start_us + s.rise_us), base + s.crest_cm, 1e-6);
  }
  // The base flow drifts down 0.5 cm a day from 15 cm and stops at 0.
  EXPECT_NEAR(weather_base_cm(w, 10 * kDay), 10.0, 1e-9);
  // Unclamped, 15 - 0.5 * 40 would be -5 cm; the base has been at 0 since day 30.
  EXPECT_EQ(weather_base_cm(w, 40 * kDay), 0.0);
  double lowest = 1e9;
  // Steps of 10 minutes are shorter than the shortest rise (20 minutes) and recession (3 hours),
  // so no limb falls between two samples.
  for (TimeUs t = 0; t < sc.duration_us; t += 600 * kS) {
    lowest = std::min(lowest, sc.world.depth_cm.at(t));
  }
  EXPECT_GE(lowest, 0.0);
  // By the last microsecond the base is 0, so the depth must be back there too: no storm may still
  // stand above the base when the scenario ends.
  EXPECT_NEAR(sc.world.depth_cm.at(sc.duration_us - 1), 0.0, 1e-6);
}

TEST(RandomWeather, TheSameSeedDrawsTheSameStormsAndAnotherSeedOthers) {
  const RandomWeather w = brief_storms(8);
  const TimeUs season = 120 * kDay;
  const auto a = draw_storms(w, 42, season);
  const auto b = draw_storms(w, 42, season);
  const auto c = draw_storms(w, 43, season);
  // Must stop the test on a mismatch, since the loop below indexes b by the size of a.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].start_us, b[i].start_us);
    EXPECT_EQ(a[i].crest_cm, b[i].crest_cm);
    EXPECT_EQ(a[i].rise_us, b[i].rise_us);
    EXPECT_EQ(a[i].recession_us, b[i].recession_us);
  }
  // A different count already proves the draws differ; start times are compared only for equal
  // sizes, which keeps c[i] in range.
  bool differs = a.size() != c.size();
  for (size_t i = 0; !differs && i < a.size(); ++i) differs = a[i].start_us != c[i].start_us;
  EXPECT_TRUE(differs);

  // Its own stream: the faults drawn at the same mean from the same seed start elsewhere.
  RandomFaults f;
  // With mean and seed both equal, a stream shared with the storms could give the same first
  // start; only separate streams make the inequality below meaningful.
  f.mean_interval_us = w.mean_interval_us;
  f.span_min_us = f.span_max_us = kS;
  f.kinds = {FaultKind::kDashDrop};
  const auto faults = draw_random_faults(f, 42, season);
  ASSERT_FALSE(faults.empty());
  EXPECT_NE(faults[0].at, a[0].start_us);
}

TEST(RandomWeather, RefusesBadSettingsNamingFileLineAndKey) {
  struct Case {
    const char* text;
    // Expected start of the message: the file and the line of the offending key. A missing key is
    // reported at the table's header, and a clash with a default at the key that was given, as
    // with recession_min = "13h".
    const char* where;
    const char* words;
  } cases[] = {
      {"[random_weather]\nmean_interval = \"5d\"\nper_month = 4\n",
       "field.toml:3:", "random_weather.per_month: give either mean_interval or per_month"},
      {"[random_weather]\nmean_interval = \"30s\"\n", "field.toml:2:",
       "random_weather.mean_interval: storms must start on average at least 1m apart"},
      {"[random_weather]\nper_month = 0\n",
       "field.toml:2:", "random_weather.per_month: must be more than 0"},
      {"[random_weather]\ncrest_spread = -0.1\n",
       "field.toml:2:", "random_weather.crest_spread: must be 0..5"},
      {"[random_weather]\ncrest_median_cm = 0\n",
       "field.toml:2:", "random_weather.crest_median_cm: must be above 0 cm"},
      {"[random_weather]\nrise_min = \"2h\"\nrise_max = \"1h\"\n",
       "field.toml:3:", "random_weather.rise_max: shorter than rise_min"},
      {"[random_weather]\nrecession_min = \"30s\"\n",
       "field.toml:2:", "random_weather.recession_min: must be at least 1m"},
      {"[random_weather]\nrecession_min = \"13h\"\n",
       "field.toml:2:", "random_weather.recession_max: shorter than recession_min"},
      {"[random_weather]\nbase_cm = -1\n", "field.toml:2:", "random_weather.base_cm: must be"},
      {"[random_weather]\ndry_spell_every = \"10d\"\n",
       "field.toml:1:", "random_weather.dry_spell_length: missing"},
      {"[random_weather]\ndry_spell_every = \"2d\"\ndry_spell_length = \"3d\"\n",
       "field.toml:2:", "random_weather.dry_spell_every: must be longer than dry_spell_length"},
      {"[random_weather]\nstorms = 3\n", "field.toml:2:", "random_weather.storms: unknown key"},
      {"duration = \"30d\"\n[random_weather]\nmean_interval = \"1m\"\n",
       "field.toml:3:", "random_weather.mean_interval: about 43200 storms would be drawn"},
      {"[water]\ndepth_cm = 10\n[[water.segment]]\nshape = \"steady\"\nduration = "
       "\"1h\"\n[random_weather]\n",
       "field.toml:3:", "water.segment: [random_weather] draws the water depth"},
      {"[water]\ndepth_cm = 10\n[random_weather]\n",
       "field.toml:2:", "water.depth_cm: [random_weather] draws the water depth"},
  };
  // Two cases show an order of checks. A mean_interval of "1m" passes the minimum gap but fails on
  // the count, 30 days * 1440 minutes = 43200 storms. With both depth_cm and a water.segment
  // present, the segment is the one reported.
  for (const Case& c : cases) {
    const std::string msg = error_of(c.text);
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" test.
    EXPECT_EQ(msg.rfind(c.where, 0), 0u) << c.text << "\n-> " << msg;
    EXPECT_NE(msg.find(c.words), std::string::npos) << c.text << "\n-> " << msg;
  }
}

}  // namespace
}  // namespace sim::scenario
