// What a run of the chip image adds to the reports: the chip's own figures (stack high-water,
// instructions of an idle pass and of a pump iteration, heap peak) and its faults as findings.
#pragma once

#include "sim/chip/chip_firmware.h"
#include "sim/record/run_record.h"

namespace sim::run {

// The run keeps its record in the record's terms.
using namespace sim::record;

// The chip stopped the run (`what` says how): a finding with its registers, if it gave any.
void report_chip_stop(RunRecord& r, const chip::ChipFirmware& chip, const std::string& what);
// The chip's figures into the record's summary parts.
void report_chip(RunRecord& r, const chip::ChipSettings& settings, const chip::ChipReport& chip);

}  // namespace sim::run
