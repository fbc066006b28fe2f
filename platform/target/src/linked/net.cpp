// The network of the linked chip: name resolution, the signal and the sockets of the host's
// simulated modem. TCPClient keeps its 128-byte receive buffer on the chip, as the device does,
// and refills it from the host's socket when it is empty.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "device/net.h"
#include "link.h"

using chiplink::Op;

CellularModem Cellular;

namespace {

uint32_t pack(IPAddress ip) {
  return static_cast<uint32_t>(ip[0]) | static_cast<uint32_t>(ip[1]) << 8 |
         static_cast<uint32_t>(ip[2]) << 16 | static_cast<uint32_t>(ip[3]) << 24;
}

int32_t tcp_close(int32_t handle) {
  if (handle >= 0) chiplink::post(Op::kTcpClose, static_cast<uint32_t>(handle));
  return -1;
}

// What the chip last learned of a socket from the host (kept in TCPClient::quiet_mark_): that it
// was open or not, and had nothing to read. The finding holds for kFreshUs of the chip's clock,
// as a modem's socket status does between two of its reports: the Dash client's connected(),
// available() and connected() in one service of the link, and the iterations of a pump phase
// within one millisecond, ask the host once. A wait for bytes ends it at once.
constexpr uint32_t kFreshUs = 1000;
constexpr uint64_t kValid = uint64_t{1} << 63;
constexpr uint64_t kOpen = uint64_t{1} << 62;

uint64_t finding(bool open) {
  return kValid | (open ? kOpen : 0) | static_cast<uint32_t>(chiplink::clock_us());
}

bool fresh(uint64_t mark) {
  if ((mark & kValid) == 0) return false;
  return static_cast<uint32_t>(chiplink::clock_us()) - static_cast<uint32_t>(mark) < kFreshUs;
}

}  // namespace

IPAddress CellularModem::resolve(const char* host) {
  if (host == nullptr) return IPAddress();
  chiplink::Call c;
  c.op = Op::kResolve;
  c.payload = host;
  c.length = static_cast<uint32_t>(strlen(host));
  uint8_t octets[4] = {};
  if (c.length > chiplink::kMaxPayload) return IPAddress();
  if (chiplink::call(c, octets, sizeof octets).length != sizeof octets) return IPAddress();
  return IPAddress(octets[0], octets[1], octets[2], octets[3]);
}

CellularSignal CellularModem::RSSI() {
  int32_t raw[2] = {-1, -1};
  chiplink::Call c;
  c.op = Op::kSignal;
  if (chiplink::call(c, raw, sizeof raw).length != sizeof raw) return CellularSignal();
  return CellularSignal(raw[0], raw[1]);
}

TCPClient::TCPClient()
    : handle_(-1), timeout_ms_(1000), quiet_mark_(0), rx_pos_(0), rx_len_(0), rx_{} {}

TCPClient::~TCPClient() {
  handle_ = tcp_close(handle_);
}

int TCPClient::connect(const char* host, uint16_t port) {
  handle_ = tcp_close(handle_);
  quiet_mark_ = 0;
  rx_pos_ = rx_len_ = 0;
  const IPAddress ip = Cellular.resolve(host);
  if (!ip) return 0;
  handle_ = chiplink::value(Op::kTcpConnect, pack(ip), port);
  return handle_ >= 0 ? 1 : 0;
}

int TCPClient::connect(IPAddress ip, uint16_t port) {
  handle_ = tcp_close(handle_);
  quiet_mark_ = 0;
  rx_pos_ = rx_len_ = 0;
  handle_ = chiplink::value(Op::kTcpConnect, pack(ip), port);
  return handle_ >= 0 ? 1 : 0;
}

bool TCPClient::status() {
  return handle_ >= 0 && chiplink::value(Op::kTcpOpen, static_cast<uint32_t>(handle_)) != 0;
}

bool TCPClient::connected() {
  refill();
  if (rx_pos_ < rx_len_) return true;
  if (handle_ < 0) return false;
  if ((quiet_mark_ & kOpen) != 0) return true;
  // The peer has closed and everything it sent has been read: the socket closes.
  handle_ = tcp_close(handle_);
  quiet_mark_ = 0;
  return false;
}

// Asks the host for what has arrived, and whether the socket is still open, in one call.
void TCPClient::refill() {
  if (rx_pos_ < rx_len_) return;
  rx_pos_ = rx_len_ = 0;
  if (handle_ < 0 || fresh(quiet_mark_)) return;
  chiplink::Call c;
  c.op = Op::kTcpPoll;
  c.arg0 = static_cast<uint32_t>(handle_);
  c.arg1 = kRxBufferSize;
  const chiplink::Answer a = chiplink::call(c, rx_, kRxBufferSize);
  rx_len_ = static_cast<uint16_t>(a.length);
  quiet_mark_ = rx_len_ == 0 ? finding(a.value != 0) : (a.value != 0 ? kOpen : 0);
}

