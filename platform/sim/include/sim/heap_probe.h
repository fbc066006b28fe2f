// The firmware's heap on the simulated device: every block that firmware code takes from the
// allocator and gives back, counted apart from the simulator's own allocations.
//
// How it counts: the programs that run the firmware link the allocator wrappers (the target
// sim_heap_wrap, GNU ld --wrap of malloc, calloc, realloc, free and every operator new and
// delete). Each wrapper forwards to the real allocator and tells the probe. An allocation is the
// firmware's when it is made while the firmware runs (its static initialisation on power-on, or
// its application thread) and outside every platform function, since the platform, the world
// and the peers do their work inside platform calls on the same thread. Such blocks are
// remembered by address, so their free is matched wherever it happens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/clock.h"

namespace sim {

// Blocks of one size.
struct HeapBlockSize {
  size_t bytes;     // size of each block
  uint32_t blocks;  // how many
};

struct HeapFigures {
  bool measured = false;  // the allocator wrappers are linked into this program
  // Since the last power-on (a reset clears the heap):
  uint64_t live_bytes = 0;
  uint64_t live_blocks = 0;
  uint64_t allocations = 0;
  uint64_t frees = 0;
  uint64_t failed_frees = 0;  // frees by the firmware of blocks it never took
  // Over every power-on since the runner was made:
  uint64_t peak_bytes = 0;
  uint64_t peak_blocks = 0;
  std::vector<HeapBlockSize> at_peak;  // the blocks live at the peak, largest first
  uint32_t power_ons = 0;
  bool overflowed = false;  // more live blocks than the probe can remember; frees unmatched
  // Live bytes at the end of a loop pass (no call of the firmware in progress): the latest, and
  // the first one at least the baseline delay after the last power-on.
  std::optional<uint64_t> settled_bytes;
  std::optional<uint64_t> baseline_bytes;
};

// The figures now.
HeapFigures heap_figures();
// Growth is measured from the first loop pass that ends this long after a power-on.
void heap_set_baseline_delay(TimeUs delay);

namespace platform_call_detail {
// Per OS thread; the application thread is a fiber on the thread that runs the firmware.
// One word holds both counts, so that a call costs one read and two writes of it (two counters
// each read and written twice made a tenth of the firmware's idle pass): the platform calls in
// progress in the low bits, and above them the outermost calls made, those the firmware made
// (a call inside another is part of it).
inline thread_local uint64_t word = 0;
constexpr uint64_t kDepthMask = 0xFFFF;
constexpr uint64_t kCallUnit = kDepthMask + 1;
// Every kStallLookEvery outermost calls (runner.h): the runner's stall watch takes a look.
constexpr uint64_t kLookMask = 1023 * kCallUnit;
inline bool inside() {
  return (word & kDepthMask) != 0;
}
void look();
}  // namespace platform_call_detail

// Held for the whole body of a platform function: what it allocates is the platform's. Each
// outermost one also counts as one platform call for the runner's stall watch (runner.h).
// Inline: every platform call the firmware makes passes here.
class PlatformCall {
 public:
  PlatformCall() : outer_(platform_call_detail::word) { platform_call_detail::word = outer_ + 1; }
  ~PlatformCall() {
    // Leaving restores the count in progress as it was on entry: a power-on in between (a
    // reset abandoning a thread inside a platform call) cannot leave it wrong.
    const uint64_t after = outer_ + platform_call_detail::kCallUnit;
    platform_call_detail::word = after;
    if ((after & (platform_call_detail::kLookMask | platform_call_detail::kDepthMask)) == 0) {
      platform_call_detail::look();
    }
  }
  PlatformCall(const PlatformCall&) = delete;
  PlatformCall& operator=(const PlatformCall&) = delete;

 private:
  uint64_t outer_;
};

// What the firmware runner tells the probe.
namespace heap_probe {

// A new device life: everything cleared, the peak included.
void reset();
// A power-on at `now`: the old run's blocks are forgotten (a reset clears the heap) and the
// figures start again from zero; the peak is kept.
void power_on(TimeUs now);
// A loop pass has just ended at `now`. Inline: it runs after every pass, and has work to do only
// after the firmware's heap has changed and once the baseline is due.
inline void pass_end(TimeUs now);

// Held while firmware code runs on this thread: its static initialisation or its application
// thread.
class FirmwareRuns {
 public:
  explicit FirmwareRuns(bool static_init);
  ~FirmwareRuns();
  FirmwareRuns(const FirmwareRuns&) = delete;
  FirmwareRuns& operator=(const FirmwareRuns&) = delete;

 private:
  bool was_active_;
  bool was_static_init_;
};

}  // namespace heap_probe

// Used by the allocator wrappers only. They never allocate.
namespace heap_probe_detail {
void installed();
// Whether an allocation made now is the firmware's.
bool counting();
// The firmware has just taken `block` of `bytes` from the real allocator.
void took(void* block, size_t bytes);
// `block` (may be null) is about to go back to the real allocator.
void giving_back(void* block);
// Whether the next pass end has figures to take; set by every change of the firmware's heap.
inline bool pass_work = true;
// The time from which a pass end takes the growth baseline; kNever once it is taken.
inline TimeUs baseline_due = 0;
void pass_end_work(TimeUs now);
}  // namespace heap_probe_detail

inline void heap_probe::pass_end(TimeUs now) {
  if (heap_probe_detail::pass_work || now >= heap_probe_detail::baseline_due) {
    heap_probe_detail::pass_end_work(now);
  }
}

}  // namespace sim
