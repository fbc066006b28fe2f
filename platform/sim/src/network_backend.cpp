// The default socket backend: the device's sockets go to the in-memory network.
#include "sim/device.h"
#include "sim/network.h"
#include "sim/socket_backend.h"

namespace sim {

namespace {

class MemorySocketBackend final : public SocketBackend {
 public:
  IPAddress resolve(const char* host) override { return net().device_resolve(host); }
  int32_t tcp_connect(IPAddress ip, uint16_t port) override {
    return net().device_tcp_connect(ip, port);
  }
  bool tcp_open(int32_t handle) override { return net().device_tcp_open(handle); }
  size_t tcp_readable(int32_t handle) override { return net().device_tcp_readable(handle); }
  size_t tcp_read(int32_t handle, uint8_t* buf, size_t len) override {
    return net().device_tcp_take(handle, buf, len);
  }
  size_t tcp_write(int32_t handle, const uint8_t* buf, size_t len) override {
    return net().device_tcp_write(handle, buf, len);
  }
  void tcp_close(int32_t handle) override { net().device_tcp_close(handle); }
  bool tcp_wait_readable(int32_t handle, TimeUs deadline) override {
    return net().device_tcp_wait(handle, deadline);
  }
  int32_t udp_bind(uint16_t port) override { return net().device_udp_bind(port); }
  int udp_send(int32_t handle, IPAddress ip, uint16_t port, const uint8_t* buf,
               size_t len) override {
    return net().device_udp_send(handle, ip, port, buf, len);
  }
  void udp_close(int32_t handle) override { net().device_udp_close(handle); }

 private:
  static Network& net() { return device().net(); }
};

}  // namespace

namespace socket_backend_detail {

SocketBackend* installed = nullptr;

// Made on first use and never destroyed, so that sockets of global objects can still close
// while the process ends.
SocketBackend& memory_backend() {
  static MemorySocketBackend* const backend = new MemorySocketBackend();
  return *backend;
}

}  // namespace socket_backend_detail

void set_socket_backend(SocketBackend* backend) {
  socket_backend_detail::installed = backend;
  device().net().changed();  // a quiet mark of the network before names nothing now
}

}  // namespace sim
