// The firmware alone on the simulated device, idle: no world behind the pins but a quiet one,
// and no network (or only a Dash server, OnlineIdle). What a pass of loop() costs the host here
// is the bare firmware's cost, the yardstick for what the simulator adds around it.
#pragma once

#include <chrono>
#include <cstdint>

#include "DashSimpleDevice.h"
#include "deployment_config.h"
#include "device/platform.h"
#include "sampler_app.h"
#include "sampler_globals.h"
#include "sim/device.h"
#include "sim/peers/dash_peer.h"
#include "sim/world_port.h"

namespace bench {

// Inputs of a quiet world: dry intake line, steady level and battery.
class QuietWorld : public sim::WorldPort {
 public:
  int digital_input(uint16_t, sim::TimeUs) override { return 1; }
  int analog_input(uint16_t pin, sim::TimeUs) override { return pin == VOLT_PIN ? 2000 : 1000; }
  void output_changed(uint16_t, uint8_t, sim::TimeUs) override {}
};

inline QuietWorld& quiet_world() {
  static QuietWorld world;
  return world;
}

// A device made new with the firmware's globals as power-on leaves them and its pump pins set
// up, as after setup() but without the network.
inline void fresh_firmware() {
  sim::reset_device(sim::DeviceProfile());
  sim::device().pins().set_world(&quiet_world());
  sim::device().pins().set_trace_enabled(false);
  sampler_static_init();
  pinMode(STEP_PIN1, OUTPUT);
  pinMode(DIR_PIN1, OUTPUT);
  pinMode(STEPEN_PIN1, OUTPUT);
  pinMode(WATER_PIN, INPUT_PULLUP);
  stepper1.setMaxSpeed(1200);
}

// One idle pass of loop() with the platform's own work between passes charged as the device
// OS does; the telemetry cycle of every other minute is amortised over the passes.
inline void idle_pass() {
  loop();
  sim::SimDevice& d = sim::device();
  d.spend(d.cost().loop_overhead_us);
}

inline void enter_idle() {
  fresh_firmware();
  state = IDLE_STATE;
  oldState = IDLE_STATE;
}

// The firmware idle as in the field: logged in to a Dash server (the in-process one, which
// answers its pings and has nothing else to say), no Telemetry server. Its passes do the
// firmware's whole idle work over a live link, so they are the yardstick for what the rest of
// the simulator (world, scenario, Telemetry peer, records) adds to a pass.
class OnlineIdle {
 public:
  OnlineIdle() : peer_(options()) {
    enter_idle();
    peer_.attach(SAMPLER_DASH_HOST, IPAddress(10, 0, 0, 2), 80);
    Dash.begin(auth, SAMPLER_DASH_HOST, 80);  // blocks until logged in
  }
  ~OnlineIdle() { sim::reset_device(); }  // the link's session ends while the peer exists
  OnlineIdle(const OnlineIdle&) = delete;
  OnlineIdle& operator=(const OnlineIdle&) = delete;

  static bool online() { return Dash.state == DashState::CONNECTED; }

 private:
  static sim::DashPeerOptions options() {
    sim::DashPeerOptions o;
    o.token = auth;
    o.history = 64;  // millions of passes make thousands of pings
    return o;
  }
  sim::DashPeer peer_;
};

// Wall-clock nanoseconds per pass over `passes` passes from the state the caller set up.
inline double pass_ns(uint64_t passes) {
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < passes; ++i) idle_pass();
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / static_cast<double>(passes);
}

// Wall-clock nanoseconds per idle pass with no network, over `passes` passes.
inline double idle_pass_ns(uint64_t passes) {
  enter_idle();
  return pass_ns(passes);
}

}  // namespace bench
