// Telemetry client: the facade that the application uses (add dots, send them).
#pragma once

#include <cstdint>

#include "TmConstants.h"
#include "TmProtocolHandler.h"
#include "TmTypes.h"

// Sends dots to the Telemetry server TM_DEFAULT_SERVER over the chosen transport. The token
// text must outlive the client (the application passes a string constant).
class Telemetry {
 public:
  Telemetry(const char* token, IotProtocol iotProtocol);
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // One dot with no context and no timestamp.
  void add(const char* variable_label, float value);
  void add(const char* variable_label, float value, const char* context,
           uint32_t dot_timestamp_seconds, uint32_t dot_timestamp_millis);
  // Sends every buffered dot for this device; the buffer is empty afterwards either way.
  bool send();
  // Switches console tracing (off after construction).
  void setDebug(bool debug);

 private:
  void _builder(const char* token, TmServer server, IotProtocol iotProtocol);

  TmProtocolHandler* _cloudProtocol;
  ContextTm* _context;  // MAX_VALUES pairs; nothing fills or reads it yet
  IotProtocol _iotProtocol;
  [[maybe_unused]] int8_t _current_context;  // the number of pairs in _context
  bool _debug;
};
