// Telemetry client: the plain-TCP transport (text payload on port 9012, "|LV|" last-value
// requests), one fresh connection per operation.
#pragma once

#include "TmConstants.h"
#include "TmProtocol.h"
#include "device/net.h"

// The socket shared by every TmTCP; each operation connects it and stops it before returning.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the client's name
extern TCPClient _client_tcp_tm;

// Behaviour:
//  - Every operation starts with one connection try, then prints "Attempting to reconnect"
//    (always) and tries up to five more times while no socket is open, pausing 1000 ms after
//    each of those tries.
//  - The answer must start within 5000 polls of 1 ms; what has arrived when reading starts is
//    judged, at most 699 bytes.
//  - An answer's first field (the text before the first '|', CR or LF) is its status: only
//    "OK" is a success. A value "null" (or no value) is a missing value, ERROR_VALUE.
class TmTCP : public TmProtocol {
 public:
  TmTCP(const char* host, int port, const char* user_agent, const char* token);

  // True when the server answered with the status "OK".
  bool sendData(const char* device_label, const char* device_name, const char* payload,
                TmFlags* flags) override;
  float get(const char* device_label, const char* variable_label) override;
  void setDebug(bool debug) override;
  // Values of a comma-separated list, keyed by position: {} when the host cannot be reached,
  // ERROR_VALUE for every label when the server stays silent.
  tcpMap getMultipleValues(const char* device_label, const char* variable_labels) override;

  // What the transport was bound to (borrowed texts).
  const char* host() const { return _host; }
  const char* userAgent() const { return _user_agent; }
  const char* token() const { return _token; }
  int port() const { return _port; }

 private:
  bool connectPhase();
  void reconnect(const char* host, int port);
  bool waitServerAnswer();
  void readAnswer(char* response);
  void buildAndSendGetPacket(const char* device_label, const char* variable_labels);
  float parseTCPAnswer(const char* request_type, char* response);
  tcpMap parseMultipleValues();

  const char* _host;
  const char* _user_agent;
  const char* _token;
  int _port;  // kept for reference; exchanges always use TELEMETRY_TCP_PORT
  bool _debug;
  int _timeout;  // answer wait limit in 1 ms polls
};
