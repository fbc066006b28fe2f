// Telemetry client: the dot buffer, which encodes its dots and hands them to its one transport.
#pragma once

#include <cstdint>

#include "TmConstants.h"
#include "TmProtocol.h"
#include "TmTypes.h"

// Owns the device-label copy (array new), the dot block (malloc of MAX_VALUES dots) and the
// transport (made by the factory with new). Each send takes one MAX_BUFFER_SIZE payload block
// and the caller's TmFlags, and releases both before it returns. The token, server, labels and
// contexts are borrowed.
class TmProtocolHandler {
 public:
  TmProtocolHandler(const char* token, TmServer server, IotProtocol iot_protocol);
  ~TmProtocolHandler();
  TmProtocolHandler(const TmProtocolHandler&) = delete;
  TmProtocolHandler& operator=(const TmProtocolHandler&) = delete;

  // Appends one dot; with MAX_VALUES dots buffered, further dots are dropped until the next
  // send. `context` may be null; `dot_timestamp_seconds` 0 means no timestamp.
  void add(const char* variable_label, float value, const char* context,
           uint32_t dot_timestamp_seconds, uint32_t dot_timestamp_millis);

  // Encodes every buffered dot (text payload for TM_TCP and TM_UDP, JSON body otherwise),
  // hands the payload to the transport, deletes `flags` and leaves the buffer empty, whatever
  // the outcome. False when the transport failed, when there is no transport, or when the
  // payload with its NUL would not fit in MAX_BUFFER_SIZE bytes (then nothing is sent).
  bool send(const char* device_label, const char* device_name, TmFlags* flags);
  // send(device id, device id, new TmFlags holding PUBLIC).
  bool send();

  // Switches console tracing of the buffer and its transport.
  void setDebug(bool debug);

 private:
  void builder(const char* token, TmServer server, IotProtocol iot_protocol);
  bool buildHttpPayload(char* payload);
  bool buildTcpPayload(char* payload, const char* device_label, const char* device_name);
  void _floatToChar(char* str_value, float value);
  void tracePayload(const char* payload);

  char* _default_device_label;
  TmProtocol* _tmProtocol;
  const char* _token;
  Value* _dots;
  int8_t _current_value;
  bool _dirty;  // set by add, cleared by a delivered send; nothing reads it
  bool _debug;
  IotProtocol _iot_protocol;
};
