// The physical world around the simulated sampler: the water body, the intake line with its
// presence sensor, the pump on its step/direction driver, the sample bottle, the level sensor
// and the battery. It answers the device's inputs and takes its outputs through WorldPort, and
// checks its physical invariants at every step and every reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/world/findings.h"
#include "sim/world/hydraulics.h"
#include "sim/world/noise.h"
#include "sim/world/pollutograph.h"
#include "sim/world/profile.h"
#include "sim/world/rating.h"
#include "sim/world/sensors.h"
#include "sim/world_port.h"

namespace sim::world {

// Board pins the world is wired to.
struct WorldPins {
  uint16_t water = 4;      // presence sensor: LOW while water stands at it (pull-up input)
  uint16_t step = 5;       // pump driver step input: one step per rising edge
  uint16_t direction = 3;  // pump driver direction: HIGH forward (into the bottle)
  uint16_t enable = 2;     // pump driver enable: LOW enabled
  uint16_t battery = 17;   // analog battery voltage input
  uint16_t level = 19;     // analog level sensor
};

struct WorldConfig {
  TimeUs origin_us = 0;                        // device clock at scenario time 0
  Profile depth_cm = Profile::constant(30.0);  // water depth over scenario time
  std::optional<Rating> rating;                // flow from depth at the site; none: no flow figures
  // What the water carries (it needs the rating's flow); none: no concentrations.
  std::optional<QualityConfig> quality;
  double intake_height_cm = 0.0;     // intake submerged while depth is above it
  double line_volume_ml = 30.0;      // water needed to reach the sensor
  double line_initial_ml = 0.0;      // water in the line at power-on
  double ml_per_step = 0.008259777;  // pump displacement per motor step at power-on
  // Change of the displacement per step, in percent per day, compounded: tubing that wears or
  // swells makes the pump move more or less than the firmware's fixed calibration assumes.
  double pump_drift_percent_per_day = 0.0;
  double bottle_capacity_ml = 3600.0;
  double bottle_initial_ml = 0.0;
  double level_noise_counts = 0.0;                  // deviation of the level sensor's noise
  Profile battery_volts = Profile::constant(12.6);  // battery voltage over scenario time
  uint64_t seed = 1;                                // seed of the sensor noise
  WorldPins pins;
};

// Throws std::invalid_argument with a message naming the bad setting.
void validate(const WorldConfig& cfg);

struct PumpStats {
  uint64_t forward_steps = 0;   // enabled steps towards the bottle
  uint64_t backward_steps = 0;  // enabled steps back towards the source
  uint64_t disabled_steps = 0;  // step pulses while the driver was disabled (moved nothing)
  uint64_t enable_changes = 0;
  uint64_t direction_changes = 0;
  double drawn_in_ml = 0.0;  // water that entered the line from the source
  double returned_ml = 0.0;  // water pushed back to the source
};

// A stretch of pumping: step pulses in one direction with no pause over kRunGapUs.
struct PumpRun {
  TimeUs start;  // device clock time of the first step
  TimeUs end;    // device clock time of the last step
  bool forward;
  uint64_t steps;           // enabled steps
  uint64_t disabled_steps;  // pulses while disabled
  double ml = 0.0;          // displaced by the enabled steps, each at its own volume per step
  // Of that, the water: forward, taken in through the intake (a dry intake moves air); backward,
  // given back to the source (steps past an empty line move air).
  double water_ml = 0.0;
  double bottle_ml = 0.0;   // forward: what passed the full line into the bottle and stayed
  double spilled_ml = 0.0;  // forward: what reached a full bottle and spilled
};

// The pump's drive over time, for what it draws: the time it spent stepping (enabled steps no
// more than kRunGapUs apart) and the time its driver was enabled (holding current), each from
// power-on up to a time.
struct DriveTime {
  TimeUs stepping_us = 0;
  TimeUs enabled_us = 0;
};

class World : public WorldPort {
 public:
  static constexpr TimeUs kRunGapUs = 100000;

  // Validates `cfg` (see validate()).
  explicit World(WorldConfig cfg);

