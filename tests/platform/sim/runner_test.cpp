// The firmware runner: power-on order, loop passes, stopping anywhere at a virtual time and
// resuming exactly there, restarts that abandon the old thread, and determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "device/platform.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator statistics (GCC ships no header for them).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif
#include "device_fixture.h"
#include "sim/runner.h"

namespace {

using sim::FirmwareRunner;
using sim::TimeUs;
using sim_test::FreshDevice;

constexpr TimeUs kMs = 1000;
constexpr TimeUs kSec = 1000 * kMs;

// What a test firmware did, with the virtual time of each entry.
struct Log {
  std::vector<std::pair<std::string, TimeUs>> entries;
  void add(const std::string& what) { entries.emplace_back(what, sim::device().clock().now()); }
  size_t count(const std::string& what) const {
    size_t n = 0;
    for (const auto& e : entries) n += e.first == what ? 1 : 0;
    return n;
  }
};

class RunnerTest : public FreshDevice {
 protected:
  void SetUp() override {
    profile_.cost.loop_overhead_us = 1000;
    profile_.cost.clock_read_us = 1;
    FreshDevice::SetUp();
  }
  Log log;
};

TEST_F(RunnerTest, PowerOnRunsStaticInitNowThenSetupOnceThenLoopWithOverhead) {
  int inits = 0;
  FirmwareRunner runner({[&] { ++inits; }, [&] { log.add("setup"); }, [&] { log.add("loop"); }});
  EXPECT_FALSE(runner.run_until(5 * kMs));  // not powered
  EXPECT_TRUE(log.entries.empty());

  runner.power_on();
  EXPECT_EQ(inits, 1);
  EXPECT_TRUE(log.entries.empty());
  EXPECT_TRUE(runner.in_setup());

  EXPECT_TRUE(runner.run_until(10 * kMs + 500));
  EXPECT_EQ(now(), 10 * kMs + 500);
  ASSERT_EQ(log.entries.size(), 12u);
  EXPECT_EQ(log.entries[0], (std::pair<std::string, TimeUs>{"setup", 0}));
  for (size_t i = 1; i < log.entries.size(); ++i) {
    EXPECT_EQ(log.entries[i], (std::pair<std::string, TimeUs>{"loop", (i - 1) * kMs}));
  }
  EXPECT_EQ(runner.loop_passes(), 11u);
  EXPECT_FALSE(runner.in_setup());
  EXPECT_EQ(inits, 1);
}

TEST_F(RunnerTest, RunUntilANowPassedTimeDoesNotStartTheFirmware) {
  FirmwareRunner runner({nullptr, [&] { log.add("setup"); }, nullptr});
  runner.power_on();
  delay(3);  // from the test's own thread
  EXPECT_TRUE(runner.run_until(3 * kMs));
  EXPECT_TRUE(log.entries.empty());
  EXPECT_TRUE(runner.in_setup());
}

// A loop that busy-waits 50 ms by polling millis(), as the pump phases do, and logs each spin
// count and end time.
struct BusyWait {
  uint64_t spins = 0;
  std::vector<std::pair<uint64_t, uint32_t>> passes;  // spins so far, millis at the end

  sim::Firmware firmware() {
    return {nullptr, nullptr, [this] {
              const uint32_t start = millis();
              while (millis() - start < 50) ++spins;
              passes.emplace_back(spins, millis());
            }};
  }
};

TEST_F(RunnerTest, StopsInsideABusyWaitAndResumesWhereItStopped) {
  BusyWait fw;
  FirmwareRunner runner(fw.firmware());
  runner.power_on();
  runner.run_until(20 * kMs);
  EXPECT_EQ(now(), 20 * kMs);  // exactly, although the firmware was in the middle of a poll
  EXPECT_TRUE(fw.passes.empty());
  const uint64_t spins_at_stop = fw.spins;
  EXPECT_GT(spins_at_stop, 0u);

  runner.run_until(60 * kMs);
  ASSERT_EQ(fw.passes.size(), 1u);
  EXPECT_EQ(fw.passes[0].second, 50u);  // the wait ended on time, not 50 ms after the resume
  EXPECT_GT(fw.passes[0].first, spins_at_stop);
}

// The switch between the host and the application thread keeps each side's floating-point
// rounding mode: firmware that changes it must neither leak it to the simulator nor find it
// reset after a stop.
TEST_F(RunnerTest, EachSideKeepsItsOwnRoundingMode) {
  std::vector<int> seen;
  FirmwareRunner runner({nullptr, [] { std::fesetround(FE_UPWARD); },
                         [&] {
                           seen.push_back(std::fegetround());
                           delay(1);
                         }});
  runner.power_on();
  ASSERT_EQ(std::fegetround(), FE_TONEAREST);
  for (TimeUs t = 5 * kMs; t <= 20 * kMs; t += 5 * kMs) {
    ASSERT_TRUE(runner.run_until(t));
    EXPECT_EQ(std::fegetround(), FE_TONEAREST) << "at " << t;
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int mode) { return mode == FE_UPWARD; }));
}

