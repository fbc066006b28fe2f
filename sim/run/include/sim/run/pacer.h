// Paces a run's virtual time against the wall clock between its slices, at a speed that
// another thread may change at any moment: paused, a multiple of real time, or as fast as the
// host goes; and ends the run when asked. A run is paced through RunHooks::pace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "sim/clock.h"
#include "sim/scenario/speed.h"

namespace sim::run {

// The speeds a run can be paced at (the command line's and the pages' words for them).
using Speed = scenario::Speed;

class SpeedPacer {
 public:
  using WallTime = std::chrono::steady_clock::time_point;

  // The wall clock the pacer reads and waits on. Tests give one of their own.
  class Wall {
   public:
    virtual ~Wall() = default;
    virtual WallTime now() = 0;
    // Waits until `wake` is notified or, if given, `until` has come; `lock` is held on entry
    // and on return. May return early: the pacer looks again.
    virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                      std::optional<WallTime> until) = 0;
  };

  // `wall` null: the host's steady clock. The pacer keeps `wall`, which must outlive it.
  explicit SpeedPacer(Speed initial = Speed::times_real(1.0), Wall* wall = nullptr);

  // Any thread, at any moment. A new speed counts from the virtual time reached so far and
  // from now on the wall clock; time a run fell behind is never made up by running faster.
  void set_speed(Speed s);
  // Any thread: the run ends at its next slice boundary, paused or not.
  void end();

  // The run's thread, before each slice of virtual time, with the time run so far: blocks
  // until the wall clock allows `done` at the speed in force (for good while paused, so virtual
  // time stands exactly still), then says whether to go on. False: end the run here.
  bool pace(TimeUs done);

  struct Status {
    Speed speed;
    TimeUs done = 0;  // as last paced
    bool ending = false;
  };
  Status status() const;

 private:
  Wall* wall_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Speed speed_;
  bool ending_ = false;
  TimeUs done_ = 0;
  // Virtual time `anchor_done_` was due at wall time `anchor_wall_`.
  WallTime anchor_wall_;
  TimeUs anchor_done_ = 0;
};

}  // namespace sim::run
