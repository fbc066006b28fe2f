// The Dash client on the device: DashTransportTcp, the byte pipe over one platform TCPClient,
// and DashDevice, the engine bound to it with its start-up (config and begin).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Dash/DashApi.h"
#include "Dash/DashConfig.h"
#include "Dash/DashProtocol.h"
#include "device/platform.h"

// Contract relied on by DashProtocol:
//  1. connect() returns true only when the platform connected (it returns exactly 1); it
//     returns false rather than hanging forever. The transport adds no time limit of its own.
//  2. read() returns when `len` bytes have arrived or when no further byte arrives within the
//     client's stream timeout (1000 ms); 0 means nothing arrived at all.
//  3. write() blocks until the bytes are handed to the network and returns their count; 0 means
//     the connection is broken.
//  4. connected() turns false once the peer has closed and all input has been read.
//  5. The transport keeps only the host name's pointer: the text must outlive every connect().
// It reports and never retries; it logs nothing.
class DashTransportTcp {
 public:
  DashTransportTcp() = default;
  ~DashTransportTcp() = default;
  DashTransportTcp(const DashTransportTcp&) = delete;
  DashTransportTcp& operator=(const DashTransportTcp&) = delete;

  // Stores the endpoint; opens nothing.
  void begin(const char* host, uint16_t server_port) {
    domain = host;
    port = server_port;
  }
  bool connect() {
    const int result =
        domain != nullptr ? client.connect(domain, port) : client.connect(addr, port);
    return result == 1;
  }
  void disconnect() { client.stop(); }
  size_t read(void* buf, size_t len) { return client.readBytes(static_cast<char*>(buf), len); }
  size_t write(const void* buf, size_t len) {
    return client.write(static_cast<const uint8_t*>(buf), len);
  }
  bool connected() { return client.connected(); }
  int available() { return client.available(); }

 private:
  TCPClient client;
  IPAddress addr;                // used only while domain is null
  const char* domain = nullptr;  // not owned
  uint16_t port = 0;
};

class DashDevice : public DashProtocol<DashTransportTcp> {
 public:
  explicit DashDevice(DashTransportTcp& transp) : DashProtocol<DashTransportTcp>(transp) {}

  // Sets the token and the endpoint, and back-dates the timestamps so that the first
  // connection attempt is due at once.
  void config(const char* auth, const char* domain, uint16_t port) {
    authkey = auth;
    const millis_time_t backdated = DashMillis() - DASH_RECONNECT_PAUSE_MS;
    lastActivityIn = backdated;
    lastActivityOut = backdated;
    lastHeartbeat = backdated;
    conn.begin(domain, port);
  }

  // Blocks: waits 3000 ms, configures, then calls connect() until the first login succeeds.
  void begin(const char* auth, const char* domain, uint16_t port) {
    DashDelay(DASH_SETTLE_MS);
    config(auth, domain, port);
    while (!connect()) {
    }
  }
};
