// The plain-TCP transport of the Telemetry client.
#include "TmTcp.h"

#include <cstdlib>
#include <cstring>

#include "TmAnswer.h"
#include "TmDebug.h"
#include "device/serial.h"
#include "device/time.h"

// Runs each operation as one blocking exchange on a shared socket: connect, print the request,
// wait for the first answer byte, read what has arrived, parse it and stop the socket. sendData
// prints a ready payload, while both read operations build their request with
// buildAndSendGetPacket. The answer is held in a heap block of MAX_BUFFER_SIZE bytes that lives
// only for the parsing. As every TmTCP uses the same socket, two operations must not overlap.
TCPClient _client_tcp_tm;

namespace {
// Connection tries after the first one; each is followed by a pause.
constexpr uint8_t kReconnectTries = 5;
constexpr uint32_t kReconnectPauseMs = 1000;
// One byte less than the answer block, which leaves room for the closing NUL: 699 answer bytes
// fill indexes 0 to 698 and the NUL goes to 699.
constexpr int kAnswerBytes = MAX_BUFFER_SIZE - 1;
}  // namespace

TmTCP::TmTCP(const char* host, int port, const char* user_agent, const char* token)
    : _host(host),
      _user_agent(user_agent),
      _token(token),
      _port(port),
      _debug(false),
      _timeout(5000) {}

void TmTCP::setDebug(bool debug) {
  _debug = debug;
}

void TmTCP::reconnect(const char* host, int port) {
  Serial.println("Attempting to reconnect");
  uint8_t attempts = 0;
  // With an open socket the loop is skipped and costs no pause. If every try fails, the pauses
  // alone block the caller for 5 x 1000 ms.
  while (!_client_tcp_tm.status() && attempts < kReconnectTries) {
    if (_debug) {
      Serial.print("Trying to connect to ");
      Serial.print(host);
      Serial.print(" , attempt number: ");
      Serial.println(static_cast<unsigned int>(attempts));
    }
    _client_tcp_tm.stop();
    _client_tcp_tm.connect(host, static_cast<uint16_t>(port));
    delay(kReconnectPauseMs);
    attempts++;
  }
}

// The retry loop goes by status(), but the verdict comes from connected() once the loop has ended.
// Callers must stop the socket on false as well.
bool TmTCP::connectPhase() {
  _client_tcp_tm.connect(_host, static_cast<uint16_t>(TELEMETRY_TCP_PORT));
  reconnect(_host, TELEMETRY_TCP_PORT);
  return _client_tcp_tm.connected();
}

bool TmTCP::waitServerAnswer() {
  int polls = 0;
  while (_client_tcp_tm.available() == 0) {
    delay(1);
    // The count is raised after each pause, so with a _timeout of 5000 the wait gives up after the
    // 5000th empty poll.
    if (++polls >= _timeout) {
      if (_debug) Serial.println("timeout, could not read any response from the host");
      return false;
    }
  }
  return true;
}

// Reads until the socket has nothing more at hand, without waiting for later bytes. The response
// block must hold MAX_BUFFER_SIZE bytes; with no input it becomes an empty text.
void TmTCP::readAnswer(char* response) {
  if (_debug) {
    Serial.println("----------");
    Serial.println("Server's response:");
  }
  int n = 0;
  while (n < kAnswerBytes && _client_tcp_tm.available() != 0) {
    const char c = static_cast<char>(_client_tcp_tm.read() & 0xFF);
    if (_debug) Serial.write(static_cast<uint8_t>(c));
    response[n++] = c;
  }
  response[n] = '\0';
  if (_debug) Serial.println("\n----------");
}

float TmTCP::parseTCPAnswer(const char* request_type, char* response) {
  readAnswer(response);
  // A POST answer carries no value, so success is mapped to 1.0 to share the float result with
  // reads. Any other request type is parsed as a last value.
  if (strcmp(request_type, "POST") == 0) return tmAnswerIsOk(response) ? 1.0f : ERROR_VALUE;
  return tmParseLastValue(response);
}

