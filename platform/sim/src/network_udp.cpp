// UDP in the in-memory network: bound device ports and datagrams delivered to peer services.
#include <vector>

#include "network_core.h"
#include "sim/device.h"
#include "sim/network.h"

namespace sim {

// Tracks the device's bound UDP handles in the core's udp_ports and carries datagrams to peer
// services as scheduled events. Binding a non-zero port that another handle holds gives -1, while
// port 0 may be bound any number of times. A send takes its source port from the handle's entry,
// and closing removes that entry.
int32_t Network::device_udp_bind(uint16_t port) {
  if (port != 0) {
    for (const auto& bound : core_->udp_ports) {
      if (bound.second == port) return -1;
    }
  }
  const int32_t handle = next_socket_handle();
  core_->udp_ports.emplace(handle, port);
  return handle;
}

int Network::device_udp_send(int32_t handle, IPAddress ip, uint16_t port, const uint8_t* buf,
                             size_t len) {
  auto bound = core_->udp_ports.find(handle);
  if (bound == core_->udp_ports.end() || (buf == nullptr && len != 0)) return -1;
  const EndpointKey endpoint = endpoint_key(ip, port);
  const LinkConfig& cfg = core_->link_of(endpoint);
  if (cfg.write_error) {
    ++core_->stats.write_errors;
    return -1;
  }
  ++core_->stats.datagrams;
  core_->air.datagram(air_address(endpoint), len, net_now());
  const uint16_t from_port = bound->second;
  std::vector<uint8_t> bytes(buf, buf + len);
  // The event owns the payload and source port, so the caller may reuse buf or close the handle
  // before arrival.
  core_->schedule(net_now() + cfg.latency_us,
                  [endpoint, from_port, bytes = std::move(bytes)](NetworkCore& core) {
                    // The listener is looked up on arrival; without one the datagram is lost.
                    auto service = core.udp_services.find(endpoint);
                    if (service == core.udp_services.end() || service->second == nullptr) {
                      ++core.stats.datagrams_lost;
                      return;
                    }
                    service->second->on_datagram(from_port, bytes.data(), bytes.size());
                  });
  // A datagram lost on arrival has still returned its full length here.
  return static_cast<int>(len);
}

void Network::device_udp_close(int32_t handle) {
  core_->udp_ports.erase(handle);
}

}  // namespace sim
