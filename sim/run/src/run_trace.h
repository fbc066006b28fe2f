// The trace the run hands its sink once per slice, and where the firmware's figures are read.
#pragma once

#include "sim/record/run_record.h"
#include "sim/record/run_trace.h"
#include "sim/world/world.h"

namespace sim::run {

// The run keeps its record in the record's terms.
using namespace sim::record;

// The host build's own globals.
record::FirmwareNow host_firmware_now();

// The world and the firmware at device clock time `now`, `origin` being power-on.
record::TraceSample sample_trace(const world::World& world, TimeUs origin, TimeUs now,
                                 const record::FirmwareNow& fw);

}  // namespace sim::run
