// Figures the linked chip keeps of itself for the host: its heap as the allocator wrappers see
// it, and the instructions of each pump-phase iteration.
#pragma once

#include "link/link_protocol.h"

namespace chip_measures {

// Copies the heap figures into `f`.
void heap(chiplink::ChipFigures& f);
// Copies the pump-iteration figures into `f`.
void pump(chiplink::ChipFigures& f);
// One service call of the firmware's loop (Cloud.process): each pump-phase iteration makes one.
void service_call();
// The firmware waits (a delay, the end of a pass): the next service call starts afresh.
void waiting();
// How many times the firmware has waited since reset.
uint32_t waits();

}  // namespace chip_measures
