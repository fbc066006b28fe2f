// The heap probe: what firmware code allocates is counted, what the host, the platform and the
// world allocate is not; frees match wherever they happen; a restart clears the figures and
// keeps the peak. This program links the allocator wrappers (sim_heap_wrap).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "device/platform.h"
#include "device_fixture.h"
#include "sim/heap_probe.h"
#include "sim/runner.h"

namespace {

using sim::FirmwareRunner;
using sim::heap_figures;
using sim::HeapBlockSize;
using sim::TimeUs;
using sim_test::FreshDevice;

constexpr TimeUs kMs = 1000;

// Blocks the test firmware keeps; stored through volatile pointers so that the compiler cannot
// drop an allocation that nothing else reads.
void* volatile g_kept = nullptr;  // made by static initialisation, kept for the run
void* volatile g_held = nullptr;  // a block held across a platform call
void* volatile g_foreign = nullptr;

// A firmware shaped like the real one: a block made at static initialisation and kept, and in
// each pass a 700-byte block and an object taken and given back around a blocking call.
struct Firmware {
  static void static_init() {
    free(g_kept);  // the object of the run before, as re-construction does
    g_kept = malloc(24);
  }
  static void setup() {}
  static void loop() {
    g_held = malloc(700);
    int* flags = new (std::nothrow) int(0);
    delay(5);  // the platform, the world and the stop event work in here
    delete flags;
    free(g_held);
    g_held = nullptr;
  }
};

// A firmware whose heap changes only now and then: a block taken in its second pass and given
// back in its fifth, and passes in between that allocate nothing.
struct Stepwise {
  static inline int pass = 0;
  static void static_init() { pass = 0; }
  static void setup() {}
  static void loop() {
    if (pass == 1) g_held = malloc(100);
    if (pass == 4) {
      free(g_held);
      g_held = nullptr;
    }
    ++pass;
    delay(1);
  }
};

class HeapProbeTest : public FreshDevice {
 protected:
  void SetUp() override {
    profile_.cost.loop_overhead_us = 1000;
    FreshDevice::SetUp();
  }
  void TearDown() override {
    free(g_kept);
    g_kept = nullptr;
    free(g_held);
    g_held = nullptr;
    FreshDevice::TearDown();
  }
  FirmwareRunner runner{{Firmware::static_init, Firmware::setup, Firmware::loop}};
};

TEST_F(HeapProbeTest, CountsTheFirmwaresBlocksAndMatchesTheirFrees) {
  ASSERT_TRUE(heap_figures().measured);
  runner.power_on();
  sim::HeapFigures f = heap_figures();
  EXPECT_EQ(f.allocations, 1u);  // static initialisation's block
  EXPECT_EQ(f.live_bytes, 24u);
  EXPECT_EQ(f.failed_frees, 0u);  // free(nullptr) is no failure

  // Pass k holds 700 bytes and an int from 6k to 6k + 5 ms (its delay), then spends the 1 ms
  // loop overhead.
  ASSERT_TRUE(runner.run_until(62 * kMs));
  const uint64_t passes = runner.loop_passes();
  ASSERT_EQ(passes, 10u);
  f = heap_figures();
  EXPECT_EQ(f.live_bytes, 24u + 700 + sizeof(int));  // stopped inside the delay of a pass
  EXPECT_EQ(f.live_blocks, 3u);
  EXPECT_EQ(f.allocations, 1 + 2 * (passes + 1));
  EXPECT_EQ(f.frees, 2 * passes);
  EXPECT_EQ(f.failed_frees, 0u);
  EXPECT_EQ(f.peak_bytes, 24u + 700 + sizeof(int));
  EXPECT_EQ(f.peak_blocks, 3u);
  const std::vector<HeapBlockSize> want{{700, 1}, {24, 1}, {sizeof(int), 1}};
  ASSERT_EQ(f.at_peak.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(f.at_peak[i].bytes, want[i].bytes) << i;
    EXPECT_EQ(f.at_peak[i].blocks, want[i].blocks) << i;
  }
  ASSERT_TRUE(f.settled_bytes.has_value());
  EXPECT_EQ(*f.settled_bytes, 24u);  // at the end of a pass only the kept block is live
}

TEST_F(HeapProbeTest, TheHostsAndTheWorldsAllocationsAreNotCounted) {
  runner.power_on();
  // The world acts inside the firmware's delay, on the application thread.
  std::unique_ptr<std::vector<int>> made_by_world;
  dev().scheduler().at(7 * kMs, [&] { made_by_world = std::make_unique<std::vector<int>>(1000); });
  ASSERT_TRUE(runner.run_until(20 * kMs));
  const sim::HeapFigures before = heap_figures();
  ASSERT_NE(made_by_world, nullptr);

  auto host = std::make_unique<std::vector<char>>(5000);  // the host's own, between runs
  void* raw = malloc(333);
  free(raw);
  made_by_world.reset();
  const sim::HeapFigures after = heap_figures();
  EXPECT_EQ(after.allocations, before.allocations);
  EXPECT_EQ(after.frees, before.frees);
  EXPECT_EQ(after.live_bytes, before.live_bytes);
  EXPECT_EQ(after.failed_frees, 0u);
  EXPECT_EQ(after.peak_bytes, 24u + 700 + sizeof(int));
}

TEST_F(HeapProbeTest, AFirmwareBlockFreedByTheHostIsMatchedAndAForeignFreeFails) {
  runner.power_on();
  ASSERT_TRUE(runner.run_until(3 * kMs));  // inside the first pass's delay
  void* held = g_held;
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(heap_figures().live_bytes, 24u + 700 + sizeof(int));
  g_held = nullptr;  // the pass's own free(nullptr) then does nothing
  free(held);
  EXPECT_EQ(heap_figures().live_bytes, 24u + sizeof(int));
  EXPECT_EQ(heap_figures().frees, 1u);

  // A firmware that frees a block the host made: counted as a failed free, forwarded all the
  // same.
  g_foreign = malloc(16);
  FirmwareRunner rogue({[] {}, [] {},
                        [] {
                          free(g_foreign);
                          g_foreign = nullptr;
                          delay(1000);
                        }});
  rogue.power_on();
  ASSERT_TRUE(rogue.run_until(now() + 10 * kMs));
  EXPECT_EQ(heap_figures().failed_frees, 1u);
  EXPECT_EQ(heap_figures().frees, 0u);
  EXPECT_EQ(g_foreign, nullptr);
}

TEST_F(HeapProbeTest, ARestartClearsTheHeapAndKeepsThePeak) {
  runner.power_on();
  ASSERT_TRUE(runner.run_until(43 * kMs));  // a pass holds its blocks
  const sim::HeapFigures first = heap_figures();
  ASSERT_EQ(first.live_blocks, 3u);

  void* orphan = g_held;  // only the abandoned pass knew it
  runner.restart();       // abandons the pass; static initialisation frees the old kept block
  sim::HeapFigures f = heap_figures();
  EXPECT_EQ(f.power_ons, 2u);
  EXPECT_EQ(f.live_bytes, 24u);  // only the new run's kept block
  EXPECT_EQ(f.live_blocks, 1u);
  EXPECT_EQ(f.allocations, 1u);
  EXPECT_EQ(f.frees, 0u);
  EXPECT_EQ(f.failed_frees, 0u);
  EXPECT_EQ(f.peak_bytes, first.peak_bytes);
  EXPECT_FALSE(f.settled_bytes.has_value());
  free(orphan);  // a block of the old run: forgotten, so its free changes nothing
  EXPECT_EQ(heap_figures().frees, 0u);
  EXPECT_EQ(heap_figures().live_bytes, 24u);

  // The abandoned pass's blocks are forgotten: the new run counts only its own.
  ASSERT_TRUE(runner.run_until(now() + 20 * kMs));
  f = heap_figures();
  EXPECT_EQ(f.allocations - f.frees, f.live_blocks);
  EXPECT_EQ(f.failed_frees, 0u);
  EXPECT_EQ(f.peak_bytes, first.peak_bytes);

  // A new runner is a new device life: the peak starts again.
  FirmwareRunner fresh({[] {}, [] {}, [] { delay(1); }});
  EXPECT_EQ(heap_figures().peak_bytes, 0u);
  EXPECT_EQ(heap_figures().power_ons, 0u);
}

TEST_F(HeapProbeTest, TheGrowthBaselineIsTheFirstPassEndAfterTheDelay) {
  sim::heap_set_baseline_delay(30 * kMs);
  runner.power_on();
  ASSERT_TRUE(runner.run_until(25 * kMs));
  EXPECT_FALSE(heap_figures().baseline_bytes.has_value());
  ASSERT_TRUE(runner.run_until(50 * kMs));
  ASSERT_TRUE(heap_figures().baseline_bytes.has_value());
  EXPECT_EQ(*heap_figures().baseline_bytes, 24u);
  runner.restart();  // the baseline belongs to one run
  EXPECT_FALSE(heap_figures().baseline_bytes.has_value());
  sim::heap_set_baseline_delay(TimeUs{24} * 3600 * 1000 * kMs);
}

// The settled figure is the heap at the latest pass end, also after passes that change nothing
// and after a pass that only gives a block back; the baseline is taken when due, whatever the
// heap did in that pass.
TEST_F(HeapProbeTest, TheSettledFigureIsTheHeapAtTheLatestPassEnd) {
  // The baseline falls due at 5 ms, at the end of a pass that changes nothing.
  sim::heap_set_baseline_delay(5 * kMs);
  FirmwareRunner stepwise{{Stepwise::static_init, Stepwise::setup, Stepwise::loop}};
  stepwise.power_on();
  // Pass p runs its 1 ms delay from 2p ms and ends at 2p + 1 ms; the loop overhead follows.
  const struct {
    uint64_t passes;
    uint64_t settled;
  } cases[] = {{1, 0}, {2, 100}, {4, 100}, {5, 0}, {7, 0}};
  for (const auto& c : cases) {
    ASSERT_TRUE(stepwise.run_until((2 * c.passes - 1) * kMs + kMs / 2));
    ASSERT_EQ(stepwise.loop_passes(), c.passes);
    const sim::HeapFigures f = heap_figures();
    ASSERT_TRUE(f.settled_bytes.has_value()) << c.passes;
    EXPECT_EQ(*f.settled_bytes, c.settled) << "after pass " << c.passes;
  }
  ASSERT_TRUE(heap_figures().baseline_bytes.has_value());
  EXPECT_EQ(*heap_figures().baseline_bytes, 100u);
  sim::heap_set_baseline_delay(TimeUs{24} * 3600 * 1000 * kMs);
}

}  // namespace
