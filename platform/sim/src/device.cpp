// The simulated device: reset and the wall clock.
#include "sim/device.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "fiber.h"

namespace sim {

namespace {

// Device identifiers handed out are kept for the process lifetime: a firmware object may keep
// the pointer across a reset of the device.
const char* intern_device_id(const std::string& id) {
  static auto* const ids = new std::set<std::string>();
  return ids->insert(id).first->c_str();
}

constexpr int64_t kUsPerSecond = 1000000;

}  // namespace

SimDevice::SimDevice() {
  reset(DeviceProfile());
}

void SimDevice::reset(const DeviceProfile& profile) {
  // On the application thread this would also drop the runner's stop event, and the firmware
  // would then run on forever.
  if (detail::Fiber::current() != nullptr) {
    (void)std::fprintf(stderr, "sim: the device was reset from the firmware's own thread\n");
    std::abort();
  }
  profile_ = profile;
  device_id_ = intern_device_id(profile.device_id);
  sched_.clear();
  clock_.set(profile.clock_start_us);
  pins_.reset();
  console_.reset();
  console_.set_ready(profile.console_ready);
  net_.reset();
  cloud_ = CloudState();
  cloud_.connected = profile.cloud_connected;
  wall_base_s_ = profile.wall_clock_start_s;
  wall_base_us_ = profile.clock_start_us;
  minute_until_us_ = 0;
  uptime_zero_us_ = 0;
  restart_due_us_ = kNever;
  call_time_ = CallTime();
}

int64_t SimDevice::wall_seconds() const {
  const TimeUs now = clock_.now();
  const int64_t elapsed_us = now >= wall_base_us_ ? static_cast<int64_t>(now - wall_base_us_)
                                                  : -static_cast<int64_t>(wall_base_us_ - now);
  // Floor division, so that a wall clock set in the middle of a second ticks on whole seconds.
  int64_t elapsed_s = elapsed_us / kUsPerSecond;
  if (elapsed_us % kUsPerSecond < 0) --elapsed_s;
  return wall_base_s_ + elapsed_s;
}

int SimDevice::wall_minute_slow() const {
  const TimeUs now = clock_.now();
  const int64_t elapsed_us = now >= wall_base_us_ ? static_cast<int64_t>(now - wall_base_us_)
                                                  : -static_cast<int64_t>(wall_base_us_ - now);
  constexpr int64_t kUsPerMinute = 60 * kUsPerSecond;
  const int64_t wall_us = wall_base_s_ * kUsPerSecond + elapsed_us;
  int64_t into_minute = wall_us % kUsPerMinute;
  if (into_minute < 0) into_minute += kUsPerMinute;
  int64_t minute = ((wall_us - into_minute) / kUsPerMinute) % 60;
  if (minute < 0) minute += 60;
  const TimeUs into = static_cast<TimeUs>(into_minute);
  minute_from_us_ = now >= into ? now - into : 0;
  minute_until_us_ = now - into + static_cast<TimeUs>(kUsPerMinute);
  minute_ = static_cast<int>(minute);
  return minute_;
}

void SimDevice::set_wall_clock(int64_t unix_seconds_now) {
  wall_base_s_ = unix_seconds_now;
  wall_base_us_ = clock_.now();
  minute_until_us_ = 0;
}

void reset_device(const DeviceProfile& profile) {
  device().reset(profile);
}

}  // namespace sim
