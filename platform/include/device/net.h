// Device platform: IP addresses, name resolution, TCP and UDP sockets, cellular signal.
#pragma once

#include <cstddef>
#include <cstdint>

class IPAddress {
 public:
  IPAddress() : octets_{0, 0, 0, 0} {}
  IPAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d) : octets_{a, b, c, d} {}

  // False for the all-zero address (for example an unresolved name).
  explicit operator bool() const {
    return (octets_[0] | octets_[1] | octets_[2] | octets_[3]) != 0;
  }
  uint8_t operator[](int i) const { return octets_[i & 3]; }
  bool operator==(const IPAddress& o) const {
    return octets_[0] == o.octets_[0] && octets_[1] == o.octets_[1] && octets_[2] == o.octets_[2] &&
           octets_[3] == o.octets_[3];
  }
  bool operator!=(const IPAddress& o) const { return !(*this == o); }

 private:
  uint8_t octets_[4];
};

// One TCP client socket. Contract relied on by the firmware:
//  1. connect() first closes any open socket, resolves the name and blocks until the
//     connection is made or has failed; it returns 1 or 0.
//  2. status() is true while a socket is open.
//  3. connected() is true while the socket is open or received bytes remain unread;
//     otherwise it closes the socket and returns false.
//  4. available() counts received unread bytes, refilling the 128-byte receive buffer
//     without blocking.
//  5. read() gives the next byte or -1 when none is waiting.
//  6. write() and print() block until the bytes are sent and return their count, 0 on error.
//  7. readBytes() stops after `len` bytes or when no byte arrives within the stream timeout
//     (1000 ms unless setTimeout changed it) and returns the count.
//  8. stop() closes the socket and drops unread bytes; safe when nothing is open.
class TCPClient {
 public:
  static constexpr size_t kRxBufferSize = 128;

  TCPClient();
  ~TCPClient();
  TCPClient(const TCPClient&) = delete;
  TCPClient& operator=(const TCPClient&) = delete;

  int connect(const char* host, uint16_t port);
  int connect(IPAddress ip, uint16_t port);
  bool status();
  bool connected();
  int available();
  int read();
  int read(uint8_t* buf, size_t len);
  size_t readBytes(char* buf, size_t len);
  void setTimeout(uint32_t ms) { timeout_ms_ = ms; }

  size_t write(uint8_t byte);
  size_t write(const uint8_t* buf, size_t len);
  size_t print(const char* text);
  size_t print(int value);
  size_t print(unsigned int value);
  size_t print(long value);
  size_t print(unsigned long value);
  void flush();
  void stop();

 private:
  // Moves bytes that have arrived into rx_ when it is empty; never blocks.
  void refill();

  int32_t handle_;  // backend socket slot, -1 when closed
  uint32_t timeout_ms_;
  [[maybe_unused]] uint64_t quiet_mark_;  // a backend's own note between calls; 0: none
  uint16_t rx_pos_;
  uint16_t rx_len_;
  uint8_t rx_[kRxBufferSize];
};

// One UDP socket with a caller-sized packet buffer.
class UDP {
 public:
  UDP();
  ~UDP();
  UDP(const UDP&) = delete;
  UDP& operator=(const UDP&) = delete;

  // Allocates a fresh packet buffer of `size` bytes, replacing the previous one.
  bool setBuffer(size_t size);
  // Binds a local port; 1 on success, 0 otherwise.
  uint8_t begin(uint16_t port);
  // Starts a packet; returns the buffer size, 0 without a buffer.
  int beginPacket(IPAddress ip, uint16_t port);
  // Copies what fits into the packet and returns the count.
  size_t write(const uint8_t* buf, size_t len);
  size_t write(uint8_t byte);
  // Sends the packet; returns the bytes sent or -1.
  int endPacket();
  void stop();

 private:
  int32_t handle_;  // backend socket slot, -1 when unbound
  uint8_t* buffer_;
  size_t buffer_size_;
  size_t packet_len_;
  IPAddress dest_ip_;
  uint16_t dest_port_;
  bool packet_open_;
};

// A snapshot of the cellular signal. Raw values are 0 to 65535, or negative when the modem
// gave no value.
class CellularSignal {
 public:
  CellularSignal() : strength_raw_(-1), quality_raw_(-1) {}
  CellularSignal(int32_t strength_raw, int32_t quality_raw)
      : strength_raw_(strength_raw), quality_raw_(quality_raw) {}

  // Percent 0 to 100, or -1 when unavailable.
  float getStrength() const { return to_percent(strength_raw_); }
  float getQuality() const { return to_percent(quality_raw_); }

 private:
  static float to_percent(int32_t raw) {
    return raw < 0 ? -1.0f : static_cast<float>(raw) * 100.0f / 65535.0f;
  }
  int32_t strength_raw_;
  int32_t quality_raw_;
};

class CellularModem {
 public:
  // All-zero address when the name does not resolve.
  IPAddress resolve(const char* host);
  CellularSignal RSSI();
};

extern CellularModem Cellular;
