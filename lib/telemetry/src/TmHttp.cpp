// The HTTP transport of the Telemetry client.
#include "TmHttp.h"

#include <cstdlib>
#include <cstring>

#include "TmDebug.h"
#include "TmHttpAnswer.h"
#include "device/serial.h"
#include "device/time.h"

// Posts a payload, or fetches one variable's last value, over HTTP with a new connection for each
// request. A transfer connects with retries, writes the request, waits for the first answer byte,
// judges the answer and stops the socket. The socket below is shared by all TmHTTP objects, so
// transfers must not overlap. Every way out of a transfer stops it, because reconnect leaves an
// already open connection as it is.
TCPClient _client_http_tm;

namespace {

constexpr uint32_t kReconnectPauseMs = 1000;
// One byte less than the buffer, so the last byte stays the NUL that ends the text.
constexpr int kAnswerBytes = MAX_BUFFER_SIZE - 1;
constexpr size_t kStatusLineBytes = 64;  // enough for "HTTP/1.1 200 OK" and a long reason

// The request texts are written the same way to the socket and, masked, to the console.
template <class Out>
void writePost(Out& out, const char* device_label, const char* host, const char* user_agent,
               const char* token, const char* payload) {
  out.print("POST /api/v1.6/devices/");
  out.print(device_label);
  out.print(" HTTP/1.1\r\n");
  out.print("Host: ");
  out.print(host);
  out.print("\r\n");
  out.print("User-Agent: ");
  out.print(user_agent);
  out.print("\r\n");
  out.print("X-Auth-Token: ");
  out.print(token);
  out.print("\r\n");
  out.print("Connection: close\r\n");
  out.print("Content-Type: application/json\r\n");
  out.print("Content-Length: ");
  // The header needs a count of bytes, which strlen gives even when the payload holds multi-byte
  // characters.
  out.print(static_cast<unsigned long>(strlen(payload)));
  out.print("\r\n\r\n");
  out.print(payload);
  out.print("\r\n");
}

template <class Out>
void writeGet(Out& out, const char* device_label, const char* variable_label, const char* host,
              const char* user_agent, const char* token) {
  out.print("GET /api/v1.6/devices/");
  out.print(device_label);
  out.print("/");
  out.print(variable_label);
  out.print("/lv");
  out.print(" HTTP/1.1\r\n");
  out.print("Host: ");
  out.print(host);
  out.print("\r\n");
  out.print("User-Agent: ");
  out.print(user_agent);
  out.print("\r\n");
  out.print("X-Auth-Token: ");
  out.print(token);
  out.print("\r\n");
  // The empty line ends the header; a GET has no body, so the request is complete here.
  out.print("Content-Type: application/json\r\n\r\n");
}

}  // namespace

// Opens no connection. The timeout is counted in polls of 1 ms, so 5000 means about five seconds
// of waiting.
TmHTTP::TmHTTP(const char* host, int port, const char* user_agent, const char* token)
    : _host(host),
      _user_agent(user_agent),
      _token(token),
      _port(port),
      _debug(false),
      _timeout(5000),
      _maxReconnectAttempts(5) {}

void TmHTTP::setDebug(bool debug) {
  _debug = debug;
}

tcpMap TmHTTP::getMultipleValues(const char*, const char*) {
  return tcpMap();
}

// Returns nothing: callers must test connected() afterwards. The pause follows every attempt, a
// successful one too, so a first-try connection still costs one second and five failures cost five
// seconds plus the time spent in connect.
void TmHTTP::reconnect(const char* host, int port) {
  uint8_t attempts = 0;
  while (!_client_http_tm.connected() && attempts < _maxReconnectAttempts) {
    if (_debug) {
      Serial.print("Trying to connect to ");
      Serial.print(host);
      Serial.print(" , attempt number: ");
      Serial.println(static_cast<unsigned int>(attempts));
    }
    _client_http_tm.connect(host, static_cast<uint16_t>(port));
    if (_debug) Serial.println("Attempt finished");
    delay(kReconnectPauseMs);
    attempts++;
  }
}

bool TmHTTP::waitServerAnswer(int* polls) {
  while (_client_http_tm.available() == 0) {
    delay(1);
    // The count goes back to the caller, so a later read can go on with what is left: a first byte
    // after 1200 polls leaves 3800.
    if (++*polls >= _timeout) {
      if (_debug) Serial.println("timeout, could not read any response from the host");
      return false;
    }
  }
  return true;
}