// Many short slices give exactly the run of one long slice: nothing is lost or repeated at a
// stop, wherever it falls.
TEST_F(RunnerTest, SlicedRunEqualsUnslicedRun) {
  struct Outcome {
    std::vector<std::pair<uint64_t, uint32_t>> passes;
    uint64_t loop_passes;
    TimeUs end;
  };
  auto run = [&](TimeUs slice) {
    reset_with(profile_);
    BusyWait fw;
    FirmwareRunner runner(fw.firmware());
    runner.power_on();
    for (TimeUs t = slice; t < 200 * kMs; t += slice) runner.run_until(t);
    runner.run_until(200 * kMs);
    return Outcome{fw.passes, runner.loop_passes(), now()};
  };
  const Outcome whole = run(200 * kMs);
  ASSERT_EQ(whole.passes.size(), 3u);
  for (TimeUs slice : {TimeUs{777}, TimeUs{97}, TimeUs{49 * kMs + 999}}) {
    const Outcome sliced = run(slice);
    EXPECT_EQ(sliced.passes, whole.passes) << "slice " << slice;
    EXPECT_EQ(sliced.loop_passes, whole.loop_passes) << "slice " << slice;
    EXPECT_EQ(sliced.end, whole.end) << "slice " << slice;
  }
}

TEST_F(RunnerTest, StopsInsideALongDelayAndFinishesItOnTime) {
  FirmwareRunner runner({nullptr, nullptr, [&] {
                           log.add("before");
                           delay(60000);
                           log.add("after");
                         }});
  runner.power_on();
  runner.run_until(30 * kSec);
  EXPECT_EQ(now(), 30 * kSec);
  EXPECT_EQ(log.count("before"), 1u);
  EXPECT_EQ(log.count("after"), 0u);
  EXPECT_EQ(runner.loop_passes(), 0u);

  runner.run_until(61 * kSec);
  ASSERT_EQ(log.entries.size(), 3u);
  EXPECT_EQ(log.entries[1], (std::pair<std::string, TimeUs>{"after", 60 * kSec}));
  EXPECT_EQ(log.entries[2], (std::pair<std::string, TimeUs>{"before", 60 * kSec + 1000}));
  EXPECT_EQ(runner.loop_passes(), 1u);
}

// Tests call firmware functions directly on their own thread between slices; that must neither
// switch to the application thread nor disturb it.
TEST_F(RunnerTest, PlatformCallsFromTheTestThreadWorkAndNeverStopAnything) {
  FirmwareRunner runner({nullptr, nullptr, [&] {
                           log.add("before");
                           delay(60000);
                           log.add("after");
                         }});
  runner.power_on();
  runner.run_until(30 * kSec);

  delay(5000);  // the test's thread: events run, nothing switches
  EXPECT_EQ(now(), 35 * kSec);
  EXPECT_EQ(millis(), 35000u);
  EXPECT_EQ(log.count("after"), 0u);

  runner.run_until(70 * kSec);
  EXPECT_EQ(log.entries[1], (std::pair<std::string, TimeUs>{"after", 60 * kSec}));

  // The clock moved on from outside while the firmware waited: it sees the later time, never an
  // earlier one.
  runner.run_until(100 * kSec);  // inside the second delay, which ends at 120 s
  sim::device().clock().advance_to(150 * kSec);
  runner.run_until(151 * kSec);
  EXPECT_EQ(log.entries[3], (std::pair<std::string, TimeUs>{"after", 150 * kSec}));
}

