// The facade of the Telemetry client.
#include "Telemetry.h"

#include <cstdlib>
#include <new>

Telemetry::Telemetry(const char* token, IotProtocol iotProtocol)
    : _cloudProtocol(nullptr),
      _context(nullptr),
      _iotProtocol(iotProtocol),
      _current_context(0),
      _debug(false) {
  _builder(token, TM_DEFAULT_SERVER, iotProtocol);
}

void Telemetry::_builder(const char* token, TmServer server, IotProtocol iotProtocol) {
  _iotProtocol = iotProtocol;
  _context = static_cast<ContextTm*>(malloc(MAX_VALUES * sizeof(ContextTm)));
  // Allocation failure cannot be caused on the host: its guards here and below are not counted.
  // LCOV_EXCL_BR_START
  _cloudProtocol = new (std::nothrow) TmProtocolHandler(token, server, iotProtocol);
  // LCOV_EXCL_BR_STOP
}

Telemetry::~Telemetry() {
  free(_context);
  delete _cloudProtocol;  // LCOV_EXCL_BR_LINE
}

void Telemetry::add(const char* variable_label, float value) {
  add(variable_label, value, nullptr, 0, 0);
}

void Telemetry::add(const char* variable_label, float value, const char* context,
                    uint32_t dot_timestamp_seconds, uint32_t dot_timestamp_millis) {
  if (_cloudProtocol == nullptr) return;  // LCOV_EXCL_BR_LINE
  _cloudProtocol->add(variable_label, value, context, dot_timestamp_seconds, dot_timestamp_millis);
}

bool Telemetry::send() {
  return _cloudProtocol != nullptr && _cloudProtocol->send();  // LCOV_EXCL_BR_LINE
}

void Telemetry::setDebug(bool debug) {
  _debug = debug;
  if (_cloudProtocol != nullptr) _cloudProtocol->setDebug(debug);  // LCOV_EXCL_BR_LINE
}
