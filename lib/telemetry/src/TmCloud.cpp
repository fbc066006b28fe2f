// The cloud-event transport of the Telemetry client.
#include "TmCloud.h"

#include "device/cloud.h"

namespace {
// Turns a payload into a cloud event named after the device label and blocks until the publish has
// finished; the two read calls answer with fixed values and touch no network.
constexpr int kEventTtlSeconds = 60;
}  // namespace

TmCloud::TmCloud(const char* host, int, const char* user_agent, const char* token)
    : _host(host), _user_agent(user_agent), _token(token), _debug(false) {}

void TmCloud::setDebug(bool debug) {
  _debug = debug;
}

float TmCloud::get(const char*, const char*) {
  return ERROR_VALUE;
}

tcpMap TmCloud::getMultipleValues(const char*, const char*) {
  return tcpMap();
}

bool TmCloud::sendData(const char* device_label, const char*, const char* payload, TmFlags* flags) {
  const PublishFlags publish_flags = flags != nullptr ? flags->cloud_flag : PUBLIC;
  PublishResult result =
      Cloud.publish(device_label != nullptr ? device_label : "", payload != nullptr ? payload : "",
                    kEventTtlSeconds, publish_flags);
  while (!result.isDone()) system_process();
  // The short circuit asks for the outcome only once the publish has ended without an error;
  // success needs both.
  return result.isSucceeded() && result.result();
}