int TCPClient::available() {
  refill();
  return rx_len_ - rx_pos_;
}

int TCPClient::read() {
  refill();
  if (rx_pos_ >= rx_len_) return -1;
  return rx_[rx_pos_++];
}

// Takes what is waiting, up to `len`, without blocking; -1 when nothing is, as read() does.
int TCPClient::read(uint8_t* buf, size_t len) {
  if (buf == nullptr || len == 0) return 0;
  size_t n = 0;
  while (n < len) {
    refill();
    const size_t waiting = static_cast<size_t>(rx_len_ - rx_pos_);
    const size_t chunk = len - n < waiting ? len - n : waiting;
    if (chunk == 0) break;
    memcpy(buf + n, rx_ + rx_pos_, chunk);
    rx_pos_ = static_cast<uint16_t>(rx_pos_ + chunk);
    n += chunk;
  }
  return n == 0 ? -1 : static_cast<int>(n);
}

size_t TCPClient::readBytes(char* buf, size_t len) {
  if (buf == nullptr) return 0;
  size_t n = 0;
  while (n < len) {
    refill();
    const size_t waiting = static_cast<size_t>(rx_len_ - rx_pos_);
    const size_t chunk = len - n < waiting ? len - n : waiting;
    if (chunk > 0) {
      memcpy(buf + n, rx_ + rx_pos_, chunk);
      rx_pos_ = static_cast<uint16_t>(rx_pos_ + chunk);
      n += chunk;
      continue;
    }
    // Each missing byte gets the full stream timeout, counted from when the wait begins.
    const bool readable =
        chiplink::value(Op::kTcpWait, static_cast<uint32_t>(handle_), timeout_ms_) != 0;
    quiet_mark_ &= kOpen;  // no longer fresh: ask again
    if (!readable) break;
  }
  return n;
}

size_t TCPClient::write(uint8_t byte) {
  return write(&byte, 1);
}

size_t TCPClient::write(const uint8_t* buf, size_t len) {
  if (handle_ < 0 || buf == nullptr || len == 0) return 0;
  size_t sent = 0;
  while (sent < len) {
    const size_t n = len - sent < chiplink::kMaxPayload ? len - sent : chiplink::kMaxPayload;
    chiplink::Call c;
    c.op = Op::kTcpWrite;
    c.arg0 = static_cast<uint32_t>(handle_);
    c.payload = buf + sent;
    c.length = static_cast<uint32_t>(n);
    const int32_t done = chiplink::call(c).value;
    if (done > 0) sent += static_cast<size_t>(done);
    if (done != static_cast<int32_t>(n)) break;  // an error, or the socket took less
  }
  return sent;
}

size_t TCPClient::print(const char* text) {
  if (text == nullptr) return 0;
  return write(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

size_t TCPClient::print(int value) {
  return print(static_cast<long>(value));
}

size_t TCPClient::print(unsigned int value) {
  return print(static_cast<unsigned long>(value));
}

size_t TCPClient::print(long value) {
  char text[12];
  (void)snprintf(text, sizeof text, "%" PRId32, static_cast<int32_t>(value));
  return print(text);
}

size_t TCPClient::print(unsigned long value) {
  char text[12];
  (void)snprintf(text, sizeof text, "%" PRIu32, static_cast<uint32_t>(value));
  return print(text);
}

void TCPClient::flush() {}

void TCPClient::stop() {
  handle_ = tcp_close(handle_);
  quiet_mark_ = 0;
  rx_pos_ = rx_len_ = 0;
}

uint8_t UDP::begin(uint16_t port) {
  if (handle_ >= 0) chiplink::post(Op::kUdpClose, static_cast<uint32_t>(handle_));
  handle_ = chiplink::value(Op::kUdpBind, port);
  return handle_ >= 0 ? 1 : 0;
}

int UDP::endPacket() {
  if (!packet_open_ || handle_ < 0) return -1;
  packet_open_ = false;
  if (packet_len_ > chiplink::kMaxPayload) return -1;
  chiplink::Call c;
  c.op = Op::kUdpSend;
  c.arg0 = static_cast<uint32_t>(handle_);
  c.arg1 = pack(dest_ip_);
  c.arg2 = dest_port_;
  c.payload = buffer_;
  c.length = static_cast<uint32_t>(packet_len_);
  return chiplink::call(c).value;
}

void UDP::stop() {
  if (handle_ >= 0) chiplink::post(Op::kUdpClose, static_cast<uint32_t>(handle_));
  handle_ = -1;
  packet_open_ = false;
  packet_len_ = 0;
}
