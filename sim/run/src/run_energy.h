// The run's energy and air: once per slice the loads of what the device did are drawn from the
// battery (sim/energy), whose terminal voltage the firmware's battery input then reads; a
// battery below its cut-off browns the device out and one back above its restart level starts
// it again. At the end, energy by consumer and data by service for the summaries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/energy/energy_model.h"
#include "sim/record/run_record.h"
#include "sim/record/run_trace.h"

namespace sim::run {

// The run keeps its record in the record's terms.
using namespace sim::record;

class RunTimeline;

class RunEnergy {
 public:
  // After the device was reset and the world made: sets the air meter's counting.
  RunEnergy(const Scenario& sc, world::World& world, TimeUs origin);

  // The device has power: the firmware runs.
  bool powered() const { return powered_; }
  // The slice [from, to) is over: draws it, and browns out or restarts through `timeline`.
  void after_slice(TimeUs from, TimeUs to, RunTimeline& timeline);

  // As the run goes: mAh by consumer and bytes by service since power-on, for the plots; the
  // state of charge in percent (a modelled battery only) and the bytes over the air so far.
  record::EnergyTally tally() const;
  std::optional<double> charge_percent() const;
  uint64_t air_bytes() const;

  // The brown-outs' and the restarts after them listed in the summary, since power-on; the
  // counts go on past them.
  static constexpr size_t kBrownOutsListed = 1000;

  // For summary.json ("energy", "data") and summary.txt, over `ran_us` since power-on.
  Json energy_json(TimeUs ran_us) const;
  std::string energy_text(TimeUs ran_us) const;
  Json data_json(TimeUs ran_us) const;
  std::string data_text(TimeUs ran_us) const;

 private:
  struct Service {
    std::string name;
    AirCounts air;
  };
  // The air by service: Dash (its own address and its redirect hosts), Telemetry, name
  // lookups, and any other address by itself.
  std::vector<Service> services() const;

  const Scenario& sc_;
  world::World& world_;
  TimeUs origin_;
  energy::EnergyModel model_;
  bool powered_ = true;
  uint64_t brown_outs_ = 0;
  uint64_t restarts_ = 0;
  std::vector<TimeUs> brown_out_at_, restart_at_;
};

}  // namespace sim::run