// Reads the status line up to its line feed. It draws on the polls left of the answer wait,
// so the whole answer, status line included, comes within one budget.
bool TmHTTP::readStatusIsSuccess(int* polls) {
  char line[kStatusLineBytes];
  size_t n = 0;
  // Keeps room for the NUL: at most 63 characters are stored, and a longer status line is cut
  // there.
  while (n + 1 < sizeof line) {
    if (_client_http_tm.available() == 0) {
      // When the budget runs out, the part received so far is still ended with a NUL and judged.
      if (*polls >= _timeout) break;
      delay(1);
      ++*polls;
      continue;
    }
    const char c = static_cast<char>(_client_http_tm.read() & 0xFF);
    line[n++] = c;
    if (c == '\n') break;
  }
  line[n] = '\0';
  if (_debug) {
    Serial.println("\nTelemetry server response:\n");
    Serial.print(line);
  }
  return tmHttpStatusIsSuccess(line);
}

bool TmHTTP::sendData(const char* device_label, const char*, const char* payload, TmFlags*) {
  if (payload == nullptr) payload = "";
  reconnect(_host, _port);
  if (!_client_http_tm.connected()) {
    if (_debug) Serial.println("Could not send data to telemetry using HTTP");
    _client_http_tm.stop();
    return false;
  }
  writePost(_client_http_tm, device_label, _host, _user_agent, _token, payload);
  _client_http_tm.flush();
  if (_debug) {
    char masked[TM_MASKED_TOKEN_SIZE];
    tmMaskToken(_token, masked);
    Serial.println("Making request to the telemetry server:\n");
    writePost(Serial, device_label, _host, _user_agent, masked, payload);
    Serial.println("waiting for server answer ...");
  }
  bool delivered = false;
  int polls = 0;
  if (waitServerAnswer(&polls)) {
    delivered = readStatusIsSuccess(&polls);
    // Only tracing needs the rest of the answer; otherwise it is dropped when the socket stops, as
    // the status alone decides the result.
    while (_debug && _client_http_tm.available() != 0) {
      Serial.write(static_cast<uint8_t>(_client_http_tm.read() & 0xFF));
    }
  }
  _client_http_tm.stop();
  return delivered;
}

void TmHTTP::readServerAnswer(char* response) {
  // Clearing the whole block first ends the text with a NUL at whatever length the reading stops.
  memset(response, 0, MAX_BUFFER_SIZE);
  if (_debug) {
    Serial.println("----------");
    Serial.println("Server's response:");
  }
  int n = 0;
  while (n < kAnswerBytes && _client_http_tm.available() != 0) {
    response[n] = static_cast<char>(_client_http_tm.read() & 0xFF);
    if (_debug) Serial.write(static_cast<uint8_t>(response[n]));
    ++n;
  }
  if (_debug) Serial.println("\n----------");
}

float TmHTTP::parseHttpAnswer(const char* request_type, const char* data) {
  // Only the last-value request "LV" has a parser; other types give the missing-value marker.
  if (strcmp(request_type, "LV") != 0) return ERROR_VALUE;
  // The status is judged by its code on the answer's first line, however long its reason.
  if (!tmHttpStatusIsSuccess(data)) return ERROR_VALUE;
  return tmHttpLastValue(data);
}

float TmHTTP::get(const char* device_label, const char* variable_label) {
  _client_http_tm.connect(_host, static_cast<uint16_t>(TELEMETRY_HTTP_PORT));
  // Returns at once if the connect above succeeded; otherwise it adds up to five attempts, six in
  // all.
  reconnect(_host, TELEMETRY_HTTP_PORT);
  if (!_client_http_tm.connected()) {
    if (_debug) Serial.println("Connection Failed telemetry - Try Again");
    _client_http_tm.stop();
    return ERROR_VALUE;
  }
  writeGet(_client_http_tm, device_label, variable_label, _host, _user_agent, _token);
  if (_debug) {
    char masked[TM_MASKED_TOKEN_SIZE];
    tmMaskToken(_token, masked);
    writeGet(Serial, device_label, variable_label, _host, _user_agent, masked);
  }
  int polls = 0;
  if (!waitServerAnswer(&polls)) {
    _client_http_tm.stop();
    return ERROR_VALUE;
  }
  char* response = static_cast<char*>(malloc(MAX_BUFFER_SIZE));
  // Allocation failure cannot be caused on the host.
  if (response == nullptr) {  // LCOV_EXCL_START
    _client_http_tm.stop();
    return ERROR_VALUE;
  }  // LCOV_EXCL_STOP
  readServerAnswer(response);
  const float value = parseHttpAnswer("LV", response);
  _client_http_tm.stop();
  // The value was returned as a float, so nothing refers to the block any more.
  free(response);
  return value;
}
