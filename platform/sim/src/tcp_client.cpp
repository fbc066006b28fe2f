// TCPClient of the simulated device: a 128-byte receive buffer over the installed socket
// backend. Every call spends net_call_us of device time; connect and readBytes also block.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/net.h"
#include "sim/device.h"
#include "sim/heap_probe.h"
#include "sim/socket_backend.h"

namespace {

// Inline: the firmware polls its sockets on every pass of its loop.
[[gnu::always_inline]] inline void spend_call() {
  sim::SimDevice& d = sim::device();
  d.spend(d.cost().net_call_us);
}

// The firmware polls its sockets on every pass of its loop, and on the in-memory network
// nearly every poll finds the socket as it was: open with nothing to read. The network marks
// that finding (sim::Network::device_tcp_quiet_mark), and until anything changes the polls
// answer from the mark without going down to the socket.
bool still_quiet(uint64_t mark) {
  return mark != 0 && sim::socket_backend_detail::installed == nullptr &&
         sim::device().net().still_quiet(mark);
}

uint64_t quiet_mark(int32_t handle) {
  return sim::socket_backend_detail::installed == nullptr
             ? sim::device().net().device_tcp_quiet_mark(handle)
             : 0;
}

}  // namespace

TCPClient::TCPClient()
    : handle_(-1), timeout_ms_(1000), quiet_mark_(0), rx_pos_(0), rx_len_(0), rx_{} {}

TCPClient::~TCPClient() {
  const sim::PlatformCall platform_call;
  if (handle_ >= 0) sim::socket_backend().tcp_close(handle_);
}

int TCPClient::connect(const char* host, uint16_t port) {
  const sim::PlatformCall platform_call;
  spend_call();
  if (handle_ >= 0) sim::socket_backend().tcp_close(handle_);
  handle_ = -1;
  quiet_mark_ = 0;
  rx_pos_ = rx_len_ = 0;
  const IPAddress ip = sim::socket_backend().resolve(host);
  if (!ip) return 0;
  handle_ = sim::socket_backend().tcp_connect(ip, port);
  return handle_ >= 0 ? 1 : 0;
}

int TCPClient::connect(IPAddress ip, uint16_t port) {
  const sim::PlatformCall platform_call;
  spend_call();
  if (handle_ >= 0) sim::socket_backend().tcp_close(handle_);
  quiet_mark_ = 0;
  rx_pos_ = rx_len_ = 0;
  handle_ = sim::socket_backend().tcp_connect(ip, port);
  return handle_ >= 0 ? 1 : 0;
}

bool TCPClient::status() {
  const sim::PlatformCall platform_call;
  spend_call();
  return handle_ >= 0 && sim::socket_backend().tcp_open(handle_);
}

bool TCPClient::connected() {
  const sim::PlatformCall platform_call;
  spend_call();
  if (rx_pos_ < rx_len_) return true;
  if (handle_ < 0) return false;
  if (still_quiet(quiet_mark_)) return true;
  sim::SocketBackend& backend = sim::socket_backend();
  if (backend.tcp_open(handle_)) {
    quiet_mark_ = quiet_mark(handle_);
    return true;
  }
  if (backend.tcp_readable(handle_) > 0) return true;
  // The peer has closed and everything it sent has been read: the socket closes.
  backend.tcp_close(handle_);
  handle_ = -1;
  return false;
}

void TCPClient::refill() {
  const sim::PlatformCall platform_call;
  if (rx_pos_ < rx_len_) return;
  rx_pos_ = rx_len_ = 0;
  if (handle_ < 0 || still_quiet(quiet_mark_)) return;
  rx_len_ = static_cast<uint16_t>(sim::socket_backend().tcp_read(handle_, rx_, kRxBufferSize));
  if (rx_len_ == 0) quiet_mark_ = quiet_mark(handle_);
}

int TCPClient::available() {
  const sim::PlatformCall platform_call;
  spend_call();
  refill();
  return rx_len_ - rx_pos_;
}

int TCPClient::read() {
  const sim::PlatformCall platform_call;
  spend_call();
  refill();
  if (rx_pos_ >= rx_len_) return -1;
  return rx_[rx_pos_++];
}

// Takes what is waiting, up to `len`, without blocking; -1 when nothing is, as read() does.
int TCPClient::read(uint8_t* buf, size_t len) {
  const sim::PlatformCall platform_call;
  spend_call();
  if (buf == nullptr || len == 0) return 0;
  size_t n = 0;
  while (n < len) {
    refill();
    const size_t chunk = std::min<size_t>(len - n, rx_len_ - rx_pos_);
    if (chunk == 0) break;
    std::memcpy(buf + n, rx_ + rx_pos_, chunk);
    rx_pos_ = static_cast<uint16_t>(rx_pos_ + chunk);
    n += chunk;
  }
  return n == 0 ? -1 : static_cast<int>(n);
}

size_t TCPClient::readBytes(char* buf, size_t len) {
  const sim::PlatformCall platform_call;
  spend_call();
  if (buf == nullptr) return 0;
  size_t n = 0;
  while (n < len) {
    refill();
    const size_t chunk = std::min<size_t>(len - n, rx_len_ - rx_pos_);
    if (chunk > 0) {
      std::memcpy(buf + n, rx_ + rx_pos_, chunk);
      rx_pos_ = static_cast<uint16_t>(rx_pos_ + chunk);
      n += chunk;
      continue;
    }
    // Each missing byte gets the full stream timeout, counted from when the wait begins.
    const sim::TimeUs deadline =
        sim::device().clock().now() + static_cast<sim::TimeUs>(timeout_ms_) * 1000u;
    if (!sim::socket_backend().tcp_wait_readable(handle_, deadline)) break;
  }
  return n;
}

size_t TCPClient::write(uint8_t byte) {
  const sim::PlatformCall platform_call;
  return write(&byte, 1);
}

size_t TCPClient::write(const uint8_t* buf, size_t len) {
  const sim::PlatformCall platform_call;
  spend_call();
  if (handle_ < 0 || buf == nullptr || len == 0) return 0;
  return sim::socket_backend().tcp_write(handle_, buf, len);
}

size_t TCPClient::print(const char* text) {
  const sim::PlatformCall platform_call;
  if (text == nullptr) return 0;
  return write(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

size_t TCPClient::print(int value) {
  const sim::PlatformCall platform_call;
  return print(static_cast<long>(value));
}

size_t TCPClient::print(unsigned int value) {
  const sim::PlatformCall platform_call;
  return print(static_cast<unsigned long>(value));
}

size_t TCPClient::print(long value) {
  const sim::PlatformCall platform_call;
  char text[24];
  (void)std::snprintf(text, sizeof text, "%ld", value);  // 24 bytes hold any 64-bit number
  return print(text);
}

size_t TCPClient::print(unsigned long value) {
  const sim::PlatformCall platform_call;
  char text[24];
  (void)std::snprintf(text, sizeof text, "%lu", value);
  return print(text);
}

void TCPClient::flush() {
  const sim::PlatformCall platform_call;
  spend_call();
}

void TCPClient::stop() {
  const sim::PlatformCall platform_call;
  spend_call();
  if (handle_ >= 0) sim::socket_backend().tcp_close(handle_);
  handle_ = -1;
  quiet_mark_ = 0;
  rx_pos_ = rx_len_ = 0;
}
