// Profiles over scenario time: interpolation between points, holds before and after, jumps,
// and refusal of points out of order.
#include "sim/world/profile.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sim::world
