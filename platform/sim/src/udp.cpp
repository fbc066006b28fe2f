// UDP of the simulated device: a caller-sized packet buffer over the installed socket backend.
// Every call spends net_call_us of device time.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "device/net.h"
#include "sim/device.h"
#include "sim/heap_probe.h"
#include "sim/socket_backend.h"

namespace {

// Inline: the firmware polls its sockets on every pass of its loop.
[[gnu::always_inline]] inline void spend_call() {
  sim::device().spend(sim::device().cost().net_call_us);
}

}  // namespace

UDP::UDP()
    : handle_(-1),
      buffer_(nullptr),
      buffer_size_(0),
      packet_len_(0),
      dest_port_(0),
      packet_open_(false) {}

UDP::~UDP() {
  const sim::PlatformCall platform_call;
  if (handle_ >= 0) sim::socket_backend().udp_close(handle_);
  delete[] buffer_;
}

// The old buffer is freed before the new one is requested, so the two never take up heap together.
// Size 0, or an allocation that fails, leaves no buffer, and beginPacket() then returns 0.
bool UDP::setBuffer(size_t size) {
  const sim::PlatformCall platform_call;
  spend_call();
  delete[] buffer_;
  buffer_ = size > 0 ? new (std::nothrow) uint8_t[size] : nullptr;
  buffer_size_ = buffer_ != nullptr ? size : 0;
  packet_len_ = 0;
  packet_open_ = false;  // a packet being written lived in the old buffer
  return buffer_ != nullptr;
}

uint8_t UDP::begin(uint16_t port) {
  const sim::PlatformCall platform_call;
  spend_call();
  // Closing first keeps this object to one socket at a time; the buffer and any packet being
  // written stay as they are.
  if (handle_ >= 0) sim::socket_backend().udp_close(handle_);
  handle_ = sim::socket_backend().udp_bind(port);
  return handle_ >= 0 ? 1 : 0;
}

int UDP::beginPacket(IPAddress ip, uint16_t port) {
  const sim::PlatformCall platform_call;
  spend_call();
  packet_open_ = buffer_ != nullptr;
  packet_len_ = 0;
  dest_ip_ = ip;
  dest_port_ = port;
  // Returns the room for the packet, capped so that the cast to int cannot overflow.
  return packet_open_ ? static_cast<int>(std::min<size_t>(buffer_size_, INT_MAX)) : 0;
}

size_t UDP::write(const uint8_t* buf, size_t len) {
  const sim::PlatformCall platform_call;
  spend_call();
  if (!packet_open_ || buf == nullptr) return 0;
  // Excess bytes are cut off: with a 64-byte buffer holding 60, a write of 10 takes 4 and returns
  // 4. packet_len_ never passes buffer_size_, so the subtraction cannot wrap.
  const size_t n = std::min(len, buffer_size_ - packet_len_);
  std::memcpy(buffer_ + packet_len_, buf, n);
  packet_len_ += n;
  return n;
}

size_t UDP::write(uint8_t byte) {
  const sim::PlatformCall platform_call;
  // The time is charged by the call below, so one byte costs one net call.
  return write(&byte, 1);
}

int UDP::endPacket() {
  const sim::PlatformCall platform_call;
  spend_call();
  if (!packet_open_ || handle_ < 0) return -1;
  // Cleared before sending, so a second endPacket() without a new beginPacket() returns -1.
  packet_open_ = false;
  return sim::socket_backend().udp_send(handle_, dest_ip_, dest_port_, buffer_, packet_len_);
}

void UDP::stop() {
  const sim::PlatformCall platform_call;
  spend_call();
  if (handle_ >= 0) sim::socket_backend().udp_close(handle_);
  // The buffer is kept, so after another begin() packets can be written without a new setBuffer().
  handle_ = -1;
  packet_open_ = false;
}
