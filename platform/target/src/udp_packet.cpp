// The packet side of UDP on the chip, the same whatever carries the packets: a buffer the
// firmware sizes, a packet written into it, its destination. Binding, sending and closing are
// the backend's (net.cpp of each).
#include <cstring>
#include <new>

#include "device/net.h"

UDP::UDP()
    : handle_(-1),
      buffer_(nullptr),
      buffer_size_(0),
      packet_len_(0),
      dest_port_(0),
      packet_open_(false) {}

UDP::~UDP() {
  stop();
  delete[] buffer_;
}

bool UDP::setBuffer(size_t size) {
  delete[] buffer_;
  buffer_ = size > 0 ? new (std::nothrow) uint8_t[size] : nullptr;
  buffer_size_ = buffer_ != nullptr ? size : 0;
  packet_len_ = 0;
  packet_open_ = false;  // a packet being written lived in the old buffer
  return buffer_ != nullptr;
}

int UDP::beginPacket(IPAddress ip, uint16_t port) {
  packet_open_ = buffer_ != nullptr;
  packet_len_ = 0;
  dest_ip_ = ip;
  dest_port_ = port;
  return packet_open_ ? static_cast<int>(buffer_size_) : 0;
}

size_t UDP::write(const uint8_t* buf, size_t len) {
  if (!packet_open_ || buf == nullptr) return 0;
  const size_t room = buffer_size_ - packet_len_;
  const size_t n = len < room ? len : room;
  memcpy(buffer_ + packet_len_, buf, n);
  packet_len_ += n;
  return n;
}

size_t UDP::write(uint8_t byte) {
  return write(&byte, 1);
}
