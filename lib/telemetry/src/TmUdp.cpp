// The UDP transport of the Telemetry client.
#include "TmUdp.h"

#include <cstring>

#include "device/serial.h"

// Sends the payload as one datagram and reports whether the socket accepted it; the two read
// operations return fixed results. Each send resolves the host, falls back to a fixed address if
// needed, opens the shared socket, writes the packet and stops the socket again.
UDP _client_udp_tm;

TmUDP::TmUDP(const char* host, int port, const char* user_agent, const char* token)
    : _host(host),
      _user_agent(user_agent),
      _token(token),
      _port(port),
      _debug(false),
      _timeout(5000) {}

void TmUDP::setDebug(bool debug) {
  _debug = debug;
}

float TmUDP::get(const char*, const char*) {
  return ERROR_VALUE;
}

tcpMap TmUDP::getMultipleValues(const char*, const char*) {
  return tcpMap();
}

IPAddress TmUDP::getServerIp() {
  return Cellular.resolve(_host);
}

IPAddress TmUDP::fallbackIp() {
  return IPAddress(SAMPLER_TELEMETRY_FALLBACK_IP);
}

bool TmUDP::sendData(const char*, const char*, const char* payload, TmFlags*) {
  IPAddress address = getServerIp();
  if (!address) {
    address = fallbackIp();
    if (_debug) {
      Serial.print(
          "[Warning] Could not solve IP Address of the remote host, with your DNS setup.      "
          "     \nUsing default telemetry server IP: ");
      for (int i = 0; i < 4; ++i) {
        if (i > 0) Serial.print(".");
        Serial.print(static_cast<unsigned int>(address[i]));
      }
      Serial.println();
    }
  }
  // The buffer size is set before the socket is opened and exceeds the longest text that fits in a
  // MAX_BUFFER_SIZE block.
  _client_udp_tm.setBuffer(MAX_BUFFER_SIZE + 1);
  _client_udp_tm.begin(static_cast<uint16_t>(TELEMETRY_TCP_PORT));
  // A null payload gets length 0, so write has nothing to read through the pointer. The chain
  // below stops at its first failing step, so endPacket is not called after a failed write.
  const size_t len = payload != nullptr ? strlen(payload) : 0;
  // A datagram counts as sent only when endPacket reports bytes; -1 is its failure.
  const bool sent = _client_udp_tm.beginPacket(address, TELEMETRY_TCP_PORT) != 0 &&
                    _client_udp_tm.write(reinterpret_cast<const uint8_t*>(payload), len) != 0 &&
                    _client_udp_tm.endPacket() > 0;
  if (!sent && _debug) Serial.println("ERROR sending values with UDP");
  _client_udp_tm.stop();
  return sent;
}
