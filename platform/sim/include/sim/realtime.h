// Real-time mode of the simulated device: its sockets reach real servers, and its virtual clock
// is paced to the wall clock. The world model stays simulated.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "sim/socket_backend.h"

namespace sim {

// Where a service the firmware names (host name and port, as compiled into the firmware) is
// really found.
struct RealEndpoint {
  std::string host;  // a name or dotted address resolved by the host machine
  uint16_t port = 0;
};

// A socket backend over the host machine's TCP and UDP sockets. The firmware keeps its own host
// names and ports, and each (name, port) it uses is mapped to a real endpoint; resolve() knows
// only mapped names. Other names (a redirect's host) reach real addresses through
// resolve_unmapped(). Every wait is spent on the virtual
// clock as the wall-clock time it really took, so timed events keep running while a socket
// blocks.
class RealSocketBackend final : public SocketBackend {
 public:
  RealSocketBackend();
  ~RealSocketBackend() override;
  RealSocketBackend(const RealSocketBackend&) = delete;
  RealSocketBackend& operator=(const RealSocketBackend&) = delete;

  // Maps the firmware's service `name`:`port` (TCP and UDP) to `real`.
  void map_service(const std::string& name, uint16_t port, RealEndpoint real);
  // Resolves a name that no service maps (or dotted-decimal text) with the host machine's
  // resolver; from then on sockets to that address reach it directly, on any port. Gives no
  // address when the name does not resolve to IPv4, or when it is a new address past the
  // first kMaxUnmappedAddresses, so that servers redirecting the device from address to
  // address cannot grow what the backend keeps.
  IPAddress resolve_unmapped(const char* host);
  static constexpr size_t kMaxUnmappedAddresses = 256;
  // The names refused for being new addresses past the first kMaxUnmappedAddresses.
  uint64_t unmapped_refused() const;
  // Whether sockets to `ip` go the real way (a mapped service's stand-in, or an address
  // resolved by resolve_unmapped).
  bool reaches(IPAddress ip) const;
  // Longest a real connect may take before it counts as failed.
  std::chrono::milliseconds connect_timeout{5000};
  // The most bytes a connection holds received and not yet read by the device, as a modem's
  // socket buffer does. Past it the bytes wait in the host's socket, so that TCP's flow
  // control holds the server back: one that sends faster than the device reads cannot make
  // the simulator hold more.
  static constexpr size_t kDefaultReceiveWindow = size_t{16} * 1024;
  size_t receive_window = kDefaultReceiveWindow;
  // Whether the server of `handle` was held back at the receive window at least once: it had
  // more to give while the window was full.
  bool tcp_held_back(int32_t handle) const;

  IPAddress resolve(const char* host) override;
  int32_t tcp_connect(IPAddress ip, uint16_t port) override;
  bool tcp_open(int32_t handle) override;
  size_t tcp_readable(int32_t handle) override;
  size_t tcp_read(int32_t handle, uint8_t* buf, size_t len) override;
  size_t tcp_write(int32_t handle, const uint8_t* buf, size_t len) override;
  void tcp_close(int32_t handle) override;
  bool tcp_wait_readable(int32_t handle, TimeUs deadline) override;
  int32_t udp_bind(uint16_t port) override;
  int udp_send(int32_t handle, IPAddress ip, uint16_t port, const uint8_t* buf,
               size_t len) override;
  void udp_close(int32_t handle) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Keeps the virtual clock from running ahead of the wall clock: every `tick` of virtual time it
// sleeps until the wall clock has caught up. Virtual time that falls behind (a blocking wait is
// spent as it happened) is not made up by running faster than real time.
class RealtimePacer {
 public:
  explicit RealtimePacer(std::chrono::microseconds tick = std::chrono::milliseconds(2));
  // Starts pacing from the clock's current time; the pacer must outlive the run.
  void start();

 private:
  void arm();
  std::chrono::microseconds tick_;
  std::chrono::steady_clock::time_point wall_start_;
  TimeUs virtual_start_ = 0;
};

}  // namespace sim
