// The cloud of the bare chip: never connected, so every publish fails at once; the processing
// step has no work. The device identifier is a fixed text. A halt restarts the chip after the
// deployment's halt restart, if one is set.
#include "device/cloud.h"
#include "deployment_config.h"
#include "device/time.h"
#include "target/cortex_m.h"

CloudConnection Cloud;
SystemServices System;

bool PublishResult::isDone() const {
  return true;
}
bool PublishResult::isSucceeded() const {
  return false;
}
bool PublishResult::result() const {
  return false;
}

void CloudConnection::process() {}

bool CloudConnection::connected() {
  return false;
}

PublishResult CloudConnection::publish(const char* /*name*/, const char* /*data*/, int /*ttl*/,
                                       PublishFlags /*flags*/) {
  return PublishResult(-1);
}

void system_process() {}

const char* SystemServices::deviceID() {
  return "0123456789abcdef01234567";
}

namespace {

// Whether a halt restart of `after_ms` (0: never) is due, `since` the halt.
bool restart_due(uint32_t since, uint32_t after_ms) {
  return after_ms != 0 && millis() - since >= after_ms;
}

}  // namespace

void SystemServices::halt() {
  const uint32_t halted = millis();
  for (;;) {
    delay(1000);
    if (restart_due(halted, SAMPLER_HALT_RESTART_S * 1000u)) target::system_reset();
  }
}
