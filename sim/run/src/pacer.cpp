// Virtual time paced against the wall clock between slices.
#include "sim/run/pacer.h"

namespace sim::run {

namespace {

// Holds the calling thread until the wall clock catches up with virtual time at the chosen speed.
// pace computes the due moment from an anchor, a wall time paired with a virtual time, while
// set_speed and end change the shared state under the same mutex and wake it to decide again.
class SteadyWall final : public SpeedPacer::Wall {
 public:
  SpeedPacer::WallTime now() override { return std::chrono::steady_clock::now(); }
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
            std::optional<SpeedPacer::WallTime> until) override {
    if (until) {
      wake.wait_until(lock, *until);
    } else {
      wake.wait(lock);
    }
  }
};

SteadyWall& steady_wall() {
  static SteadyWall wall;
  return wall;
}

}  // namespace

SpeedPacer::SpeedPacer(Speed initial, Wall* wall)
    : wall_(wall != nullptr ? wall : &steady_wall()), speed_(initial) {
  anchor_wall_ = wall_->now();
}

void SpeedPacer::set_speed(Speed s) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    speed_ = s;
    // The new speed counts from here; with the old anchor it would also apply to time already run.
    anchor_wall_ = wall_->now();
    anchor_done_ = done_;
  }
  wake_.notify_all();
}

void SpeedPacer::end() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
}

bool SpeedPacer::pace(TimeUs done) {
  std::unique_lock<std::mutex> lock(mutex_);
  done_ = done;
  for (;;) {
    // Tested first, so an end also releases a paused run.
    if (ending_) return false;
    if (speed_.kind == Speed::Kind::kFastest) return true;
    if (speed_.kind == Speed::Kind::kPaused) {
      wall_->wait(lock, wake_, std::nullopt);
      continue;
    }
    // At times 4, 2,000,000 us past the anchor fall due 500,000 us of wall time after it.
    const double ahead_us = static_cast<double>(done - anchor_done_) / speed_.times;
    const WallTime due =
        anchor_wall_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double, std::micro>(ahead_us));
    const WallTime now = wall_->now();
    if (now >= due) {
      // Behind (the host is slower than the speed asked): go on from here, not faster.
      if (now > due) {
        anchor_wall_ = now;
        anchor_done_ = done;
      }
      return true;
    }
    // Waking proves nothing by itself, so the loop recomputes everything.
    wall_->wait(lock, wake_, due);
  }
}

SpeedPacer::Status SpeedPacer::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Status{speed_, done_, ending_};
}

}  // namespace sim::run
