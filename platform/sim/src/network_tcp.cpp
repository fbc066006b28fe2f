// TCP connections of the in-memory network: the device's socket operations, the peer's
// TcpConnection, and the timed delivery of bytes and closes between them.
#include <algorithm>
#include <utility>
#include <vector>

#include "network_core.h"
#include "sim/device.h"
#include "sim/network.h"

namespace sim {

// --- peer side ---

void TcpConnection::send(const uint8_t* data, size_t len) {
  if (std::shared_ptr<NetworkCore> core = core_.lock()) core->peer_send(id_, data, len);
}

void TcpConnection::close() {
  if (std::shared_ptr<NetworkCore> core = core_.lock()) core->peer_close(id_);
}

bool TcpConnection::open() const {
  std::shared_ptr<NetworkCore> core = core_.lock();
  return core != nullptr && core->peer_open(id_);
}

bool NetworkCore::peer_open(uint64_t conn_id) const {
  const TcpLink* link = find(conn_id);
  return link != nullptr && !link->peer_closed && !link->device_close_delivered;
}

void NetworkCore::peer_send(uint64_t conn_id, const uint8_t* data, size_t len) {
  TcpLink* link = find(conn_id);
  if (link == nullptr || !peer_open(conn_id) || data == nullptr || len == 0) return;
  stats.bytes_down += len;
  air.data(air_address(link->endpoint), false, len, link->air_session, net_now());
  std::vector<uint8_t> bytes(data, data + len);
  schedule(arrival(*link, link->down_tail), [conn_id, bytes = std::move(bytes)](NetworkCore& core) {
    TcpLink* l = core.find(conn_id);
    // A device that has closed its socket drops what still arrives.
    if (l != nullptr && !l->device_closed)
      l->inbox.insert(l->inbox.end(), bytes.begin(), bytes.end());
  });
}

void NetworkCore::peer_close(uint64_t conn_id) {
  TcpLink* link = find(conn_id);
  if (link == nullptr || !peer_open(conn_id)) return;
  link->peer_closed = true;
  ++stats.peer_closes;
  // The first close of a connection starts its whole teardown on the air.
  if (!link->device_closed) air.close(air_address(link->endpoint), link->air_session, net_now());
  schedule(arrival(*link, link->down_tail), [conn_id](NetworkCore& core) {
    if (TcpLink* l = core.find(conn_id)) l->peer_close_arrived = true;
  });
}

void NetworkCore::deliver_device_close(uint64_t conn_id) {
  TcpLink* link = find(conn_id);
  if (link == nullptr) return;
  const bool tell_peer = !link->peer_closed;
  link->device_close_delivered = true;
  if (tell_peer && link->session) link->session->on_closed();
  // Both ends are done: the session goes. Erase by id, as on_closed may have touched the map.
  tcp.erase(conn_id);
}

// --- device side ---

int32_t Network::device_tcp_connect(IPAddress ip, uint16_t port) {
  changed();
  const EndpointKey endpoint = endpoint_key(ip, port);
  const LinkConfig cfg = core_->link_of(endpoint);
  const bool listening = core_->tcp_services.count(endpoint) != 0;
  uint64_t refused_session = 0;
  if (!ip || !listening || cfg.refuse) {
    device().wait_network(cfg.refused_connect_us);
    ++core_->stats.connects_refused;
    // No address, no packet; otherwise a SYN answered by a reset.
    if (ip) core_->air.connect(air_address(endpoint), false, refused_session, net_now());
    return -1;
  }
  device().wait_network(cfg.connect_us);

  // The endpoint may have changed while the device waited.
  std::shared_ptr<NetworkCore> core = core_;
  auto service = core->tcp_services.find(endpoint);
  if (service == core->tcp_services.end() || service->second == nullptr ||
      core->link_of(endpoint).refuse) {
    ++core->stats.connects_refused;
    core->air.connect(air_address(endpoint), false, refused_session, net_now());
    return -1;
  }
  auto owned = std::make_unique<TcpLink>();
  TcpLink* link = owned.get();
  link->id = core->next_conn_id++;
  link->handle = next_socket_handle();
  link->endpoint = endpoint;
  link->conn = core->make_connection(link->id);
  core->tcp.emplace(link->id, std::move(owned));
  core->tcp_by_handle.emplace(link->handle, link->id);

  // The session may already send or close from inside accept().
  std::unique_ptr<TcpSession> session = service->second->accept(link->conn);
  link = core->find(link->id);
  if (!session || link == nullptr) {
    if (link != nullptr) {
      core->tcp_by_handle.erase(link->handle);
      core->tcp.erase(link->id);
    }
    ++core->stats.connects_refused;
    core->air.connect(air_address(endpoint), false, refused_session, net_now());
    return -1;
  }
  link->session = std::move(session);
  ++core->stats.connects_ok;
  core->air.connect(air_address(endpoint), true, link->air_session, net_now());
  return link->handle;
}

bool Network::device_tcp_open(int32_t handle) const {
  const TcpLink* link = core_->find_handle(handle);
  if (link == nullptr || link->device_closed) return false;
  // A stall holds back the peer's close along with its bytes.
  return !(link->peer_close_arrived && !core_->link_of(link->endpoint).stall);
}

size_t Network::device_tcp_readable(int32_t handle) const {
  const TcpLink* link = core_->find_handle(handle);
  if (link == nullptr || core_->link_of(link->endpoint).stall) return 0;
  return link->inbox.size();
}

uint64_t Network::device_tcp_quiet_mark(int32_t handle) const {
  const TcpLink* link = core_->find_handle(handle);
  // A stall needs no look: it holds back only what arrives, and every arrival ends the mark.
  if (link == nullptr || link->device_closed || link->peer_close_arrived || !link->inbox.empty()) {
    return 0;
  }
  return changes_;
}

size_t Network::device_tcp_take(int32_t handle, uint8_t* buf, size_t len) {
  TcpLink* link = core_->find_handle(handle);
  if (link == nullptr || buf == nullptr || core_->link_of(link->endpoint).stall) return 0;
  const size_t n = std::min(len, link->inbox.size());
  std::copy_n(link->inbox.begin(), n, buf);
  link->inbox.erase(link->inbox.begin(), link->inbox.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

size_t Network::device_tcp_write(int32_t handle, const uint8_t* buf, size_t len) {
  TcpLink* link = core_->find_handle(handle);
  if (link == nullptr || buf == nullptr || len == 0 || !device_tcp_open(handle)) return 0;
  const LinkConfig& cfg = core_->link_of(link->endpoint);
  if (cfg.write_error) {
    ++core_->stats.write_errors;
    return 0;
  }
  size_t n = len;
  if (cfg.short_write_max != 0 && n > cfg.short_write_max) {
    n = cfg.short_write_max;
    ++core_->stats.short_writes;
  }
  core_->stats.bytes_up += n;
  core_->air.data(air_address(link->endpoint), true, n, link->air_session, net_now());
  const uint64_t conn_id = link->id;
  const TimeUs sent_at = net_now();
  std::vector<uint8_t> bytes(buf, buf + n);
  core_->schedule(core_->arrival(*link, link->up_tail),
                  [conn_id, sent_at, bytes = std::move(bytes)](NetworkCore& core) {
                    TcpLink* l = core.find(conn_id);
                    // A peer that has closed its side takes no more data.
                    if (l == nullptr || l->peer_closed || !l->session) return;
                    l->session->on_data_sent_at(bytes.data(), bytes.size(), sent_at);
                  });
  return n;
}

void Network::device_tcp_close(int32_t handle) {
  close_device_socket(handle, true);
}

void Network::close_device_socket(int32_t handle, bool on_air) {
  TcpLink* link = core_->find_handle(handle);
  if (link == nullptr) return;
  changed();
  if (on_air && !link->peer_closed) {
    core_->air.close(air_address(link->endpoint), link->air_session, net_now());
  }
  link->device_closed = true;
  link->inbox.clear();
  core_->tcp_by_handle.erase(handle);
  ++core_->stats.device_closes;
  const uint64_t conn_id = link->id;
  core_->schedule(core_->arrival(*link, link->up_tail),
                  [conn_id](NetworkCore& core) { core.deliver_device_close(conn_id); });
}

bool Network::device_tcp_wait(int32_t handle, TimeUs deadline) {
  SimDevice& dev = device();
  const VirtualClock& clock = dev.clock();
  const Scheduler& sched = device().scheduler();
  for (;;) {
    if (device_tcp_readable(handle) > 0) return true;
    const TimeUs now = clock.now();
    if (now >= deadline) return false;
    // Step from event to event: any of them may bring bytes or lift a stall.
    const TimeUs next = std::max(now, std::min(deadline, sched.next_due()));
    dev.wait_network(next - now);
  }
}

}  // namespace sim
