// Scheduler and the slow path of the virtual clock.
#include "sim/clock.h"

#include <algorithm>
#include <utility>

namespace sim {

void Scheduler::at(TimeUs when, Callback cb) {
  heap_.push_back(Event{when, seq_++, std::move(cb)});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  next_due_ = heap_.front().at;
}

bool Scheduler::run_next() {
  if (heap_.empty()) return false;
  std::pop_heap(heap_.begin(), heap_.end(), Later{});
  // Taken out before the call: the callback may add events, clear the queue or switch away
  // from this context for good.
  Callback cb = std::move(heap_.back().cb);
  heap_.pop_back();
  next_due_ = heap_.empty() ? kNever : heap_.front().at;
  cb();
  return true;
}

void Scheduler::run_due(TimeUs now) {
  while (next_due_ <= now) run_next();
}

void Scheduler::clear() {
  heap_.clear();
  next_due_ = kNever;
}

void VirtualClock::advance_slow(TimeUs target) {
  while (sched_.next_due() <= target) {
    // Each event sees the clock at its own time; never earlier than now (an event set in the
    // past, or a clock moved on while this advance was suspended inside a callback).
    const TimeUs due = sched_.next_due();
    if (due > now_us_) now_us_ = due;
    sched_.run_next();
  }
  if (target > now_us_) now_us_ = target;
}

}  // namespace sim
