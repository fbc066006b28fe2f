// The heap probe's bookkeeping: which blocks are the firmware's, and the figures.
// Everything here runs inside malloc and free, so it never allocates: the state is plain
// static data (no constructor or destructor runs on it), the block table a fixed array.
#include "sim/heap_probe.h"

#include <algorithm>
#include <cstdint>

#include "platform_call_hook.h"

namespace sim {

namespace {

constexpr size_t kMaxBlocks = 4096;  // a firmware that needs more has a finding of its own

struct Block {
  void* ptr;
  size_t bytes;
  bool retired;  // taken before the last power-on: no longer counted, freed quietly
};

struct State {
  bool installed;
  Block blocks[kMaxBlocks];
  size_t count;
  uintptr_t lo, hi;  // every remembered block lies in [lo, hi]: most foreign frees stop here
  uint64_t live_bytes, live_blocks, allocations, frees, failed_frees;
  uint64_t peak_bytes, peak_blocks;
  size_t peak_sizes[kMaxBlocks];
  size_t peak_count;
  uint32_t power_ons;
  bool overflowed;
  TimeUs power_on_at;
  TimeUs baseline_delay;
  bool has_settled, has_baseline;
  uint64_t settled, baseline;
};

constexpr TimeUs kDefaultBaselineDelay = TimeUs{24} * 3600 * 1000000;

State g{};  // constant-initialised: usable from the first allocation of the process
TimeUs g_baseline_delay = kDefaultBaselineDelay;

// Per OS thread; the application thread is a fiber on the thread that runs the firmware.
thread_local bool t_active = false;
thread_local bool t_static_init = false;
thread_local detail::StallWatch* t_stall_watch = nullptr;

// The first pass end after power_on_at + baseline_delay takes the baseline.
void schedule_baseline() {
  heap_probe_detail::baseline_due =
      g.baseline_delay <= kNever - g.power_on_at ? g.power_on_at + g.baseline_delay : kNever;
}

void clear_run() {
  heap_probe_detail::pass_work = true;
  g.live_bytes = g.live_blocks = g.allocations = g.frees = g.failed_frees = 0;
  g.has_settled = g.has_baseline = false;
  g.settled = g.baseline = 0;
}

Block* find(void* p) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  if (g.count == 0 || a < g.lo || a > g.hi) return nullptr;
  for (size_t i = 0; i < g.count; ++i) {
    if (g.blocks[i].ptr == p) return &g.blocks[i];
  }
  return nullptr;
}

void remember_peak() {
  g.peak_bytes = g.live_bytes;
  g.peak_blocks = g.live_blocks;
  g.peak_count = 0;
  for (size_t i = 0; i < g.count; ++i) {
    if (!g.blocks[i].retired) g.peak_sizes[g.peak_count++] = g.blocks[i].bytes;
  }
}

}  // namespace

HeapFigures heap_figures() {
  HeapFigures f;
  f.measured = g.installed;
  f.live_bytes = g.live_bytes;
  f.live_blocks = g.live_blocks;
  f.allocations = g.allocations;
  f.frees = g.frees;
  f.failed_frees = g.failed_frees;
  f.peak_bytes = g.peak_bytes;
  f.peak_blocks = g.peak_blocks;
  f.power_ons = g.power_ons;
  f.overflowed = g.overflowed;
  if (g.has_settled) f.settled_bytes = g.settled;
  if (g.has_baseline) f.baseline_bytes = g.baseline;
  std::vector<size_t> sizes(g.peak_sizes, g.peak_sizes + g.peak_count);
  std::sort(sizes.begin(), sizes.end(), [](size_t a, size_t b) { return a > b; });
  for (size_t s : sizes) {
    if (!f.at_peak.empty() && f.at_peak.back().bytes == s) {
      ++f.at_peak.back().blocks;
    } else {
      f.at_peak.push_back({s, 1});
    }
  }
  return f;
}

void heap_set_baseline_delay(TimeUs delay) {
  g_baseline_delay = delay;
}

namespace platform_call_detail {

static_assert(kLookMask / kCallUnit + 1 == detail::kStallLookEvery,
              "the stall watch's look interval");

void look() {
  if (t_stall_watch != nullptr) detail::look_for_stall(*t_stall_watch);
}

}  // namespace platform_call_detail

namespace detail {

void watch_platform_calls(StallWatch* watch) {
  t_stall_watch = watch;
}

}  // namespace detail

namespace heap_probe {

void reset() {
  g.count = 0;
  g.peak_bytes = g.peak_blocks = 0;
  g.peak_count = 0;
  g.power_ons = 0;
  g.overflowed = false;
  g.power_on_at = 0;
  clear_run();
  schedule_baseline();
}

void power_on(TimeUs now) {
  for (size_t i = 0; i < g.count; ++i) g.blocks[i].retired = true;
  clear_run();
  ++g.power_ons;
  g.power_on_at = now;
  g.baseline_delay = g_baseline_delay;
  schedule_baseline();
  // A thread abandoned inside a platform call never leaves it.
  platform_call_detail::word &= ~platform_call_detail::kDepthMask;
}

FirmwareRuns::FirmwareRuns(bool static_init)
    : was_active_(t_active), was_static_init_(t_static_init) {
  t_active = true;
  t_static_init = static_init;
}

FirmwareRuns::~FirmwareRuns() {
  t_active = was_active_;
  t_static_init = was_static_init_;
}

}  // namespace heap_probe

namespace heap_probe_detail {

void installed() {
  g.installed = true;
}

void pass_end_work(TimeUs now) {
  g.has_settled = true;
  g.settled = g.live_bytes;
  if (!g.has_baseline && now - g.power_on_at >= g.baseline_delay) {
    g.has_baseline = true;
    g.baseline = g.live_bytes;
    baseline_due = kNever;
  }
  pass_work = false;
}

bool counting() {
  return t_active && !platform_call_detail::inside();
}

void took(void* block, size_t bytes) {
  pass_work = true;
  ++g.allocations;
  g.live_bytes += bytes;
  ++g.live_blocks;
  if (g.count < kMaxBlocks) {
    g.blocks[g.count++] = Block{block, bytes, false};
    const auto a = reinterpret_cast<uintptr_t>(block);
    if (g.count == 1 || a < g.lo) g.lo = a;
    if (g.count == 1 || a > g.hi) g.hi = a;
  } else {
    g.overflowed = true;
  }
  if (g.live_bytes > g.peak_bytes) remember_peak();
}

void giving_back(void* block) {
  if (block == nullptr) return;
  Block* b = find(block);
  if (b == nullptr) {
    // Static initialisation destroys the objects of the run before (or of the process start)
    // before it makes them anew; those blocks are not this run's.
    if (counting() && !t_static_init) ++g.failed_frees;
    return;
  }
  if (!b->retired) {
    pass_work = true;
    g.live_bytes -= b->bytes;
    --g.live_blocks;
    ++g.frees;
  }
  *b = g.blocks[--g.count];
}

}  // namespace heap_probe_detail

}  // namespace sim
