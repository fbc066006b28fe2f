// Telemetry client: the cloud-event transport (the JSON body published as a device cloud
// event named after the device label).
#pragma once

#include "TmConstants.h"
#include "TmProtocol.h"

// Send-only. sendData waits, running the platform's processing step, until the publish
// completes; it fails at once while the cloud is not connected.
class TmCloud : public TmProtocol {
 public:
  TmCloud(const char* host, int port, const char* user_agent, const char* token);

  // Publishes with a 60 s time to live and the flags' publish flag (PUBLIC without flags).
  bool sendData(const char* device_label, const char* device_name, const char* payload,
                TmFlags* flags) override;
  // No I/O: always ERROR_VALUE.
  float get(const char* device_label, const char* variable_label) override;
  void setDebug(bool debug) override;
  // No I/O: always an empty map.
  tcpMap getMultipleValues(const char* device_label, const char* variable_labels) override;

  // What the transport was bound to (borrowed texts).
  const char* host() const { return _host; }
  const char* userAgent() const { return _user_agent; }
  const char* token() const { return _token; }

 private:
  const char* _host;        // stored only
  const char* _user_agent;  // stored only
  const char* _token;       // stored only
  bool _debug;              // nothing reads it
};
