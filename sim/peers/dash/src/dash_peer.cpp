// The Dash peer on the simulated device's network.
#include "sim/peers/dash_peer.h"

#include <utility>

#include "sim/device.h"

namespace sim {

// One accepted device connection: forwards its bytes and its close to the service.
class DashPeer::Session : public TcpSession {
 public:
  // The session can outlive the peer, so it holds a weak pointer to the peer's alive_ and tests it
  // before touching peer_.
  Session(DashPeer& peer, uint64_t conn, std::weak_ptr<bool> alive)
      : peer_(peer), conn_(conn), alive_(std::move(alive)) {}
  void on_data(const uint8_t* data, size_t len) override {
    // With no sending time given, the arrival time stands in for it, and pacing is then judged by
    // arrivals.
    on_data_sent_at(data, len, device().clock().now());
  }
  void on_data_sent_at(const uint8_t* data, size_t len, TimeUs sent_at) override {
    if (alive_.expired()) return;
    peer_.service_.on_data(conn_, data, len, device().clock().now(), sent_at);
    peer_.arm();
  }
  void on_closed() override {
    if (alive_.expired()) return;
    peer_.service_.on_closed(conn_, device().clock().now());
    peer_.conns_.erase(conn_);
  }

 private:
  DashPeer& peer_;
  uint64_t conn_;
  std::weak_ptr<bool> alive_;
};

DashPeer::DashPeer(DashPeerOptions options) : service_(std::move(options)) {
  service_.set_link(this);
}

DashPeer::~DashPeer() {
  // Reset first, so that sessions and scheduled events that come later find it expired and leave
  // the peer alone.
  alive_.reset();
  detach();
}

void DashPeer::attach(const std::string& host, IPAddress ip, uint16_t port) {
  Network& net = device().net();
  if (!host.empty()) net.add_host(host, ip);
  net.listen_tcp(ip, port, this);
  attached_ = true;
  ip_ = ip;
  port_ = port;
  // A reset device has a new network and scheduler: old connections and events are gone.
  conns_.clear();
  // Without this, arm() would take a wake-up lost with the old scheduler for a pending one and
  // might schedule nothing.
  armed_at_ = UINT64_MAX;
  arm();
}

void DashPeer::detach() {
  if (!attached_) return;
  device().net().unlisten(ip_, port_);
  attached_ = false;
}

void DashPeer::operator_write(TimeUs at, int pin, const std::string& value, bool hold) {
  service_.operator_write(at, pin, value, hold);
  arm();
}

void DashPeer::inject(TimeUs at, DashInjection injection) {
  service_.inject(at, std::move(injection));
  arm();
}

std::unique_ptr<TcpSession> DashPeer::accept(std::shared_ptr<TcpConnection> conn) {
  const uint64_t id = ++next_conn_;
  // Stored before on_open, so that the service can already send to or close this id.
  conns_[id] = std::move(conn);
  service_.on_open(id, device().clock().now());
  arm();
  return std::make_unique<Session>(*this, id, alive_);
}

void DashPeer::send(uint64_t conn, const std::string& bytes) {
  auto it = conns_.find(conn);
  if (it != conns_.end()) it->second->send(bytes);
}

void DashPeer::close(uint64_t conn) {
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  it->second->close();
  conns_.erase(it);
}

// Keeps a wake-up at the service's earliest due time. A new event is added just when it would come
// before the armed one; work already overdue is run at the present time.
void DashPeer::arm() {
  const TimeUs due = service_.next_due();
  if (due == UINT64_MAX || due >= armed_at_) return;
  const TimeUs now = device().clock().now();
  const TimeUs at = due > now ? due : now;
  armed_at_ = at;
  std::weak_ptr<bool> alive = alive_;
  device().scheduler().at(at, [this, alive, at] {
    if (alive.expired()) return;
    // A later event that was overtaken by an earlier one still fires, but it must not clear the
    // mark of another wake-up. Its run_due call does no harm, as it runs what is due and no more.
    if (armed_at_ == at) armed_at_ = UINT64_MAX;
    service_.run_due(device().clock().now());
    arm();
  });
}

}  // namespace sim