TEST_F(RunnerTest, WorldEventsFireAtTheirOwnTimesWhileTheFirmwarePolls) {
  constexpr pin_t kWater = 4;
  TimeUs seen_low = 0;
  FirmwareRunner runner({nullptr, [] { pinMode(kWater, INPUT_PULLUP); },
                         [&] {
                           while (digitalRead(kWater) == HIGH) {
                           }
                           seen_low = sim::device().clock().now();
                           for (;;) delay(1000);  // halt
                         }});
  runner.power_on();
  sim::device().scheduler().at(12345, [] { sim::device().pins().set_digital_input(kWater, LOW); });
  runner.run_until(1 * kSec);
  EXPECT_GE(seen_low, 12345u);
  EXPECT_LE(seen_low, 12345u + profile_.cost.pin_access_us);
}

// Per-generation record of a firmware that a test restarts.
struct Generations {
  int generation = 0;
  std::map<int, int> setups, loop_starts, loop_ends, unwound;
};

struct UnwindProbe {
  Generations* g;
  int gen;
  ~UnwindProbe() { ++g->unwound[gen]; }
};

TEST_F(RunnerTest, RestartAbandonsTheOldThreadWithoutUnwindingAndStartsAgain) {
  Generations g;
  FirmwareRunner runner({[&] { ++g.generation; }, [&] { ++g.setups[g.generation]; },
                         [&] {
                           const int gen = g.generation;
                           UnwindProbe probe{&g, gen};
                           // A heap block that only the abandoned stack points to: it must not
                           // be reported as a leak.
                           std::string held(4096, 'x');
                           ++g.loop_starts[gen];
                           delay(60000);
                           ++g.loop_ends[gen];
                         }});
  runner.power_on();
  runner.run_until(30 * kSec);
  EXPECT_EQ(g.generation, 1);
  EXPECT_EQ(g.loop_starts[1], 1);

  runner.restart();
  EXPECT_EQ(g.generation, 2);  // static initialisation ran at once
  EXPECT_TRUE(runner.in_setup());
  EXPECT_EQ(runner.loop_passes(), 0u);

  runner.run_until(200 * kSec);
  EXPECT_EQ(g.setups[1], 1);
  EXPECT_EQ(g.setups[2], 1);
  EXPECT_EQ(g.loop_ends[1], 0);  // the old thread never ran again
  EXPECT_EQ(g.unwound[1], 0);    // and was not unwound
  EXPECT_EQ(g.loop_starts[2], 3);
  EXPECT_EQ(g.loop_ends[2], 2);
  EXPECT_EQ(g.unwound[2], 2);
  EXPECT_EQ(runner.loop_passes(), 2u);
}

TEST_F(RunnerTest, SetupWaitingForTheConsoleBlocksUntilThePortIsEnabled) {
  sim::DeviceProfile p = profile_;
  p.console_ready = false;
  reset_with(p);
  FirmwareRunner runner({nullptr,
                         [] {
                           Serial.begin(115200);
                           while (!Serial) {
                           }
                         },
                         [] {}});
  runner.power_on();
  runner.run_until(50 * kMs);
  EXPECT_TRUE(runner.in_setup());
  sim::device().console().set_ready(true);
  runner.run_until(100 * kMs);
  EXPECT_FALSE(runner.in_setup());
  EXPECT_GT(runner.loop_passes(), 0u);
}

TEST_F(RunnerTest, MeasuresTheDeepestStackUse) {
  constexpr size_t kBuffer = 64 * 1024;
  FirmwareRunner runner({nullptr,
                         [] {
                           // Volatile, so that the optimiser keeps every store.
                           volatile char buf[kBuffer];
                           for (size_t i = 0; i < kBuffer; i += 256) buf[i] = 1;
                           (void)buf[0];
                         },
                         [] {}},
                        512 * 1024);
  EXPECT_EQ(runner.stack_size(), 512u * 1024);
  runner.power_on();
  EXPECT_EQ(runner.stack_high_water(), 0u);
  runner.run_until(10 * kMs);
  EXPECT_GE(runner.stack_high_water(), kBuffer);
  EXPECT_LT(runner.stack_high_water(), 512u * 1024);
  runner.restart();  // the deepest use so far includes the abandoned thread
  EXPECT_GE(runner.stack_high_water(), kBuffer);
}

