// The drawn weather follows the asked storm rate and crest distribution.
#include "sim/world/weather.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace sim::world {
namespace {

constexpr TimeUs kMinute = kWeatherMinute;
constexpr TimeUs kDay = kWeatherDay;

// Short storms, so that hardly any is pushed back by the one before.
RandomWeather brief_storms(double per_month) {
  RandomWeather w;
  w.mean_interval_us = static_cast<TimeUs>(30 * kDay / per_month);
  w.rise_min_us = kMinute;
  w.rise_max_us = 10 * kMinute;
  w.recession_min_us = kMinute;
  w.recession_max_us = 10 * kMinute;
  return w;
}

TEST(RandomWeather, TheCountOverASeasonFollowsPerMonth) {
  // 4 a month over 360 days: a Poisson count of mean 48 a seed (sd about 6.9). The mean over
  // 200 seeds has an sd of about 0.5 storms, 0.04 a month; 0.3 a month is over 7 sd away, while
  // a rate off by a tenth (0.4 a month) still fails.
  const RandomWeather w = brief_storms(4);
  const int seeds = 200;
  double total = 0;
  for (int seed = 1; seed <= seeds; ++seed) total += draw_storms(w, seed, 360 * kDay).size();
  EXPECT_NEAR(total / seeds / 12.0, 4.0, 0.3);
}

TEST(RandomWeather, CrestsFollowTheMedianAndTheSpread) {
  RandomWeather w = brief_storms(300);
  w.base_cm = 0;
  w.crest_median_cm = 40;
  w.crest_spread = 0.8;
  std::vector<double> crests;
  for (uint64_t seed = 1; crests.size() < 10000; ++seed) {
    for (const DrawnStorm& s : draw_storms(w, seed, 30 * kDay)) crests.push_back(s.crest_cm);
  }
  std::sort(crests.begin(), crests.end());
  const size_t n = crests.size();
  // The sample median's log has an sd of about 1.25 * 0.8 / sqrt(10000) = 0.01: 5 % is 5 sd.
  EXPECT_NEAR(crests[n / 2] / 40.0, 1.0, 0.05);
  // Between the quartiles the log spans 2 * 0.674 * sigma = 1.08.
  EXPECT_NEAR(std::log(crests[3 * n / 4] / crests[n / 4]), 1.08, 0.1);

  w.crest_spread = 0;  // no spread: every crest is the median
  for (const DrawnStorm& s : draw_storms(w, 5, 30 * kDay)) EXPECT_DOUBLE_EQ(s.crest_cm, 40.0);
}

}  // namespace
}  // namespace sim::world
