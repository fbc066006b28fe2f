// The network of the bare chip: there is no modem, so names never resolve, TCP sockets never
// connect and UDP packets are never sent. Each call keeps its contract for that case.

#include "device/net.h"

CellularModem Cellular;

IPAddress CellularModem::resolve(const char* /*host*/) {
  return IPAddress();
}

CellularSignal CellularModem::RSSI() {
  return CellularSignal();  // no modem: both figures unavailable
}

TCPClient::TCPClient()
    : handle_(-1), timeout_ms_(1000), quiet_mark_(0), rx_pos_(0), rx_len_(0), rx_{} {}

TCPClient::~TCPClient() {
  stop();
}

int TCPClient::connect(const char* host, uint16_t /*port*/) {
  stop();
  return host != nullptr && Cellular.resolve(host) ? 1 : 0;
}

int TCPClient::connect(IPAddress /*ip*/, uint16_t /*port*/) {
  stop();
  return 0;
}

bool TCPClient::status() {
  return handle_ >= 0;
}

bool TCPClient::connected() {
  if (status() || available() > 0) return true;
  stop();
  return false;
}

void TCPClient::refill() {}

int TCPClient::available() {
  return rx_len_ - rx_pos_;
}

int TCPClient::read() {
  return rx_pos_ < rx_len_ ? rx_[rx_pos_++] : -1;
}

int TCPClient::read(uint8_t* buf, size_t len) {
  size_t n = 0;
  while (n < len && rx_pos_ < rx_len_) buf[n++] = rx_[rx_pos_++];
  return n > 0 ? static_cast<int>(n) : -1;
}

size_t TCPClient::readBytes(char* buf, size_t len) {
  size_t n = 0;
  while (n < len && rx_pos_ < rx_len_) buf[n++] = static_cast<char>(rx_[rx_pos_++]);
  return n;
}

size_t TCPClient::write(uint8_t /*byte*/) {
  return 0;
}
size_t TCPClient::write(const uint8_t* /*buf*/, size_t /*len*/) {
  return 0;
}
size_t TCPClient::print(const char* /*text*/) {
  return 0;
}
size_t TCPClient::print(int /*value*/) {
  return 0;
}
size_t TCPClient::print(unsigned int /*value*/) {
  return 0;
}
size_t TCPClient::print(long /*value*/) {
  return 0;
}
size_t TCPClient::print(unsigned long /*value*/) {
  return 0;
}

void TCPClient::flush() {}

void TCPClient::stop() {
  handle_ = -1;
  rx_pos_ = 0;
  rx_len_ = 0;
}

uint8_t UDP::begin(uint16_t /*port*/) {
  return 0;  // no network to bind to
}

int UDP::endPacket() {
  packet_open_ = false;
  packet_len_ = 0;
  return -1;  // nothing can be sent
}

void UDP::stop() {
  handle_ = -1;
  packet_open_ = false;
  packet_len_ = 0;
}