// Two runs from the same profile give identical traces, console lines and counts.
TEST_F(RunnerTest, IdenticalRunsGiveIdenticalOutput) {
  struct Outcome {
    std::vector<sim::PinEvent> pins;
    std::vector<sim::ConsoleLine> lines;
    uint64_t passes, process_calls;
    TimeUs end;
  };
  auto run = [&] {
    reset_with(profile_);
    sim::device().scheduler().at(7 * kMs + 3,
                                 [] { sim::device().pins().set_digital_input(4, LOW); });
    uint32_t steps = 0;
    FirmwareRunner runner({nullptr,
                           [] {
                             Serial.begin(115200);
                             pinMode(5, OUTPUT);
                             pinMode(4, INPUT_PULLUP);
                           },
                           [&] {
                             const uint32_t start = micros();
                             while (digitalRead(4) == HIGH && micros() - start < 3000) {
                               Cloud.process();
                             }
                             digitalWrite(5, HIGH);
                             delayMicroseconds(1);
                             digitalWrite(5, LOW);
                             Serial.print("step ");
                             Serial.println(++steps);
                           }});
    runner.power_on();
    for (TimeUs t = 1 * kMs; t <= 40 * kMs; t += 3 * kMs + 7) runner.run_until(t);
    return Outcome{sim::device().pins().trace(), sim::device().console().lines(),
                   runner.loop_passes(), sim::device().cloud().process_calls, now()};
  };
  const Outcome a = run();
  const Outcome b = run();
  EXPECT_GT(a.lines.size(), 3u);
  EXPECT_EQ(a.pins, b.pins);
  EXPECT_EQ(a.lines, b.lines);
  EXPECT_EQ(a.passes, b.passes);
  EXPECT_EQ(a.process_calls, b.process_calls);
  EXPECT_EQ(a.end, b.end);
}

// A world callback that throws while the firmware runs ends the application thread; the error
// reaches the caller of run_until, and the device stays off until it is powered on again.
TEST_F(RunnerTest, ExceptionOnTheApplicationThreadReachesTheCaller) {
  FirmwareRunner runner({nullptr, nullptr, [&] {
                           log.add("loop");
                           delay(10);
                         }});
  runner.power_on();
  sim::device().scheduler().at(25 * kMs, [] { throw std::runtime_error("pump jammed"); });
  try {
    runner.run_until(1 * kSec);
    ADD_FAILURE() << "run_until did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "pump jammed");
  }
  EXPECT_EQ(now(), 25 * kMs);
  EXPECT_FALSE(runner.powered());
  EXPECT_FALSE(runner.run_until(2 * kSec));
  EXPECT_EQ(now(), 25 * kMs);

  // The dead run's stop event at 1 s is still queued; the new run passes it without stopping.
  runner.restart();
  const size_t before = log.count("loop");
  EXPECT_TRUE(runner.run_until(2 * kSec));
  EXPECT_GT(log.count("loop"), before);
  EXPECT_EQ(now(), 2 * kSec);
}

