// Telemetry client: the transport kinds and the small records shared by the dot buffer and the
// transports.
#pragma once

#include <cstdint>
#include <map>

#include "device/cloud.h"

// The transport kind; selects the transport and the payload encoding it carries.
enum IotProtocol : uint8_t {
  TM_HTTP = 0,   // HTTP API, JSON body
  TM_TCP = 1,    // plain-TCP text protocol, text payload
  TM_UDP = 2,    // one UDP datagram, text payload
  TM_CLOUD = 3,  // device cloud event, JSON body
};

// A server host name; borrowed, never copied.
typedef const char* TmServer;

// Handed to a transport with every send. Made with new by the caller of send and deleted by
// the dot buffer once the transport has returned. Only the cloud-event transport reads it.
struct TmFlags {
  TmFlags() : cloud_flag(PUBLIC) {}
  PublishFlags cloud_flag;
};

// Last values of several variables, keyed by their position in the requested list.
typedef std::map<int, float> tcpMap;

// One buffered dot. The texts are borrowed: the caller keeps them valid until the next send.
struct Value {
  const char* variable_label;
  const char* dot_context;  // written verbatim; null for none
  float dot_value;
  uint32_t dot_timestamp_seconds;  // 0: the dot has no timestamp
  uint32_t dot_timestamp_millis;   // meant to be 0 to 999
};

// One context pair of the facade's table; both texts borrowed.
struct ContextTm {
  const char* key_label;
  const char* key_value;
};
