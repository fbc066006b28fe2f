// Virtual time: the event queue's order, the clock's advance, and the 32-bit wraps.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "device/time.h"
#include "device_fixture.h"
#include "sim/clock.h"

namespace {

using sim::Scheduler;
using sim::TimeUs;
using sim::VirtualClock;

struct ClockFixture : ::testing::Test {
  // sched must be declared before clock: members are built in order of declaration, and clock is
  // built on sched.
  Scheduler sched;
  VirtualClock clock{sched};
  std::vector<std::pair<std::string, TimeUs>> fired;  // name, clock when it ran

  void event(TimeUs at, std::string name) {
    // The name is captured by value because the callback runs after this function has returned.
    // Recording clock.now() instead of at lets a test tell when the event ran from when it was
    // due.
    sched.at(at, [this, name] { fired.emplace_back(name, clock.now()); });
  }
  using Fired = std::vector<std::pair<std::string, TimeUs>>;
};

TEST_F(ClockFixture, EventsRunInTimeOrderAndSameTimeInInsertionOrder) {
  event(300, "c");
  event(100, "a1");
  event(200, "b");
  event(100, "a2");
  event(300, "d");
  event(100, "a3");
  EXPECT_EQ(sched.next_due(), 100u);
  // advance moves the clock to each event's own time before running it, so the recorded times are
  // the due times and not the target of 1000.
  clock.advance(1000);
  EXPECT_EQ(fired,
            (Fired{{"a1", 100}, {"a2", 100}, {"a3", 100}, {"b", 200}, {"c", 300}, {"d", 300}}));
  EXPECT_EQ(clock.now(), 1000u);
  EXPECT_EQ(sched.pending(), 0u);
  EXPECT_EQ(sched.next_due(), sim::kNever);
}

TEST_F(ClockFixture, AdvanceStopsAtItsTargetAndRunsAnEventDueExactlyThere) {
  event(500, "at-target");
  event(501, "after");
  clock.advance(499);
  EXPECT_TRUE(fired.empty());
  clock.advance(1);
  EXPECT_EQ(fired, (Fired{{"at-target", 500}}));
  EXPECT_EQ(clock.now(), 500u);
  EXPECT_EQ(sched.next_due(), 501u);
}

TEST_F(ClockFixture, CallbacksMayScheduleMoreEventsIncludingAtTheirOwnTime) {
  sched.at(100, [this] {
    fired.emplace_back("first", clock.now());
    // Removed before it runs: only the later event is still queued.
    EXPECT_EQ(sched.pending(), 1u);
    // Scheduled at the current time, this event still runs within the same advance, ahead of the
    // one at 120.
    event(clock.now(), "same-time");
    event(150, "later-within-target");
    event(5000, "beyond-target");
  });
  event(120, "queued-before");
  clock.advance_to(1000);
  EXPECT_EQ(fired, (Fired{{"first", 100},
                          {"same-time", 100},
                          {"queued-before", 120},
                          {"later-within-target", 150}}));
  EXPECT_EQ(sched.pending(), 1u);
  EXPECT_EQ(sched.next_due(), 5000u);
}

TEST_F(ClockFixture, CallbackMayClearTheQueue) {
  sched.at(10, [this] {
    fired.emplace_back("clear", clock.now());
    // advance has to look at the queue anew after each callback: the event at 20 is gone, yet the
    // clock still goes on to 100.
    sched.clear();
  });
  event(20, "dropped");
  clock.advance(100);
  EXPECT_EQ(fired, (Fired{{"clear", 10}}));
  EXPECT_EQ(clock.now(), 100u);
}

TEST_F(ClockFixture, RunDueRunsOnlyDueEventsAndMovesNoClock) {
  event(10, "a");
  event(20, "b");
  event(30, "c");
  sched.run_due(20);
  // The bound is inclusive, so b at 20 runs. Both record 0 because run_due leaves the clock where
  // it was.
  EXPECT_EQ(fired, (Fired{{"a", 0}, {"b", 0}}));
  EXPECT_EQ(sched.next_due(), 30u);
}

TEST_F(ClockFixture, EventSetInThePastRunsAtNextAdvanceWithoutMovingTheClockBack) {
  clock.set(1000);
  event(400, "late");
  // Even an advance of zero runs what is overdue; the event sees 1000, the current time, not its
  // due time of 400.
  clock.advance(0);
  EXPECT_EQ(fired, (Fired{{"late", 1000}}));
  EXPECT_EQ(clock.now(), 1000u);
}

TEST_F(ClockFixture, AdvanceToAnEarlierTimeDoesNothing) {
  clock.set(5000);
  event(4000, "not-yet");  // due, but advance_to(3000) does not advance at all
  clock.advance_to(3000);
  EXPECT_EQ(clock.now(), 5000u);
  EXPECT_TRUE(fired.empty());
}

// The 32-bit views wrap like the chip's counters; elapsed times computed with an unsigned
// subtraction stay right across the wrap.
TEST_F(ClockFixture, MillisWrapsAfter32BitsAndElapsedTimeSurvivesIt) {
  // The product needs the 64-bit TimeUs, as it is far beyond 32 bits: 4294967292 ms is
  // 4294967292000 us.
  const TimeUs start = (TimeUs{UINT32_MAX} - 3) * 1000;
  clock.set(start);
  const uint32_t t0 = clock.millis();
  EXPECT_EQ(t0, UINT32_MAX - 3);
  struct Step {
    uint64_t advance_us;
    uint32_t millis;
  };
  // The steps cross millisecond edges by single microseconds: 999 us leaves millis() unchanged and
  // 1 us more raises it. In total 10000 us pass, and UINT32_MAX - 3 plus 10 wraps to 6.
  const Step steps[] = {{999, UINT32_MAX - 3},
                        {1, UINT32_MAX - 2},
                        {2000, UINT32_MAX},
                        {999, UINT32_MAX},
                        {1, 0},
                        {1000, 1},
                        {5000, 6}};
  uint64_t total_us = 0;
  for (const Step& s : steps) {
    clock.advance(s.advance_us);
    total_us += s.advance_us;
    EXPECT_EQ(clock.millis(), s.millis) << "after " << total_us << " us";
    EXPECT_EQ(static_cast<uint32_t>(clock.millis() - t0), total_us / 1000);
  }
}

TEST_F(ClockFixture, MicrosWrapsAfter32Bits) {
  clock.set(TimeUs{UINT32_MAX} - 3);
  const uint32_t t0 = clock.micros();
  clock.advance(3);
  EXPECT_EQ(clock.micros(), UINT32_MAX);
  clock.advance(1);
  EXPECT_EQ(clock.micros(), 0u);
  clock.advance(10);
  EXPECT_EQ(clock.micros(), 10u);
  EXPECT_EQ(static_cast<uint32_t>(clock.micros() - t0), 14u);
  // The millisecond view does not wrap here: it is the 64-bit clock divided, then truncated.
  EXPECT_EQ(clock.millis(), (TimeUs{UINT32_MAX} + 11) / 1000);
}

// The platform's millis() seen by firmware that starts just before the wrap.
class PlatformWrap : public sim_test::FreshDevice {};

TEST_F(PlatformWrap, FirmwareMillisStartsBeforeTheWrapAndWraps) {
  sim::DeviceProfile p;
  p.clock_start_us = (TimeUs{UINT32_MAX} - 3) * 1000;
  p.cost.clock_read_us = 1;
  reset_with(p);
  const uint32_t start = millis();
  EXPECT_EQ(start, UINT32_MAX - 3);
  delay(10);
  const uint32_t later = millis();
  EXPECT_LT(later, start);  // wrapped
  // A clock read costs 1 us here, far below a millisecond, so the two reads do not push the
  // difference past the 10 ms of the delay.
  EXPECT_EQ(static_cast<uint32_t>(later - start), 10u);
}

}  // namespace