// A firmware that polls a call costing nothing spins with the clock standing still and would
// never reach the end of the slice. The runner stops it where it stands and says so; the device
// is then as though unpowered, until a restart, which clears the stall.
TEST_F(RunnerTest, AFirmwareSpinningWithTheClockStillIsStoppedWhereItStands) {
  sim::DeviceProfile p = profile_;
  p.cost.clock_read_us = 0;
  reset_with(p);
  BusyWait fw;
  FirmwareRunner runner(fw.firmware());
  runner.set_stall_limit(5000);
  runner.power_on();
  // The test's own thread is never watched: it may call freely.
  for (int i = 0; i < 20000; ++i) (void)millis();
  EXPECT_FALSE(runner.stalled());

  sim::device().clock().advance_to(3 * kMs);
  EXPECT_FALSE(runner.run_until(1 * kSec));
  ASSERT_TRUE(runner.stalled());
  EXPECT_EQ(runner.stalled()->at, 3 * kMs);
  EXPECT_GT(runner.stalled()->calls, 5000u);
  EXPECT_EQ(now(), 3 * kMs);
  // Stopped soon after the limit: the clock is looked at every 1024 calls.
  EXPECT_GT(fw.spins, 5000u - 2);
  EXPECT_LT(fw.spins, 5000u + 2048);
  EXPECT_FALSE(runner.powered());
  const uint64_t spins = fw.spins;
  EXPECT_FALSE(runner.run_until(2 * kSec));  // never resumed
  EXPECT_EQ(fw.spins, spins);

  sim::device().cost().clock_read_us = 1;
  runner.restart();
  EXPECT_FALSE(runner.stalled());
  EXPECT_TRUE(runner.run_until(2 * kSec));
  EXPECT_EQ(now(), 2 * kSec);
  EXPECT_FALSE(fw.passes.empty());
}

// The stall is counted in calls at one virtual time, the call that moves the clock included: a
// burst of costless calls up to the limit, again and again, is no stall; one well over it is.
TEST_F(RunnerTest, ABurstOfCostlessCallsUpToTheLimitIsNoStall) {
  constexpr uint64_t kLimit = 4096;
  struct Case {
    uint64_t free_calls;  // before the delay(1) that moves the clock
    bool stalls;
  } cases[] = {{kLimit - 1, false}, {kLimit + 2048, true}};
  for (const Case& c : cases) {
    reset_with(profile_);
    uint64_t passes = 0;
    FirmwareRunner runner({nullptr, nullptr, [&] {
                             for (uint64_t i = 0; i < c.free_calls; ++i) (void)System.deviceID();
                             delay(1);
                             ++passes;
                           }});
    runner.set_stall_limit(kLimit);
    runner.power_on();
    EXPECT_EQ(runner.run_until(100 * kMs), !c.stalls) << c.free_calls;
    EXPECT_EQ(runner.stalled().has_value(), c.stalls) << c.free_calls;
    if (!c.stalls) {
      EXPECT_GT(passes, 40u);
    }
  }
}

// Bytes the allocator has handed out and not taken back.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A restart keeps what the abandoned thread's stack holds (the heap block below must not be
// reported as a leak), but not the whole megabyte of each stack: a run with many restarts
// stays small.
TEST_F(RunnerTest, RestartsKeepOnlyTheUsedPartOfEachAbandonedStack) {
  FirmwareRunner runner({nullptr, nullptr, [] {
                           const std::string held(4096, 'x');
                           delay(60000);
                           (void)held.size();
                         }});
  ASSERT_EQ(runner.stack_size(), FirmwareRunner::kDefaultStackBytes);
  runner.power_on();
  runner.run_until(10 * kMs);
  const size_t before = heap_in_use();
  constexpr size_t kRestarts = 100;
  for (size_t i = 1; i <= kRestarts; ++i) {
    runner.restart();
    runner.run_until((10 + i) * kMs);
  }
  const size_t per_restart = (heap_in_use() - std::min(heap_in_use(), before)) / kRestarts;
  EXPECT_LT(per_restart, runner.stack_size() / 8) << per_restart << " B a restart";
  EXPECT_GE(per_restart, 4096u) << "the block the old stack points to stays";
}

// Calls that would pull the ground from under the running firmware abort with a message rather
// than hang or corrupt the run.
class RunnerDeathTest : public RunnerTest {};

TEST_F(RunnerDeathTest, ResetOrRestartFromTheFirmwareThreadAborts) {
  FirmwareRunner* self = nullptr;
  FirmwareRunner resets({nullptr, [] { sim::reset_device(); }, nullptr});
  resets.power_on();
  EXPECT_DEATH(resets.run_until(kMs), "reset from the firmware's own thread");

  FirmwareRunner restarts({nullptr, [&self] { self->restart(); }, nullptr});
  self = &restarts;
  restarts.power_on();
  EXPECT_DEATH(restarts.run_until(kMs), "restart called from the application thread");
}

}  // namespace