bool TmTCP::sendData(const char*, const char*, const char* payload, TmFlags*) {
  if (!connectPhase()) {
    if (_debug) Serial.println("Could not connect to the host");
    _client_tcp_tm.stop();
    return false;
  }
  _client_tcp_tm.print(payload != nullptr ? payload : "");
  if (!waitServerAnswer()) {
    _client_tcp_tm.stop();
    return false;
  }
  char* response = static_cast<char*>(malloc(MAX_BUFFER_SIZE));
  // Allocation failure cannot be caused on the host.
  if (response == nullptr) {  // LCOV_EXCL_START
    _client_tcp_tm.stop();
    return false;
  }  // LCOV_EXCL_STOP
  const float result = parseTCPAnswer("POST", response);
  free(response);
  _client_tcp_tm.stop();
  // The exact float comparison works because parseTCPAnswer hands back the ERROR_VALUE constant
  // unchanged on failure.
  return result != ERROR_VALUE;
}

// Sends the request in pieces, giving UA|LV|TOKEN|LABEL:VARIABLES|end. The debug trace repeats the
// same pieces with the token masked, so a change to the format has to be made in both places.
void TmTCP::buildAndSendGetPacket(const char* device_label, const char* variable_labels) {
  _client_tcp_tm.print(_user_agent);
  _client_tcp_tm.print("|LV|");
  _client_tcp_tm.print(_token);
  _client_tcp_tm.print("|");
  _client_tcp_tm.print(device_label);
  _client_tcp_tm.print(":");
  _client_tcp_tm.print(variable_labels);
  _client_tcp_tm.print("|end");
  if (_debug) {
    char masked[TM_MASKED_TOKEN_SIZE];
    tmMaskToken(_token, masked);
    Serial.println("----");
    Serial.println("Payload for request:");
    Serial.print(_user_agent);
    Serial.print("|LV|");
    Serial.print(masked);
    Serial.print("|");
    Serial.print(device_label);
    Serial.print(":");
    Serial.print(variable_labels);
    Serial.print("|end");
    Serial.println("\n----");
  }
}

float TmTCP::get(const char* device_label, const char* variable_label) {
  if (!connectPhase()) {
    if (_debug) Serial.println("ERROR could not connect to the server");
    _client_tcp_tm.stop();
    return ERROR_VALUE;
  }
  buildAndSendGetPacket(device_label, variable_label);
  if (!waitServerAnswer()) {
    _client_tcp_tm.stop();
    return ERROR_VALUE;
  }
  char* response = static_cast<char*>(malloc(MAX_BUFFER_SIZE));
  // Allocation failure cannot be caused on the host.
  if (response == nullptr) {  // LCOV_EXCL_START
    _client_tcp_tm.stop();
    return ERROR_VALUE;
  }  // LCOV_EXCL_STOP
  const float value = parseTCPAnswer("LV", response);
  _client_tcp_tm.stop();
  free(response);
  return value;
}

// The map holds its own floats, so the answer block can be freed before the values are returned.
tcpMap TmTCP::parseMultipleValues() {
  char* response = static_cast<char*>(malloc(MAX_BUFFER_SIZE));
  if (response == nullptr) return tcpMap();  // LCOV_EXCL_BR_LINE: as above
  readAnswer(response);
  tcpMap values = tmParseMultipleValues(response);
  free(response);
  return values;
}

tcpMap TmTCP::getMultipleValues(const char* device_label, const char* variable_labels) {
  if (connectPhase()) {
    buildAndSendGetPacket(device_label, variable_labels);
    if (!waitServerAnswer()) {
      _client_tcp_tm.stop();
      return tmErrorValuesFor(variable_labels);
    }
  }
  tcpMap values = parseMultipleValues();
  _client_tcp_tm.stop();
  return values;
}
