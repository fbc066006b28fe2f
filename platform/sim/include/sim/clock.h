// Virtual time: a 64-bit microsecond clock and a queue of timed events. Nothing here sleeps;
// time moves only when the firmware spends it (cost model, delay) or a test advances it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

using TimeUs = uint64_t;  // virtual microseconds since the device clock's zero

constexpr TimeUs kNever = UINT64_MAX;

// Timed callbacks. A callback may schedule further events (also at its own time, which then run
// in the same sweep) and may switch execution context: an event is removed from the queue
// before its callback runs, so the queue is consistent whenever a callback is active.
class Scheduler {
 public:
  using Callback = std::function<void()>;

  // Runs `cb` once the clock reaches `when`. Events at the same time run in insertion order.
  // An event set in the past runs at the next advance of the clock.
  void at(TimeUs when, Callback cb);
  // Earliest pending event time, or kNever.
  TimeUs next_due() const { return next_due_; }
  // Runs every event due at or before `now`, in time order, including events that the callbacks
  // add on the way. Does not move any clock.
  void run_due(TimeUs now);
  // Removes the earliest event and runs it; false when nothing is pending.
  bool run_next();
  void clear();
  size_t pending() const { return heap_.size(); }

 private:
  struct Event {
    TimeUs at;
    uint64_t seq;
    Callback cb;
  };
  // Heap order: the earliest event (then the first inserted) at the front.
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      return a.at != b.at ? a.at > b.at : a.seq > b.seq;
    }
  };
  std::vector<Event> heap_;
  uint64_t seq_ = 0;
  TimeUs next_due_ = kNever;
};

// The device's clock. `now()` is the virtual time; millis() and micros() are its 32-bit views,
// which wrap as on the chip. The clock may start anywhere, for example just before the 32-bit
// millis wrap. It never runs backwards: advancing is the only way to move it after set().
class VirtualClock {
 public:
  explicit VirtualClock(Scheduler& sched) : sched_(sched) {}

  TimeUs now() const { return now_us_; }
  // Places the clock at `t`; only for a device reset (events are not run).
  void set(TimeUs t) { now_us_ = t; }
  uint32_t millis() const { return static_cast<uint32_t>(now_us_ / 1000u); }
  uint32_t micros() const { return static_cast<uint32_t>(now_us_); }

  // Spends `us` of device time, running the events that fall due on the way in order, each with
  // the clock at its own time. Hot path: one comparison when nothing is due.
  void advance(uint64_t us) { advance(us, sched_); }
  // The same advance for the owner of this clock's scheduler (the device), which passes that
  // scheduler: the next event's time is then read without going through the clock's reference,
  // one load fewer on the path of every platform call.
  void advance(uint64_t us, const Scheduler& sched) {
    const TimeUs target = now_us_ + us;
    if (target < sched.next_due()) {
      now_us_ = target;
      return;
    }
    advance_slow(target);
  }
  // Advances to `t` (no-op when t is not later than now).
  void advance_to(TimeUs t) {
    if (t > now_us_) advance(t - now_us_);
  }

 private:
  void advance_slow(TimeUs target);

  Scheduler& sched_;
  TimeUs now_us_ = 0;
};

}  // namespace sim
