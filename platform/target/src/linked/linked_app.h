// What the linked image's thread asks of the application it runs: its figures for the host, and
// whether it is idle or pumping (for the chip's own measures). The firmware image defines these
// from the sampler's globals (app_figures.cpp); an image without them reports zeros.
#pragma once

#include "link/link_protocol.h"

// Fills the application's part of `f` (state, samples, settings, readings).
void linked_app_figures(chiplink::ChipFigures& f);
// The application waits for its next cycle.
bool linked_app_idle();
// A pump phase runs (prime, sample or purge).
bool linked_app_pumping();
