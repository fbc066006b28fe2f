// The simulated device: one per process, made afresh by reset_device(). The platform functions
// of device/platform.h act on it; the world model, peers, tests and the simulator inspect and
// steer it through this interface, which the firmware never sees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "deployment_config.h"
#include "sim/clock.h"
#include "sim/console.h"
#include "sim/cost_model.h"
#include "sim/network.h"
#include "sim/pins.h"

namespace sim {

// One Cloud.publish call, successful or not; its index is the PublishResult handle.
struct PublishedEvent {
  TimeUs at;  // virtual time of the call
  std::string name;
  std::string data;
  int ttl;
  uint8_t flags;
  bool done;       // the result has completed
  bool delivered;  // completed with success
};

// The device cloud as the platform sees it.
struct CloudState {
  bool connected = true;
  bool publish_succeeds = true;  // outcome of publishes that complete while connected
  uint32_t publish_latency_us = 400000;
  uint64_t process_calls = 0;         // Cloud.process()
  uint64_t system_process_calls = 0;  // system_process()
  std::vector<PublishedEvent> events;
};

// What a scenario sets about the device before it starts.
struct DeviceProfile {
  CostModel cost;
  TimeUs clock_start_us = 0;                // virtual time at power-on (millis = us / 1000)
  int64_t wall_clock_start_s = 1781258400;  // Unix seconds at power-on (2026-06-12 10:00 UTC)
  std::string device_id = "3a7f0c21d94e5b68a0c1f2e3";
  int32_t signal_strength_raw = 42000;  // 0..65535, negative: no value
  int32_t signal_quality_raw = 36000;
  bool console_ready = true;  // the USB port is enabled as soon as the firmware opens it
  bool cloud_connected = true;
  // The device OS restarts a halted application this long after its halt; 0: never. The
  // default is the deployment's own setting.
  TimeUs halt_restart_us = TimeUs{SAMPLER_HALT_RESTART_S} * 1000000u;
};

class SimDevice {
 public:
  SimDevice();
  ~SimDevice() = default;
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  // Makes the device new: events cleared, clock at the profile's start, pins, console, network
  // and cloud reset, wall clock and signal from the profile. Attachments (the world, the console
  // listener) are dropped, so a fixture of an earlier run can never be reached again.
  // Must be called from the host thread, between runs, never from code running inside
  // FirmwareRunner::run_until (it aborts there).
  void reset(const DeviceProfile& profile);

  Scheduler& scheduler() { return sched_; }
  VirtualClock& clock() { return clock_; }
  PinBank& pins() { return pins_; }
  Console& console() { return console_; }
  Network& net() { return net_; }
  CloudState& cloud() { return cloud_; }
  const DeviceProfile& profile() const { return profile_; }
  CostModel& cost() { return profile_.cost; }

  // Spends device time for one platform call.
  void spend(uint32_t us) { clock_.advance(us, sched_); }

  // Virtual time spent blocked in the network's calls (name lookups, connects, waits for
  // bytes; not the ordinary cost of a poll) and in the console's writes since the device was
  // reset: where a pump phase's time went when its loop did not take it.
  struct CallTime {
    TimeUs network_us = 0;
    TimeUs console_us = 0;
  };
  const CallTime& call_time() const { return call_time_; }
  void spend_console(uint32_t us) {
    call_time_.console_us += us;
    spend(us);
  }
  // A network call that blocks for `us` (a lookup, a connect, a wait for bytes).
  void wait_network(TimeUs us) {
    call_time_.network_us += us;
    clock_.advance(us);
  }

  // Wall clock: Unix seconds now (following virtual time), and the minute of the hour.
  int64_t wall_seconds() const;
  int wall_minute() const {
    // The firmware asks on every pass of its loop: answer from the minute in hand until it ends.
    const TimeUs now = clock_.now();
    if (now >= minute_from_us_ && now < minute_until_us_) return minute_;
    return wall_minute_slow();
  }
  // The virtual time at which the minute that wall_minute() last gave ends.
  TimeUs wall_minute_until() const { return minute_until_us_; }
  // Sets the wall clock so that it reads `unix_seconds_now` at the current virtual time.
  void set_wall_clock(int64_t unix_seconds_now);

  // The identifier that System.deviceID() returns. The text stays valid for the whole process.
  const char* device_id() const { return device_id_; }

  // The firmware's millis() and micros(): the device's uptime, counted from the clock's zero at
  // power-on (so a profile's clock_start_us sets where they start) and from 0 again after
  // restart_uptime(). They wrap at 32 bits as on the chip.
  uint32_t uptime_millis() const {
    return static_cast<uint32_t>((clock_.now() - uptime_zero_us_) / 1000u);
  }
  uint32_t uptime_micros() const { return static_cast<uint32_t>(clock_.now() - uptime_zero_us_); }
  // The same uptime unwrapped, and the virtual time at which it was 0.
  TimeUs uptime_us() const { return clock_.now() - uptime_zero_us_; }
  TimeUs uptime_zero() const { return uptime_zero_us_; }
  // A reset of the device: its uptime starts again from 0 now. Virtual time, the world and the
  // peers go on.
  void restart_uptime() {
    uptime_zero_us_ = clock_.now();
    restart_due_us_ = kNever;
  }

  // The application halted for good: with a halt restart set, the device is due for a restart
  // that long from now. The run carries it out (restart_due()).
  void application_halted() {
    if (profile_.halt_restart_us != 0 && restart_due_us_ == kNever) {
      restart_due_us_ = clock_.now() + profile_.halt_restart_us;
    }
  }
  // The virtual time of the restart the device OS has scheduled; kNever when none.
  TimeUs restart_due() const { return restart_due_us_; }
  static constexpr TimeUs kNever = UINT64_MAX;

  // Raw signal values that Cellular.RSSI() reports from now on (negative: no value).
  void set_signal(int32_t strength_raw, int32_t quality_raw) {
    profile_.signal_strength_raw = strength_raw;
    profile_.signal_quality_raw = quality_raw;
  }

 private:
  int wall_minute_slow() const;

  Scheduler sched_;
  VirtualClock clock_{sched_};
  PinBank pins_;
  Console console_;
  Network net_;
  CloudState cloud_;
  DeviceProfile profile_;
  const char* device_id_ = "";
  int64_t wall_base_s_ = 0;  // wall clock reading at virtual time wall_base_us_
  TimeUs wall_base_us_ = 0;
  TimeUs uptime_zero_us_ =
      0;  // virtual time at which millis() read 0 (before power-on, or a reset)
  // The minute of the hour last answered, valid for virtual times [from, until).
  mutable TimeUs minute_from_us_ = 0;
  mutable TimeUs minute_until_us_ = 0;
  mutable int minute_ = 0;
  TimeUs restart_due_us_ = kNever;
  CallTime call_time_;
};

// The simulated device of this process. Made on first use, so it is usable from the static
// initialisation of any translation unit on, and never destroyed, so it outlives every global
// object that may still call the platform while the process ends.
inline SimDevice& device() {
  static SimDevice* const instance = new SimDevice();
  return *instance;
}

// Makes the device new: clock, events, pins, console, network, cloud.
void reset_device(const DeviceProfile& profile = DeviceProfile());

}  // namespace sim