  int digital_input(uint16_t pin, TimeUs now) override;
  int analog_input(uint16_t pin, TimeUs now) override;
  void output_changed(uint16_t pin, uint8_t level, TimeUs now) override;

  const WorldConfig& config() const { return cfg_; }
  double depth_cm(TimeUs now) const;
  // Nonzero while the water is in a storm by construction: a `storm` segment of the depth (drawn
  // storms are such segments) or a storm laid over it from the console. The same key all through
  // one storm, another for the next.
  uint64_t storm_key(TimeUs now) const;
  bool intake_submerged(TimeUs now) const;
  double battery_volts(TimeUs now) const;
  // A modelled battery's terminal voltage takes the place of the scenario's profile from now
  // on (the run sets it once per slice).
  void set_battery_volts(double volts) {
    modelled_volts_ = volts;
    battery_modelled_ = true;
  }
  // Up to `t`, no earlier than the last pin change or step.
  DriveTime drive_until(TimeUs t) const;
  // The pump's displacement per motor step at device time `now`, drift included.
  double ml_per_step(TimeUs now) const;
  const IntakeLine& line() const { return line_; }
  const Bottle& bottle() const { return bottle_; }
  // A technician swaps the bottle for an empty one; returns what the taken one held.
  double swap_bottle() { return bottle_.swap(); }
  // From the operator console: a storm pulse over [start, start + length) in scenario time,
  // laid over the depth: it rises over a quarter of its length to `crest_cm` above it, then
  // recedes to nothing, as a storm segment does.
  void add_storm(TimeUs start, TimeUs length, double crest_cm);
  // The intake draws no water while dry (lifted out of the water or blocked), whatever the depth.
  void set_intake_dry(bool dry) { intake_dry_ = dry; }
  bool intake_dry() const { return intake_dry_; }
  bool sensor_wet() const { return line_.water_at_sensor(); }
  bool driver_enabled() const { return levels_[cfg_.pins.enable] == 0; }
  bool direction_forward() const { return levels_[cfg_.pins.direction] != 0; }

  const PumpStats& pump() const { return stats_; }
  const std::vector<PumpRun>& pump_runs() const { return runs_; }
  const std::vector<Finding>& findings() const { return findings_; }
  bool invariant_broken() const { return invariant_broken_; }

 private:
  void step(TimeUs now);
  void note_run(TimeUs now, bool forward, bool enabled, double ml);
  void check_invariants(TimeUs now);
  void broken(TimeUs now, const char* invariant, const std::string& what);
  void add_finding(TimeUs now, FindingKind kind, std::string message);
  TimeUs scenario_time(TimeUs now) const { return now > cfg_.origin_us ? now - cfg_.origin_us : 0; }

  WorldConfig cfg_;
  IntakeLine line_;
  Bottle bottle_;
  GaussianNoise noise_;
  double drift_per_us_ = 0.0;  // natural log of the daily displacement factor, per microsecond
  BatteryAdc battery_adc_;
  std::array<uint8_t, 256> levels_{};  // output levels as the world last saw them
  PumpStats stats_;
  std::vector<PumpRun> runs_;
  std::vector<Finding> findings_;
  bool spill_reported_ = false;     // in the current pump run
  bool disabled_reported_ = false;  // in the current pump run
  bool invariant_broken_ = false;
  std::set<std::string> broken_seen_;
  TimeUs last_now_ = 0;
  std::vector<Segment> storms_;  // laid over the depth; those over are dropped as one is added
  bool intake_dry_ = false;
  bool battery_modelled_ = false;
  double modelled_volts_ = 0.0;
  // The drive's meter: stepping time so far and the last enabled step; the driver's enabled
  // time before the stretch in progress, which began at enabled_since_.
  TimeUs stepping_us_ = 0;
  TimeUs last_step_ = 0;
  bool stepped_ = false;
  TimeUs enabled_us_ = 0;
  TimeUs enabled_since_ = 0;
  bool enable_held_ = false;
};

}  // namespace sim::world
