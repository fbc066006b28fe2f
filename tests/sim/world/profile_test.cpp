// Profiles over scenario time: interpolation between points, holds before and after, jumps,
// storm pulses, and refusal of points out of order and of impossible segments.
#include "sim/world/profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace sim::world {
namespace {

constexpr TimeUs kS = 1000000;

TEST(Profile, FollowsStraightLinesBetweenPointsAndHoldsAtTheEnds) {
  const Profile p = Profile::from_points({{10 * kS, 20.0}, {20 * kS, 40.0}, {40 * kS, 0.0}});
  struct Case {
    TimeUs t;
    double want;
  } cases[] = {
      {0, 20.0},       {10 * kS, 20.0}, {15 * kS, 30.0}, {20 * kS, 40.0},
      {30 * kS, 20.0}, {40 * kS, 0.0},  {100 * kS, 0.0}, {10 * kS + 500000, 21.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(p.at(c.t), c.want) << "at " << c.t << " us";
}

TEST(Profile, TwoPointsAtOneTimeJump) {
  const Profile p =
      Profile::from_points({{0, 5.0}, {10 * kS, 5.0}, {10 * kS, 50.0}, {20 * kS, 50.0}});
  EXPECT_DOUBLE_EQ(p.at(10 * kS - 1), 5.0);
  EXPECT_DOUBLE_EQ(p.at(10 * kS), 50.0);
  EXPECT_DOUBLE_EQ(p.at(15 * kS), 50.0);

  const Profile last = Profile::from_points({{0, 1.0}, {kS, 1.0}, {kS, 9.0}});
  EXPECT_DOUBLE_EQ(last.at(2 * kS), 9.0);
}

TEST(Profile, ConstantAndSinglePointNeverChange) {
  for (const Profile& p : {Profile::constant(7.5), Profile::from_points({{30 * kS, 7.5}})}) {
    for (TimeUs t : {TimeUs{0}, 30 * kS, TimeUs{1} << 50}) EXPECT_DOUBLE_EQ(p.at(t), 7.5);
  }
}

TEST(Profile, RefusesBadInput) {
  EXPECT_THROW(Profile::from_points({}), std::invalid_argument);
  EXPECT_THROW(Profile::from_points({{2 * kS, 1.0}, {kS, 2.0}}), std::invalid_argument);
  Profile p = Profile::constant(0.0);
  p.add_segment({0, 10 * kS, 0.0, 1.0});
  EXPECT_THROW(p.add_segment({5 * kS, 20 * kS, 1.0, 2.0}), std::invalid_argument);
  EXPECT_THROW(p.add_segment({30 * kS, 30 * kS, 1.0, 2.0}), std::invalid_argument);
  // Between segments the last value holds.
  p.add_segment({20 * kS, 30 * kS, 4.0, 6.0});
  EXPECT_DOUBLE_EQ(p.at(15 * kS), 1.0);
  EXPECT_DOUBLE_EQ(p.at(25 * kS), 5.0);
}

constexpr TimeUs kH = 3600 * kS;

// 4 cm of base flow, a storm from 1 h to 15 h cresting at 38 cm 1.5 h in, receding with a
// time constant of 2.5 h to a new base of 5 cm.
Profile storm_day() {
  Profile p = Profile::constant(4.0);
  p.add_segment({0, kH, 4.0, 4.0});
  p.add_segment(storm_segment(kH, 15 * kH, 4.0, 38.0, 5.0, 3 * kH / 2, 5 * kH / 2));
  return p;
}

TEST(Profile, StormRisesToItsCrestThenRecedesToItsNewBase) {
  const Profile p = storm_day();
  const TimeUs crest = kH + 3 * kH / 2;
  EXPECT_DOUBLE_EQ(p.at(kH), 4.0);
  EXPECT_DOUBLE_EQ(p.at(crest), 38.0);
  EXPECT_NEAR(p.at(15 * kH - 1), 5.0, 1e-6) << "meets the new base without a step";
  EXPECT_DOUBLE_EQ(p.at(15 * kH), 5.0);
  EXPECT_DOUBLE_EQ(p.at(30 * kH), 5.0);
  // The rising limb is a half cosine: gentle at the start, halfway at half the rise time.
  EXPECT_NEAR(p.at(kH + 3 * kH / 4), 21.0, 1e-9);
  EXPECT_LT(p.at(kH + kH / 30) - 4.0, 0.05) << "the first minutes barely move the water";
  // Rises throughout the rising limb and falls throughout the recession, with no jump at the
  // crest.
  double last = p.at(kH);
  for (TimeUs t = kH + 60 * kS; t <= crest; t += 60 * kS) {
    EXPECT_GT(p.at(t), last) << "at " << t;
    last = p.at(t);
  }
  for (TimeUs t = crest + 60 * kS; t <= 15 * kH; t += 60 * kS) {
    EXPECT_LT(p.at(t), last) << "at " << t;
    EXPECT_LT(last - p.at(t), 0.25) << "a step in the recession at " << t;
    last = p.at(t);
  }
}

TEST(Profile, StormRecessionDecaysByItsTimeConstant) {
  // A recession long against its time constant drains like exp(-t/T): one time constant after
  // the crest about 37 % of the excess is left, two after it about 13.5 %.
  Profile p = Profile::constant(10.0);
  p.add_segment(storm_segment(0, 101 * kH, 10.0, 30.0, 10.0, kH, 5 * kH));
  EXPECT_NEAR(p.at(kH + 5 * kH) - 10.0, 20.0 * std::exp(-1.0), 1e-6);
  EXPECT_NEAR(p.at(kH + 10 * kH) - 10.0, 20.0 * std::exp(-2.0), 1e-6);
  // A recession short against its time constant still ends at the base.
  Profile slow = Profile::constant(10.0);
  slow.add_segment(storm_segment(0, 2 * kH, 10.0, 30.0, 12.0, kH, 50 * kH));
  EXPECT_GT(slow.at(2 * kH - 60 * kS), 12.0);
  EXPECT_DOUBLE_EQ(slow.at(2 * kH), 12.0);
  // A time constant beyond any reason makes a straight recession, never a division by zero.
  Profile straight = Profile::constant(10.0);
  straight.add_segment(storm_segment(0, 2 * kS, 10.0, 30.0, 10.0, kS, TimeUs{1} << 62));
  EXPECT_NEAR(straight.at(kS + kS / 2), 20.0, 1e-6);
}

TEST(Profile, RefusesStormsThatAreNoPulse) {
  struct Case {
    const char* name;
    Segment s;
  } cases[] = {
      {"crest below the start", storm_segment(0, 10 * kS, 5.0, 4.0, 3.0, kS, kS)},
      {"crest below the end", storm_segment(0, 10 * kS, 5.0, 6.0, 7.0, kS, kS)},
      {"crest at the start", storm_segment(0, 10 * kS, 5.0, 9.0, 5.0, 0, kS)},
      {"crest at the end", storm_segment(0, 10 * kS, 5.0, 9.0, 5.0, 10 * kS, kS)},
      {"no recession time", storm_segment(0, 10 * kS, 5.0, 9.0, 5.0, kS, 0)},
      {"no length", storm_segment(10 * kS, 10 * kS, 5.0, 9.0, 5.0, 0, kS)},
      {"peak not a number", storm_segment(0, 10 * kS, 5.0, std::nan(""), 5.0, kS, kS)},
  };
  for (const Case& c : cases) {
    Profile p = Profile::constant(5.0);
    EXPECT_THROW(p.add_segment(c.s), std::invalid_argument) << c.name;
  }
  Profile ok = Profile::constant(5.0);
  EXPECT_NO_THROW(ok.add_segment(storm_segment(0, 10 * kS, 5.0, 9.0, 5.0, kS, kS)));
}

}  // namespace
}  // namespace sim::world
