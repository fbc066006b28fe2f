// The state behind one sim::Network, shared by the network's source files. A reset replaces the
// whole core, so events and TcpConnection objects that still point at the old one find it gone.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sim/air_meter.h"
#include "sim/network.h"

namespace sim {

using EndpointKey = uint64_t;

inline EndpointKey endpoint_key(IPAddress ip, uint16_t port) {
  const uint64_t addr =
      (uint64_t{ip[0]} << 24) | (uint64_t{ip[1]} << 16) | (uint64_t{ip[2]} << 8) | uint64_t{ip[3]};
  return (addr << 16) | port;
}

struct HostEntry {
  IPAddress ip;
  bool resolvable = true;
};

// One TCP connection as both ends see it.
struct TcpLink {
  uint64_t id = 0;
  int32_t handle = -1;
  EndpointKey endpoint = 0;
  std::shared_ptr<TcpConnection> conn;
  std::unique_ptr<TcpSession> session;
  std::deque<uint8_t> inbox;            // arrived at the device, not yet read
  TimeUs up_tail = 0;                   // arrival time of the last thing sent towards the peer
  TimeUs down_tail = 0;                 // arrival time of the last thing sent towards the device
  bool device_closed = false;           // the device closed its socket
  bool device_close_delivered = false;  // ... and that close has reached the peer
  bool peer_closed = false;             // the peer closed its side
  bool peer_close_arrived = false;      // ... and that close has reached the device
  uint64_t air_session = 0;             // bytes on the air so far, for the billed minimum
};

// The server address of an endpoint, as the air meter counts it.
inline AirMeter::Address air_address(EndpointKey endpoint) {
  return static_cast<AirMeter::Address>(endpoint >> 16);
}

struct NetworkCore : std::enable_shared_from_this<NetworkCore> {
  explicit NetworkCore(Network* net) : owner(net) {}

  Network* owner;
  std::map<std::string, HostEntry> hosts;
  std::map<EndpointKey, TcpService*> tcp_services;
  std::map<EndpointKey, UdpService*> udp_services;
  std::map<EndpointKey, LinkConfig> links;
  std::map<uint64_t, std::unique_ptr<TcpLink>> tcp;  // by connection id
  std::map<int32_t, uint64_t> tcp_by_handle;         // device handle to connection id
  std::map<int32_t, uint16_t> udp_ports;             // device handle to bound port
  uint64_t next_conn_id = 1;
  Network::Stats stats;
  AirMeter air;

  // The endpoint's link, or the network's default when none was configured.
  const LinkConfig& link_of(EndpointKey endpoint) const;
  TcpLink* find(uint64_t conn_id);
  const TcpLink* find(uint64_t conn_id) const;
  TcpLink* find_handle(int32_t handle);
  const TcpLink* find_handle(int32_t handle) const;
  // Runs `fn` at virtual time `at` unless this core has been reset away by then.
  void schedule(TimeUs at, std::function<void(NetworkCore&)> fn);
  // Arrival time of something sent now on `link` in one direction; keeps each direction in order.
  TimeUs arrival(const TcpLink& link, TimeUs& tail) const;

  std::shared_ptr<TcpConnection> make_connection(uint64_t id) {
    return std::shared_ptr<TcpConnection>(new TcpConnection(weak_from_this(), id));
  }
  void peer_send(uint64_t conn_id, const uint8_t* data, size_t len);
  void peer_close(uint64_t conn_id);
  bool peer_open(uint64_t conn_id) const;
  // Called at the arrival of the device's close: tells the session, then forgets the link.
  void deliver_device_close(uint64_t conn_id);
};

// Device-side handles, unique within the process so that a handle from before a reset never
// names a later socket.
int32_t next_socket_handle();

// The clock and scheduler of the simulated device.
TimeUs net_now();

}  // namespace sim
