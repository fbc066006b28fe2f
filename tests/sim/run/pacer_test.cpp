// Virtual time paced against a wall clock of the test's own: speeds, pause, speed changes at
// any moment, a host that falls behind, and the end on request.
#include "sim/run/pacer.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

namespace sim::run {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr TimeUs kS = 1000000;

// Time moves only when the pacer waits with a deadline; a wait without one (a pause) runs
// `while_waiting`, as another thread acting on the pacer would, or fails the test.
class FakeWall final : public SpeedPacer::Wall {
 public:
  SpeedPacer::WallTime start{};
  SpeedPacer::WallTime t{};
  std::function<void()> while_waiting;
  int waits_without_deadline = 0;

  SpeedPacer::WallTime now() override { return t; }
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable&,
            std::optional<SpeedPacer::WallTime> until) override {
    if (until) {
      if (*until > t) t = *until;
      return;
    }
    ++waits_without_deadline;
    if (!while_waiting) throw std::runtime_error("paused with nobody to wake it");
    const std::function<void()> act = std::move(while_waiting);
    while_waiting = nullptr;
    lock.unlock();
    act();
    lock.lock();
  }
  double elapsed_s() const { return std::chrono::duration<double>(t - start).count(); }
};

TEST(SpeedPacer, SlicesAreDueAtTheirVirtualTimeDividedByTheSpeed) {
  struct Case {
    double times;
    double wall_after_10s;
  };
  for (const Case c : {Case{1, 10.0}, Case{10, 1.0}, Case{60, 10.0 / 60}, Case{600, 10.0 / 600},
                       Case{0.5, 20.0}}) {
    FakeWall wall;
    SpeedPacer pacer(Speed::times_real(c.times), &wall);
    for (TimeUs done = 0; done <= 10 * kS; done += kS) {
      ASSERT_TRUE(pacer.pace(done));
      EXPECT_NEAR(wall.elapsed_s(), static_cast<double>(done) / 1e6 / c.times, 1e-6)
          << c.times << "x at " << done;
    }
    EXPECT_NEAR(wall.elapsed_s(), c.wall_after_10s, 1e-6) << c.times << "x";
  }
}

TEST(SpeedPacer, AsFastAsPossibleNeverWaits) {
  FakeWall wall;
  SpeedPacer pacer(Speed::fastest(), &wall);
  for (TimeUs done = 0; done <= 100 * kS; done += kS) ASSERT_TRUE(pacer.pace(done));
  EXPECT_EQ(wall.t, wall.start);
}

// Paused, the run's thread stays in pace() with virtual time where it was, however long the
// wall clock runs; resumed, it goes on from that virtual time and from the wall time of the
// resume.
TEST(SpeedPacer, PauseHoldsVirtualTimeExactlyUntilResumed) {
  FakeWall wall;
  SpeedPacer pacer(Speed::times_real(1), &wall);
  ASSERT_TRUE(pacer.pace(0));
  ASSERT_TRUE(pacer.pace(2 * kS));
  pacer.set_speed(Speed::paused());
  wall.while_waiting = [&] {
    EXPECT_EQ(pacer.status().done, 3 * kS);
    EXPECT_EQ(pacer.status().speed.kind, Speed::Kind::kPaused);
    wall.t += seconds(500);  // a long pause
    pacer.set_speed(Speed::times_real(10));
  };
  ASSERT_TRUE(pacer.pace(3 * kS));
  EXPECT_EQ(wall.waits_without_deadline, 1);
  EXPECT_NEAR(wall.elapsed_s(), 502.0, 1e-6);  // no wait after the resume for the slice run
  ASSERT_TRUE(pacer.pace(4 * kS));
  EXPECT_NEAR(wall.elapsed_s(), 502.1, 1e-6);
}

TEST(SpeedPacer, ANewSpeedCountsFromTheVirtualTimeReached) {
  FakeWall wall;
  SpeedPacer pacer(Speed::times_real(1), &wall);
  for (TimeUs done = 0; done <= 4 * kS; done += kS) ASSERT_TRUE(pacer.pace(done));
  EXPECT_NEAR(wall.elapsed_s(), 4.0, 1e-6);
  pacer.set_speed(Speed::times_real(600));
  ASSERT_TRUE(pacer.pace(4 * kS + 600 * kS));
  EXPECT_NEAR(wall.elapsed_s(), 5.0, 1e-6);
  pacer.set_speed(Speed::times_real(1));
  ASSERT_TRUE(pacer.pace(605 * kS));
  EXPECT_NEAR(wall.elapsed_s(), 6.0, 1e-6);
}

// A host slower than the speed asked: the pacer goes on at once and does not run faster later
// to make up the time lost.
TEST(SpeedPacer, TimeFallenBehindIsNotMadeUp) {
  FakeWall wall;
  SpeedPacer pacer(Speed::times_real(10), &wall);
  ASSERT_TRUE(pacer.pace(0));
  wall.t += seconds(3);  // a slice that took 3 s of wall time, due after 0.1 s
  ASSERT_TRUE(pacer.pace(kS));
  EXPECT_NEAR(wall.elapsed_s(), 3.0, 1e-6);
  ASSERT_TRUE(pacer.pace(2 * kS));
  EXPECT_NEAR(wall.elapsed_s(), 3.1, 1e-6);
}

TEST(SpeedPacer, AnEndRequestEndsTheRunAtItsNextSliceEvenWhilePaused) {
  {
    FakeWall wall;
    SpeedPacer pacer(Speed::fastest(), &wall);
    ASSERT_TRUE(pacer.pace(0));
    pacer.end();
    EXPECT_FALSE(pacer.pace(kS));
    EXPECT_TRUE(pacer.status().ending);
  }
  {
    FakeWall wall;
    SpeedPacer pacer(Speed::paused(), &wall);
    wall.while_waiting = [&] { pacer.end(); };
    EXPECT_FALSE(pacer.pace(0));
    EXPECT_EQ(wall.waits_without_deadline, 1);
  }
}

TEST(Speed, ParsesItsTextsAndRefusesOthers) {
  for (const char* ok : {"pause", "fastest", "1", "10", "60", "600", "2.5", "0.001", "1000000"}) {
    const std::optional<Speed> s = Speed::parse(ok);
    ASSERT_TRUE(s) << ok;
    EXPECT_EQ(Speed::parse(s->text())->text(), s->text()) << ok;
  }
  EXPECT_EQ(Speed::parse("600")->times, 600.0);
  EXPECT_EQ(Speed::parse("pause")->kind, Speed::Kind::kPaused);
  for (const char* bad : {"", "0", "-1", "fast", "10x", "1e7", "nan", "inf", " 1", "0.0001"}) {
    EXPECT_FALSE(Speed::parse(bad)) << '"' << bad << '"';
  }
}

}  // namespace
}  // namespace sim::run
