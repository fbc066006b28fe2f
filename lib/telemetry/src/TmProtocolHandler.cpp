// The dot buffer of the Telemetry client.
#include "TmProtocolHandler.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "TmBuilder.h"
#include "TmDebug.h"
#include "TmPayload.h"
#include "device/cloud.h"
#include "device/serial.h"

// Collects dots in a fixed block and turns them into one payload per send for the single transport
// made at construction. add fills _dots from the front and _current_value counts the used slots.
// send picks the encoding from _iot_protocol, has a build method encode the dots, and passes the
// result to the transport. The count is zeroed whether or not delivery worked, so a caller that
// wants to retry must add its dots again.
TmProtocolHandler::TmProtocolHandler(const char* token, TmServer server, IotProtocol iot_protocol)
    : _default_device_label(nullptr),
      _tmProtocol(nullptr),
      _token(nullptr),
      _dots(nullptr),
      _current_value(0),
      _dirty(false),
      _debug(false),
      _iot_protocol(iot_protocol) {
  builder(token, server, iot_protocol);
}

void TmProtocolHandler::builder(const char* token, TmServer server, IotProtocol iot_protocol) {
  // The platform always gives the identifier, and allocation failure cannot be caused on the
  // host: the guards below are not counted.
  const char* device_id = System.deviceID();
  if (device_id == nullptr) device_id = "";  // LCOV_EXCL_BR_LINE
  const size_t len = strlen(device_id);
  _default_device_label = new (std::nothrow) char[len + 1];
  if (_default_device_label != nullptr) {  // LCOV_EXCL_BR_LINE
    memcpy(_default_device_label, device_id, len + 1);
  }
  _iot_protocol = iot_protocol;
  TmBuilder factory(server, token, iot_protocol);
  // Raw storage is enough because Value is a plain record and the encoders read only the slots
  // that add has filled. It must be released with free, not delete.
  _dots = static_cast<Value*>(malloc(MAX_VALUES * sizeof(Value)));
  _tmProtocol = factory.builder();
  _token = token;
  _current_value = 0;
}

// Each release matches its allocation: array new, malloc, and new inside the factory. The
// transport goes through the virtual destructor of TmProtocol.
TmProtocolHandler::~TmProtocolHandler() {
  delete[] _default_device_label;  // LCOV_EXCL_BR_LINE: never null (see builder)
  free(_dots);
  delete _tmProtocol;
}

void TmProtocolHandler::setDebug(bool debug) {
  _debug = debug;
  if (_tmProtocol != nullptr) _tmProtocol->setDebug(debug);
}

void TmProtocolHandler::add(const char* variable_label, float value, const char* context,
                            uint32_t dot_timestamp_seconds, uint32_t dot_timestamp_millis) {
  _dirty = true;
  // _dots is null only after an allocation failure, which cannot be caused on the host.
  if (_dots == nullptr || _current_value >= static_cast<int8_t>(MAX_VALUES)) {  // LCOV_EXCL_BR_LINE
    if (_debug) Serial.println("You are sending more than the maximum of consecutive variables");
    return;
  }
  // The count doubles as the index of the next free slot. Only the pointers of the label and
  // context are stored, so both texts must stay valid until send has encoded them.
  Value& dot = _dots[_current_value];
  dot.variable_label = variable_label;
  dot.dot_context = context;
  dot.dot_value = value;
  dot.dot_timestamp_seconds = dot_timestamp_seconds;
  dot.dot_timestamp_millis = dot_timestamp_millis;
  _current_value++;
}

void TmProtocolHandler::_floatToChar(char* str_value, float value) {
  tmValueText(str_value, value);
}

void TmProtocolHandler::tracePayload(const char* payload) {
  if (!_debug) return;
  Serial.println("----------");
  Serial.println("payload:");
  // The text payload contains the token, so the trace goes through the redacting printer instead
  // of a plain print.
  tmPrintRedacted(payload, _token);
  Serial.println();
  Serial.println("----------");
  Serial.println("");
}

bool TmProtocolHandler::buildHttpPayload(char* payload) {
  const bool fits = tmBuildJsonBody(payload, MAX_BUFFER_SIZE, _dots, _current_value);
  _current_value = 0;
  if (fits) tracePayload(payload);
  return fits;
}

bool TmProtocolHandler::buildTcpPayload(char* payload, const char* device_label,
                                        const char* device_name) {
  const bool fits = tmBuildTextPayload(payload, MAX_BUFFER_SIZE, _token, device_label, device_name,
                                       _dots, _current_value);
  _current_value = 0;
  if (fits) tracePayload(payload);
  return fits;
}

bool TmProtocolHandler::send(const char* device_label, const char* device_name, TmFlags* flags) {
  bool result = false;
  char* payload = static_cast<char*>(malloc(MAX_BUFFER_SIZE));
  if (payload != nullptr) {  // LCOV_EXCL_BR_LINE: allocation failure cannot be caused on the host
    // The text payload carries the token and device label itself. The JSON body holds only the
    // dots, so its transport depends on the labels passed to sendData.
    const bool text = _iot_protocol == TM_TCP || _iot_protocol == TM_UDP;
    const bool built =
        text ? buildTcpPayload(payload, device_label, device_name) : buildHttpPayload(payload);
    if (!built) {
      if (_debug) Serial.println("Payload too long, nothing sent");
    } else if (_tmProtocol != nullptr) {
      if (_debug) Serial.println("Sending data...");
      result = _tmProtocol->sendData(device_label, device_name, payload, flags);
    }
    free(payload);
  }
  // Reached on every path, even when the payload block could not be allocated, so flags must come
  // from new and the caller must not use it afterwards.
  delete flags;
  if (result) _dirty = false;
  // Needed when the allocation failed: no build method ran then to reset the count.
  _current_value = 0;
  return result;
}

bool TmProtocolHandler::send() {
  TmFlags* flags = new (std::nothrow) TmFlags();  // LCOV_EXCL_BR_LINE: as above
  return send(_default_device_label, _default_device_label, flags);
}
