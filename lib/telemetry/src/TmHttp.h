// Telemetry client: the HTTP transport (JSON body posted to the HTTP API on port 80, "/lv"
// last-value reads), one fresh connection per operation.
#pragma once

#include "TmConstants.h"
#include "TmProtocol.h"
#include "device/net.h"

// The socket shared by every TmHTTP; each operation stops it before returning.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the client's name
extern TCPClient _client_http_tm;

// Behaviour:
//  - Connection: up to five tries while not connected, each followed by a 1000 ms pause; get
//    makes one unpaused try before them.
//  - sendData succeeds only when the server answers with a 2xx status line, the whole line
//    within one budget of 5000 polls of 1 ms counted from the end of the request.
//  - get reads at most 699 answer bytes. A 2xx answer (judged by the code on its first line,
//    whatever the length of the reason phrase) has its value on the second line of the body,
//    looked for within the body's first 20 characters. Anything else is ERROR_VALUE.
class TmHTTP : public TmProtocol {
 public:
  TmHTTP(const char* host, int port, const char* user_agent, const char* token);

  bool sendData(const char* device_label, const char* device_name, const char* payload,
                TmFlags* flags) override;
  float get(const char* device_label, const char* variable_label) override;
  void setDebug(bool debug) override;
  // No I/O: always an empty map.
  tcpMap getMultipleValues(const char* device_label, const char* variable_labels) override;

  // What the transport was bound to (borrowed texts).
  const char* host() const { return _host; }
  const char* userAgent() const { return _user_agent; }
  const char* token() const { return _token; }
  int port() const { return _port; }

 private:
  void reconnect(const char* host, int port);
  // Both count their 1 ms polls in *polls: one budget of _timeout polls for the whole answer.
  bool waitServerAnswer(int* polls);
  bool readStatusIsSuccess(int* polls);
  void readServerAnswer(char* response);
  float parseHttpAnswer(const char* request_type, const char* data);

  const char* _host;
  const char* _user_agent;
  const char* _token;
  int _port;
  bool _debug;
  int _timeout;  // answer wait limit in 1 ms polls
  uint8_t _maxReconnectAttempts;
};
