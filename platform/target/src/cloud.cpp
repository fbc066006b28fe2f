// The cloud of the bare chip: never connected, so every publish fails at once; the processing
// step has no work. The device identifier is a fixed text.
#include "device/cloud.h"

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
