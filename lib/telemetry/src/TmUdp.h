// Telemetry client: the UDP transport (the text payload as one datagram to port 9012).
#pragma once

#include "TmConstants.h"
#include "TmProtocol.h"
#include "device/net.h"

// The socket shared by every TmUDP.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the client's name
extern UDP _client_udp_tm;

// Send-only: no answer is awaited. The host name is resolved on every send; when it does not
// resolve, the datagram goes to the deployment's fallback address.
class TmUDP : public TmProtocol {
 public:
  TmUDP(const char* host, int port, const char* user_agent, const char* token);

  // True when the datagram went out whole (a null or empty payload sends nothing: false).
  bool sendData(const char* device_label, const char* device_name, const char* payload,
                TmFlags* flags) override;
  // No I/O: always ERROR_VALUE.
  float get(const char* device_label, const char* variable_label) override;
  void setDebug(bool debug) override;
  // No I/O: always an empty map.
  tcpMap getMultipleValues(const char* device_label, const char* variable_labels) override;

  IPAddress getServerIp();
  // The address used when the host name does not resolve.
  static IPAddress fallbackIp();

  // What the transport was bound to (borrowed texts).
  const char* host() const { return _host; }
  const char* userAgent() const { return _user_agent; }
  const char* token() const { return _token; }
  int port() const { return _port; }

 private:
  const char* _host;
  const char* _user_agent;  // stored only: the payload carries its own
  const char* _token;       // stored only: the payload carries it
  int _port;                // kept for reference; datagrams always go to TELEMETRY_TCP_PORT
  bool _debug;
  [[maybe_unused]] int _timeout;  // not used by this transport
};
