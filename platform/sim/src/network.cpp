// The in-memory network: names, listeners, links, counters, and the shared helpers of its core.
#include "sim/network.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "network_core.h"
#include "sim/device.h"

namespace sim {

namespace {

// Parses strict dotted-decimal text ("10.0.0.7"); false for anything else.
bool parse_dotted(const char* text, IPAddress& out) {
  uint8_t octets[4] = {0, 0, 0, 0};
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    // Octets after the first must follow a dot. Text that ends early fails here on its terminator,
    // so nothing past it is read.
    if (i > 0 && *p++ != '.') return false;
    int value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 4) {
      value = value * 10 + (*p++ - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    octets[i] = static_cast<uint8_t>(value);
  }
  // Trailing text is refused too. `out` is written only after this last check, so a failed parse
  // leaves it as it was.
  if (*p != '\0') return false;
  out = IPAddress(octets[0], octets[1], octets[2], octets[3]);
  return true;
}

}  // namespace

int32_t next_socket_handle() {
  static int32_t next = 0;
  // Runs from 1 to INT32_MAX and then starts again at 1, so 0 and -1 are never handed out.
  // Comparing before adding avoids signed overflow. The counter is static, so a network reset does
  // not restart it.
  next = next >= INT32_MAX ? 1 : next + 1;
  return next;
}

TimeUs net_now() {
  return device().clock().now();
}

// --- core helpers ---

const LinkConfig& NetworkCore::link_of(EndpointKey endpoint) const {
  // An endpoint without its own entry follows `default_link` as it is at the time of the call.
  auto it = links.find(endpoint);
  return it != links.end() ? it->second : owner->default_link;
}

TcpLink* NetworkCore::find(uint64_t conn_id) {
  auto it = tcp.find(conn_id);
  return it != tcp.end() ? it->second.get() : nullptr;
}

const TcpLink* NetworkCore::find(uint64_t conn_id) const {
  auto it = tcp.find(conn_id);
  return it != tcp.end() ? it->second.get() : nullptr;
}

TcpLink* NetworkCore::find_handle(int32_t handle) {
  auto it = tcp_by_handle.find(handle);
  return it != tcp_by_handle.end() ? find(it->second) : nullptr;
}

const TcpLink* NetworkCore::find_handle(int32_t handle) const {
  auto it = tcp_by_handle.find(handle);
  return it != tcp_by_handle.end() ? find(it->second) : nullptr;
}

void NetworkCore::schedule(TimeUs at, std::function<void(NetworkCore&)> fn) {
  // The queued event holds only a weak reference: once the core it was made for is destroyed, the
  // event fires and does nothing.
  std::weak_ptr<NetworkCore> weak = weak_from_this();
  device().scheduler().at(at, [weak, fn = std::move(fn)]() {
    // Holding the core for the whole event keeps it alive even if a peer resets the network.
    if (std::shared_ptr<NetworkCore> core = weak.lock()) {
      core->owner->changed();  // a delivery: bytes or a close reach one end
      fn(*core);
    }
  });
}

TimeUs NetworkCore::arrival(const TcpLink& link, TimeUs& tail) const {
  // With a latency of 50000, a send at 0 arrives at 50000. If the latency then drops to 10000, a
  // send at 20000 would arrive at 30000 and is held back to 50000.
  TimeUs at = net_now() + link_of(link.endpoint).latency_us;
  if (at < tail) at = tail;  // a later send never overtakes an earlier one
  tail = at;
  return at;
}

// --- Network ---

Network::Network() : core_(std::make_shared<NetworkCore>(this)) {}
Network::~Network() = default;

void Network::reset() {
  changed();
  // A fresh core drops hosts, services, links, connections and counters together. The two settings
  // below live outside it and are restored by hand.
  core_ = std::make_shared<NetworkCore>(this);
  resolve_us = 50000;
  default_link = LinkConfig();
}

void Network::add_host(const std::string& name, IPAddress ip) {
  core_->hosts[name].ip = ip;
}

void Network::set_resolvable(const std::string& name, bool resolvable) {
  // Also creates an entry for an unknown name, which `knows_host` then reports.
  core_->hosts[name].resolvable = resolvable;
}

bool Network::knows_host(const std::string& name) const {
  return core_->hosts.count(name) != 0;
}

bool Network::serves(IPAddress ip) const {
  // The port sits in the key's low 16 bits; shifting it out lets a service on any port match.
  const EndpointKey address = endpoint_key(ip, 0) >> 16;
  const auto at = [address](const auto& services) {
    return std::any_of(services.begin(), services.end(),
                       [address](const auto& entry) { return entry.first >> 16 == address; });
  };
  return at(core_->tcp_services) || at(core_->udp_services);
}

void Network::listen_tcp(IPAddress ip, uint16_t port, TcpService* service) {
  core_->tcp_services[endpoint_key(ip, port)] = service;
}

void Network::listen_udp(IPAddress ip, uint16_t port, UdpService* service) {
  core_->udp_services[endpoint_key(ip, port)] = service;
}

void Network::unlisten(IPAddress ip, uint16_t port) {
  core_->tcp_services.erase(endpoint_key(ip, port));
  core_->udp_services.erase(endpoint_key(ip, port));
}

LinkConfig& Network::link(IPAddress ip, uint16_t port) {
  // An existing entry is kept. A new one starts as a copy of `default_link`, so later changes to
  // the default do not reach it.
  auto inserted = core_->links.emplace(endpoint_key(ip, port), default_link);
  changed();  // the caller is about to change the link
  return inserted.first->second;
}

void Network::drop_connections(IPAddress ip, uint16_t port) {
  const EndpointKey endpoint = endpoint_key(ip, port);
  // Ids are gathered first, so closing cannot disturb the walk over `tcp`.
  std::vector<uint64_t> ids;
  for (const auto& entry : core_->tcp) {
    if (entry.second->endpoint == endpoint) ids.push_back(entry.first);
  }
  for (uint64_t id : ids) core_->peer_close(id);
}

void Network::close_device_sockets() {
  std::vector<int32_t> handles;
  for (const auto& entry : core_->tcp_by_handle) handles.push_back(entry.first);
  for (int32_t handle : handles) close_device_socket(handle, false);
  core_->udp_ports.clear();
}

size_t Network::open_connections() const {
  return core_->tcp_by_handle.size();
}

const Network::Stats& Network::stats() const {
  return core_->stats;
}

AirMeter& Network::air() {
  return core_->air;
}

const AirMeter& Network::air() const {
  return core_->air;
}

IPAddress Network::device_resolve(const char* host) {
  // The wait comes before the lookup, so changes made to the hosts meanwhile count. Null and
  // dotted hosts spend this time too.
  device().wait_network(resolve_us);
  IPAddress ip;
  if (host != nullptr) {
    bool asked = true;  // a dotted-decimal address is no question to a name server
    auto it = core_->hosts.find(host);
    // Registered names are tried first, so an entry whose name is dotted text overrides its
    // literal address.
    if (it != core_->hosts.end()) {
      if (it->second.resolvable) ip = it->second.ip;
    } else if (parse_dotted(host, ip)) {
      asked = false;
    } else {
      ip = IPAddress();
    }
    // A failed lookup is metered too, without the address record. For a 4-character name the
    // question is 22 bytes and the answer 38, or 22 when unresolved.
    if (asked) core_->air.lookup(std::strlen(host), static_cast<bool>(ip), net_now());
  }
  if (!ip) ++core_->stats.resolve_failures;
  return ip;
}

void Network::peer_send(uint64_t conn_id, const uint8_t* data, size_t len) {
  core_->peer_send(conn_id, data, len);
}

void Network::peer_close(uint64_t conn_id) {
  core_->peer_close(conn_id);
}

bool Network::peer_open(uint64_t conn_id) const {
  return core_->peer_open(conn_id);
}

}  // namespace sim
