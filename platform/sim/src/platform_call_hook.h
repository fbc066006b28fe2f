// How every platform call lets the firmware runner watch for a stall; internal to the simulated
// platform (runner.h, item 9).
#pragma once

#include <cstdint>

#include "sim/clock.h"

namespace sim::detail {

class Fiber;

// The watch looks at the clock once every this many platform calls of a thread, so that the cost
// of a call stays an increment and a test. The clock never runs backwards: when it reads the
// same at two looks, it stood still for every call in between.
constexpr uint64_t kStallLookEvery = 1024;

// The platform calls of one application thread at one virtual time.
struct StallWatch {
  const VirtualClock* clock = nullptr;
  Fiber* fiber = nullptr;  // the thread watched
  uint64_t looks = 1;      // looks at one time after the first that make a stall
  TimeUs at = kNever;      // the virtual time of the last look
  uint64_t still = 0;      // looks since then that found the clock still at `at`
  bool stalled = false;
};

// One look: the clock still where it was at the last `looks` looks (every one of the calls in
// between at one time) is a stall.
void look_for_stall(StallWatch& watch);

// Sets the watch that the platform calls (sim::PlatformCall) on this thread count against, or
// none. The runner sets it only while its application thread runs, so every call counted is
// that thread's.
void watch_platform_calls(StallWatch* watch);

}  // namespace sim::detail
