// The ratings against values worked by hand from the textbook formulas, and their inverse.
#include "sim/world/rating.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sim::world {
namespace {

Rating rating(Section s) {
  Rating r;
  r.section = s;
  return r;
}

struct Case {
  const char* what;
  Rating rating;
  double depth_cm;  // gauge reading
  double q_m3s;     // worked by hand (comment in the table)
};

TEST(Rating, MatchesHandWorkedValues) {
  Rating rect = rating(Section::Rectangular);
  rect.manning_n = 0.013;
  rect.slope = 0.001;
  rect.bottom_width_m = 2.0;
  Rating trap = rating(Section::Trapezoidal);
  trap.manning_n = 0.035;
  trap.slope = 0.0005;
  trap.bottom_width_m = 3.0;
  trap.side_slope = 2.0;
  Rating v90 = rating(Section::VNotch);
  v90.zero_cm = 5.0;
  Rating v60 = rating(Section::VNotch);
  v60.notch_angle_deg = 60.0;
  Rating pipe = rating(Section::Pipe);
  pipe.manning_n = 0.013;
  pipe.slope = 0.001;
  pipe.diameter_m = 1.0;
  const Case cases[] = {
      // h 0.5 m: A = 2 x 0.5 = 1.0 m2, P = 2 + 2 x 0.5 = 3.0 m, R = 1/3, R^(2/3) = 0.480750;
      // Q = (1 / 0.013) x 1.0 x 0.480750 x sqrt(0.001) (0.0316228) = 1.169434 m3/s.
      {"rectangular", rect, 50.0, 1.169434},
      // h 1.0 m: A = (3 + 2 x 1) x 1 = 5.0 m2, P = 3 + 2 x 1 x sqrt(1 + 4) = 7.47214 m,
      // R = 0.669153, R^(2/3) = 0.765039; Q = (1 / 0.035) x 5 x 0.765039 x 0.0223607 = 2.443827.
      {"trapezoidal", trap, 100.0, 2.443827},
      // Reading 25 cm over a zero of 5 cm: h 0.2 m; 0.2^2.5 = 0.0178885; Q = 1.38 x 0.0178885
      // = 0.0246862 m3/s.
      {"90-degree V-notch", v90, 25.0, 0.0246862},
      // tan(30°) = 0.577350: Q = 1.38 x 0.577350 x 0.0178885 = 0.0142526 m3/s.
      {"60-degree V-notch", v60, 20.0, 0.0142526},
      // Half full: A = π/8 = 0.392699 m2, P = π/2 = 1.570796 m, R = 0.25, R^(2/3) = 0.396850;
      // Q = (1 / 0.013) x 0.392699 x 0.396850 x 0.0316228 = 0.379091 m3/s.
      {"pipe half full", pipe, 50.0, 0.379091},
      // A quarter full: θ = 2 acos(1 - 2 x 0.25) = 2π/3 = 2.094395, A = (θ - sin θ) / 8 =
      // (2.094395 - 0.866025) / 8 = 0.153546 m2, P = θ / 2 = 1.047198 m, R = 0.146626,
      // R^(2/3) = 0.278061; Q = (1 / 0.013) x 0.153546 x 0.278061 x 0.0316228 = 0.103857.
      {"pipe a quarter full", pipe, 25.0, 0.103857},
      // Above the crown the pipe flows full: A = π/4, R = 0.25: twice the half-full flow.
      {"pipe surcharged", pipe, 130.0, 0.758182},
      // At or below the zero nothing flows.
      {"rectangular dry", rect, 0.0, 0.0},
      {"V-notch below its vertex", v90, 3.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(flow_at_depth_m3s(c.rating, c.depth_cm), c.q_m3s, 2e-6) << c.what;
  }
}

TEST(Rating, InverseGivesTheDepthBack) {
  Rating trap = rating(Section::Trapezoidal);
  trap.zero_cm = -12.5;
  Rating pipe = rating(Section::Pipe);
  pipe.diameter_m = 0.3;
  Rating weir = rating(Section::VNotch);
  weir.zero_cm = 10;
  for (const Rating& r : {rating(Section::Rectangular), trap, weir, pipe}) {
    for (double depth : {0.5, 3.0, 17.0, 26.0}) {
      const double gauge = r.zero_cm + depth;
      const auto back = depth_for_flow_cm(r, flow_at_depth_m3s(r, gauge));
      ASSERT_TRUE(back.has_value()) << section_name(r.section) << " " << depth;
      EXPECT_NEAR(*back, gauge, 1e-6) << section_name(r.section) << " " << depth;
    }
    EXPECT_EQ(depth_for_flow_cm(r, 0.0), r.zero_cm);
    EXPECT_FALSE(depth_for_flow_cm(r, -0.001).has_value());
    EXPECT_FALSE(depth_for_flow_cm(r, NAN).has_value());
  }
}

TEST(Rating, PipePeaksBelowItsCrown) {
  Rating pipe = rating(Section::Pipe);
  pipe.diameter_m = 1.0;
  const double full = flow_m3s(pipe, 1.0);
  // The textbook figures: the greatest flow, about 1.076 times the full pipe's, at 0.938 D.
  EXPECT_NEAR(max_flow_m3s(pipe) / full, 1.0757, 5e-4);
  const auto at_peak = depth_for_flow_cm(pipe, max_flow_m3s(pipe));
  ASSERT_TRUE(at_peak.has_value());
  EXPECT_NEAR(*at_peak, 93.8, 0.1);
  // Between the full flow and the peak two depths give the flow: the lower one is taken.
  const auto lower = depth_for_flow_cm(pipe, full);
  ASSERT_TRUE(lower.has_value());
  EXPECT_LT(*lower, 93.8);
  EXPECT_NEAR(flow_m3s(pipe, *lower / 100), full, 1e-9);
  EXPECT_FALSE(depth_for_flow_cm(pipe, max_flow_m3s(pipe) * 1.001).has_value());
  EXPECT_TRUE(std::isinf(max_flow_m3s(rating(Section::Rectangular))));
}

TEST(Rating, SectionNamesReadBack) {
  for (Section s : {Section::Rectangular, Section::Trapezoidal, Section::VNotch, Section::Pipe}) {
    EXPECT_EQ(section_from_name(section_name(s)), s);
  }
  EXPECT_FALSE(section_from_name("weir").has_value());
}

}  // namespace
}  // namespace sim::world
