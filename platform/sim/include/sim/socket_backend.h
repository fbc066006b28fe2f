// The seam under the device's sockets: TCPClient, UDP and Cellular.resolve call the installed
// backend. The in-memory network of the simulated device is the default.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/net.h"
#include "sim/clock.h"

namespace sim {

// Handles are positive integers chosen by the backend; -1 means no socket. Every operation
// accepts a stale or unknown handle and then does nothing (reads give 0, writes 0, sends -1).
// Operations that block spend device time on the virtual clock.
class SocketBackend {
 public:
  virtual ~SocketBackend() = default;

  // Blocks for the resolution; the all-zero address when the name does not resolve.
  virtual IPAddress resolve(const char* host) = 0;

  // Blocks until connected or failed; a handle, or -1.
  virtual int32_t tcp_connect(IPAddress ip, uint16_t port) = 0;
  // Established and the peer's close not yet seen.
  virtual bool tcp_open(int32_t handle) = 0;
  // Bytes that can be read now without waiting.
  virtual size_t tcp_readable(int32_t handle) = 0;
  // Takes up to `len` readable bytes; never blocks.
  virtual size_t tcp_read(int32_t handle, uint8_t* buf, size_t len) = 0;
  // Sends up to `len` bytes; the count sent, 0 on an error.
  virtual size_t tcp_write(int32_t handle, const uint8_t* buf, size_t len) = 0;
  // Closes and drops unread bytes; the handle becomes stale.
  virtual void tcp_close(int32_t handle) = 0;
  // Waits until bytes are readable or the clock reaches `deadline`; true when readable. With a
  // stale handle it waits until the deadline.
  virtual bool tcp_wait_readable(int32_t handle, TimeUs deadline) = 0;

  // Binds a local port; a handle, or -1 when the port is taken.
  virtual int32_t udp_bind(uint16_t port) = 0;
  // Sends one datagram; the bytes sent, or -1 on a local failure.
  virtual int udp_send(int32_t handle, IPAddress ip, uint16_t port, const uint8_t* buf,
                       size_t len) = 0;
  virtual void udp_close(int32_t handle) = 0;
};

namespace socket_backend_detail {
extern SocketBackend* installed;  // null: the in-memory network
SocketBackend& memory_backend();
}  // namespace socket_backend_detail

// The backend the device's sockets use now. Inline: the firmware polls its sockets on every
// pass of its loop.
inline SocketBackend& socket_backend() {
  SocketBackend* const installed = socket_backend_detail::installed;
  return installed != nullptr ? *installed : socket_backend_detail::memory_backend();
}
// Installs `backend` for what follows; null restores the in-memory network. The caller keeps
// ownership and must restore the default before the backend is destroyed.
void set_socket_backend(SocketBackend* backend);

}  // namespace sim
