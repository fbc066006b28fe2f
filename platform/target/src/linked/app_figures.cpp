// The sampler's figures for the host, read from its globals at the end of each pass.
#include "linked_app.h"
#include "sampler_globals.h"

void linked_app_figures(chiplink::ChipFigures& f) {
  f.state = static_cast<int32_t>(state);
  f.samples = sample_number - 1;
  f.ml_to_collect = ml_to_collect;
  f.depth = depth;
  f.batt_volt = battVolt;
  f.threshold = threshold;
  f.sample_interval_min = sample_interval_min;
  f.sample_bottle_ml = sample_bottle_mL;
}

bool linked_app_idle() {
  return state == IDLE_STATE;
}

bool linked_app_pumping() {
  return state == PRIME_STATE || state == SAMPLE_STATE || state == PURGE_STATE;
}
