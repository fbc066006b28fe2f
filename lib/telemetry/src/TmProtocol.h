// Telemetry client: the transport interface that the TCP, HTTP, UDP and cloud transports share.
#pragma once

#include "TmTypes.h"

// Contract of every transport:
//  1. Constructors take (host, port, user_agent, token) and borrow the texts: a transport never
//     copies or frees them.
//  2. sendData reads `payload` (a NUL-terminated text owned by the caller) only during the
//     call, never keeps it, and returns true only when the payload was delivered by the
//     transport's own criterion. `flags` stays owned by the caller.
//  3. get returns the last value of one variable, or ERROR_VALUE when it is missing or cannot
//     be had; a result of 0.0 is a value.
//  4. getMultipleValues returns the values of a comma-separated list, keyed by position.
//  5. Every operation blocks until done and leaves no connection open.
//  6. A transport is made with new and deleted through a TmProtocol pointer.
class TmProtocol {
 public:
  // Owners delete transports through this interface.
  virtual ~TmProtocol() = default;

  virtual bool sendData(const char* device_label, const char* device_name, const char* payload,
                        TmFlags* flags) = 0;
  virtual float get(const char* device_label, const char* variable_label) = 0;
  virtual void setDebug(bool debug) = 0;
  virtual tcpMap getMultipleValues(const char* deviceLabel, const char* variableLabels) = 0;
};
