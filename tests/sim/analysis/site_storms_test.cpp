// The site's storms: the rule at its edges (the rise, the dry gap, storms by construction, the
// base flow's window), and each storm judged from the run: sampled, or why not, whatever the
// firmware's threshold.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver.h"
#include "sim/analysis/site_storms.h"

namespace sim::analysis::test {
namespace {

constexpr double kH = 3600.0;

// The water as held levels: from each time on (seconds), a depth and a storm key.
struct Level {
  double from_s;
  double depth_cm;
  uint64_t key = 0;
};

std::vector<StormSpan> storms_of(const std::vector<Level>& levels, double end_s,
                                 SiteRule rule = SiteRule{}) {
  SiteStormDetector d(rule);
  size_t at = 0;
  for (int64_t t = 0; t < static_cast<int64_t>(end_s); ++t) {
    while (at + 1 < levels.size() && levels[at + 1].from_s <= static_cast<double>(t)) ++at;
    d.add({us(static_cast<double>(t)), levels[at].depth_cm, levels[at].key});
  }
  d.finish(us(end_s));
  return d.closed();
}

TEST(SiteStormRule, EdgesOfTheRiseTheGapAndStormsByConstruction) {
  const double gap = 6 * kH;  // the default dry gap
  const struct {
    const char* name;
    std::vector<Level> water;
    double end_s;
    std::vector<std::pair<double, double>> storms;  // start, end in seconds
  } cases[] = {
      {"a rise just under the setting", {{0, 10.0}, {2 * kH, 14.99}, {3 * kH, 10.0}}, 10 * kH, {}},
      {"a rise of the setting exactly",
       {{0, 10.0}, {2 * kH, 15.0}, {3 * kH, 10.0}},
       10 * kH,
       {{2 * kH, 3 * kH}}},
      {"a rise just over the setting",
       {{0, 10.0}, {2 * kH, 15.01}, {3 * kH, 10.0}},
       10 * kH,
       {{2 * kH, 3 * kH}}},
      {"two rises just inside the dry gap make one storm",
       {{0, 10.0}, {kH, 30.0}, {2 * kH, 10.0}, {2 * kH + gap - 1, 30.0}, {3 * kH + gap, 10.0}},
       20 * kH,
       {{kH, 3 * kH + gap}}},
      {"two rises a whole dry gap apart are two",
       {{0, 10.0}, {kH, 30.0}, {2 * kH, 10.0}, {2 * kH + gap, 30.0}, {3 * kH + gap, 10.0}},
       20 * kH,
       {{kH, 2 * kH}, {2 * kH + gap, 3 * kH + gap}}},
      {"a drawn storm is a storm below the setting",
       {{0, 10.0}, {kH, 11.0, 7}, {2 * kH, 10.0}},
       10 * kH,
       {{kH, 2 * kH}}},
      {"two drawn storms back to back are two",
       {{0, 10.0}, {kH, 30.0, 1}, {2 * kH, 30.0, 2}, {3 * kH, 10.0}},
       10 * kH,
       {{kH, 2 * kH}, {2 * kH, 3 * kH}}},
      {"the water still high after a drawn storm is that storm",
       {{0, 10.0}, {kH, 30.0, 1}, {2 * kH, 20.0}, {4 * kH, 10.0}},
       12 * kH,
       {{kH, 4 * kH}}},
      // The base flow is the lowest depth of the last 24 h: a lasting step up is a storm only
      // until the window forgets the old level.
      {"a lasting step of the base flow", {{0, 10.0}, {kH, 20.0}}, 40 * kH, {{kH, 25 * kH}}},
      {"still risen at the end", {{0, 10.0}, {5 * kH, 30.0}}, 6 * kH, {{5 * kH, 6 * kH}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<StormSpan> got = storms_of(c.water, c.end_s);
    ASSERT_EQ(got.size(), c.storms.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].start_us, us(c.storms[i].first));
      EXPECT_EQ(got[i].end_us, us(c.storms[i].second));
    }
  }
}

TEST(SiteStormRule, BaseFlowCrestAndTheSettingsOfTheSite) {
  // Base flow 10 cm, a storm cresting at 42 cm, a second one 3 h later.
  const std::vector<Level> water = {{0, 10.0},         {kH, 25.0},     {kH + 600, 42.0},
                                    {kH + 1200, 20.0}, {2 * kH, 10.0}, {5 * kH, 18.0},
                                    {6 * kH, 10.0}};
  const std::vector<StormSpan> one = storms_of(water, 12 * kH);
  ASSERT_EQ(one.size(), 1u);  // 3 h apart: within the default 6 h gap
  EXPECT_DOUBLE_EQ(one[0].base_cm, 10.0);
  EXPECT_DOUBLE_EQ(one[0].crest_cm, 42.0);
  EXPECT_EQ(one[0].crest_us, us(kH + 600));
  EXPECT_FALSE(one[0].drawn);
  EXPECT_FALSE(one[0].open_at_end);

  SiteRule rule;
  rule.dry_gap_us = us(2 * kH);
  EXPECT_EQ(storms_of(water, 12 * kH, rule).size(), 2u);
  rule.storm_rise_cm = 10.0;  // the second rise, 8 cm, is no storm at this site
  EXPECT_EQ(storms_of(water, 12 * kH, rule).size(), 1u);
}

// A storm starts where its rise began, not where it reached the setting, so that a sample taken
// early in the rise is the storm's.
TEST(SiteStormRule, AStormStartsWhereItsRiseBegan) {
  SiteStormDetector d(SiteRule{});
  // 10 cm, then from 1 h up by 10 cm an hour: 0.5 cm (a tenth of the setting) up at 1 h 3 min.
  for (int t = 0; t < 4 * 3600; ++t) {
    const double depth = t <= 3600 ? 10.0 : t < 7200 ? 10.0 + (t - 3600) / 360.0 : 20.0;
    d.add({us(t), depth, 0});
  }
  d.finish(us(4 * 3600));
  ASSERT_EQ(d.closed().size(), 1u);
  EXPECT_EQ(d.closed()[0].start_us, us(3600 + 181));

  Driver a;
  a.threshold(11.0).water(10.0).measured(10.0).startup().write(60, 1, 250);
  a.until(kH).water(12.0).measured(12.0).cycle(kH + 60.5, 4.0, 30.0, 250.0);  // 2 cm up
  a.until(kH + 600).water(30.0).measured(30.0).until(3 * kH).water(10.0).measured(10.0);
  const Analysis& r = a.finish(4 * kH);
  ASSERT_EQ(r.storms.size(), 1u);
  EXPECT_EQ(r.storms[0].start_us, us(kH + 1));
  EXPECT_EQ(r.storms[0].samples, 1u);
}

// A threshold typed in mm (80 for 8 cm) above every crest: the site's storms are there, and
// each says it went unsampled because the water never reached the threshold.
TEST(SiteStorms, AThresholdAboveEveryCrestLeavesTheStormsUnsampledWithTheReason) {
  Driver d;
  d.threshold(80.0).water(5.0).measured(5.0).startup().write(60, 1, 250).write(60, 3, 30);
  d.until(2 * kH).water(45.0).measured(45.0).until(4 * kH).water(5.0).measured(5.0);
  d.until(12 * kH).water(55.0).measured(55.0).until(14 * kH).water(5.0).measured(5.0);
  const Analysis& a = d.finish(20 * kH);
  EXPECT_TRUE(a.stretches.empty());
  EXPECT_TRUE(a.windows.empty());
  ASSERT_EQ(a.storms.size(), 2u);
  for (const SiteStorm& s : a.storms) {
    EXPECT_FALSE(s.sampled());
    EXPECT_EQ(s.miss, StormMiss::ThresholdNotReached);
    EXPECT_DOUBLE_EQ(s.threshold_cm, 80.0);
  }
  EXPECT_EQ(storm_why(a.storms[1], 0),
            "the water never reached the threshold of 80.0 cm: crest "
            "55.0 cm");
  const Json j = d.a.to_json();
  EXPECT_EQ(j["storms"][0]["miss"], "threshold_not_reached");
  EXPECT_EQ(j["storms"][0]["sampled"], false);
  EXPECT_DOUBLE_EQ(j["storms"][0]["crest_cm"].get<double>(), 45.0);
  const std::string text = d.a.to_text();
  EXPECT_NE(text.find("  storms       2, 0 sampled"), std::string::npos) << text;
  EXPECT_NE(text.find("crest 55.0 cm at 2026-06-12T22:00:01Z: no sample: the water never reached "
                      "the threshold of 80.0 cm: crest 55.0 cm"),
            std::string::npos)
      << text;
}

TEST(SiteStorms, EachUnsampledStormSaysWhy) {
  const struct {
    const char* name;
    void (*script)(Driver&);
    StormMiss miss;
    Reason reason;
    const char* why;
  } cases[] = {
      {"sampled",
       [](Driver& d) {
         d.write(60, 1, 250).until(kH).water(20.0).measured(20.0).cycle(kH + 0.5, 4.0, 30.0, 250);
       },
       StormMiss::None, Reason::Unexplained, ""},
      {"waiting for the operator's interval",
       [](Driver& d) {
         d.write(60, 1, 250).write(60, 3, 600).write(60, 9, 1).cycle(60.5, 4.0, 30.0, 250);
         d.until(kH).water(20.0).measured(20.0);
       },
       StormMiss::Firmware, Reason::IntervalNotDue,
       "the water stood at or above the threshold of 5.0 cm for 2 h, and the firmware was "
       "waiting for the interval the operator set (V3) since its last sample"},
      {"a cycle that failed",
       [](Driver& d) {
         d.write(60, 1, 250).until(kH).water(20.0).measured(20.0);
         d.state(kH + 100.5, "Idle", "Priming").state(kH + 130.5, "Priming", "Error");
       },
       StormMiss::CycleFailed, Reason::Unexplained,
       "a cycle began at 2026-06-12T11:01:40Z and took no sample: error in prime"},
      {"halted in error since before the storm",
       [](Driver& d) {
         d.write(60, 1, 250).state(100.5, "Idle", "Priming").state(130.5, "Priming", "Error");
         d.until(kH).water(20.0).measured(20.0);
       },
       StormMiss::Firmware, Reason::HaltedInError,
       "the water stood at or above the threshold of 5.0 cm for 2 h, and the device was "
       "halted in its error state"},
      {"no volume set", [](Driver& d) { d.until(kH).water(20.0).measured(20.0); },
       StormMiss::Firmware, Reason::NoVolume,
       "the water stood at or above the threshold of 5.0 cm for 2 h, and no volume was set "
       "(V1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    d.water(3.0).measured(3.0).startup();
    c.script(d);
    const Analysis& a = d.finish(3 * kH);
    ASSERT_FALSE(a.storms.empty());
    const SiteStorm& s = a.storms.back();
    EXPECT_EQ(s.miss, c.miss);
    if (c.miss == StormMiss::Firmware) {
      EXPECT_EQ(reason_name(s.reason), reason_name(c.reason));
    }
    EXPECT_EQ(storm_why(s, base_settings().wall_start_s), c.why);
  }
}

TEST(SiteStorms, AStormByConstructionCountsBelowTheRiseAndJoinsTheSamplesTakenInIt) {
  Driver d;
  d.threshold(4.0).water(3.0).measured(3.0).startup().write(60, 1, 250);
  // A drawn storm of 2 cm: no storm by the rule, one by construction; sampled 30 min in.
  d.until(kH).water(5.0).measured(5.0).storm_key(3);
  d.until(kH + 1799).cycle(kH + 1800.2, 4.0, 30.0, 250.0);
  d.until(3 * kH).storm_key(0).water(3.0).measured(3.0);
  const Analysis& a = d.finish(4 * kH);
  ASSERT_EQ(a.storms.size(), 1u);
  EXPECT_TRUE(a.storms[0].drawn);
  EXPECT_EQ(a.storms[0].start_us, us(kH + 1));
  EXPECT_EQ(a.storms[0].samples, 1u);
  EXPECT_EQ(a.storms[0].first_sample_us, us(kH + 1804.2));
  EXPECT_DOUBLE_EQ(d.a.to_json()["storms"][0]["first_sample_delay_s"].get<double>(), 1803.2);
}

// Waiting for the interval is listed apart from the misses, in both summaries.
TEST(SiteStorms, WaitsForTheIntervalAreNoMisses) {
  Driver d;
  d.water(3.0).measured(3.0).startup().write(60, 1, 250).write(60, 3, 60);
  d.until(999).water(14.0).measured(14.0);
  // The interval of 60 min from the first sample phase (1004.2 s) is due at 4605 s.
  d.cycle(1000.2, 4.0, 30.0, 250.0).cycle(4604.5, 4.0, 30.0, 250.0);
  d.until(4650).water(3.0).measured(3.0);
  d.until(8999).water(14.0).measured(3.0);  // the firmware has not measured the rise yet
  d.until(9100).water(3.0).measured(3.0);
  const Analysis& a = d.finish(10000);
  ASSERT_EQ(a.windows.size(), 1u);
  EXPECT_EQ(a.windows[0].reason, Reason::DepthNotMeasured);
  ASSERT_EQ(a.waits.size(), 1u);
  EXPECT_EQ(a.waits[0].start_us, us(1041));
  EXPECT_EQ(a.waits[0].end_us, us(4605));
  const Json j = d.a.to_json();
  ASSERT_EQ(j["missed_windows"].size(), 1u);
  EXPECT_EQ(j["missed_windows"][0]["reason"], "depth_not_measured");
  ASSERT_EQ(j["interval_waits"].size(), 1u);
  EXPECT_EQ(j["interval_waits"][0]["reason"], "interval_not_due");
  const std::string text = d.a.to_text();
  EXPECT_NE(text.find("  missed       1 window\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  waiting      1 stretch for the sampling interval (V3), 59 min: the "
                      "sampler doing as set, not a miss\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace sim::analysis::test
