// The in-memory network of the simulated device: names, TCP and UDP endpoints served by
// in-process peers, per-endpoint latency and fault injection. Everything happens in virtual
// time; a peer acts inside scheduler events. NETWORK.md next to this folder explains it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "device/net.h"
#include "sim/air_meter.h"
#include "sim/clock.h"

namespace sim {

struct NetworkCore;  // the state behind one Network, replaced on reset()

// The server side of one accepted TCP connection, handed to a peer session. Safe to use after
// the connection has ended or the network was reset: the calls then do nothing.
class TcpConnection {
 public:
  // Queues bytes towards the device; they become readable after the link latency.
  void send(const uint8_t* data, size_t len);
  void send(const std::string& bytes) {
    send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // The peer closes: the device reads what was already sent, then sees the connection gone.
  // The session gets no more data and no on_closed().
  void close();
  // True until the peer closes or the device's close has reached the peer.
  bool open() const;
  // Numbers connections 1, 2, 3, ... in the order they were accepted since the last reset.
  uint64_t id() const { return id_; }

 private:
  friend struct NetworkCore;
  TcpConnection(std::weak_ptr<NetworkCore> core, uint64_t id) : core_(std::move(core)), id_(id) {}
  std::weak_ptr<NetworkCore> core_;  // expires when the network is reset or destroyed
  uint64_t id_;
};

// Implemented by a peer: one object per accepted connection, owned by the network until the
// connection has ended on both sides.
class TcpSession {
 public:
  virtual ~TcpSession() = default;
  // Bytes written by the device, delivered at their arrival time.
  virtual void on_data(const uint8_t* data, size_t len) = 0;
  // The same, with the time the device wrote them, for a peer that judges the device's own
  // timing whatever the link's latency. Delivery goes through this one.
  virtual void on_data_sent_at(const uint8_t* data, size_t len, TimeUs sent_at) {
    (void)sent_at;
    on_data(data, len);
  }
  // The device closed the connection (stop(), or connect() on the same client) and the peer
  // had not closed it first. Called once, at the close's arrival time.
  virtual void on_closed() {}
};

// Implemented by a peer server listening on an endpoint.
class TcpService {
 public:
  virtual ~TcpService() = default;
  // Called when a device connection completes. Returning null refuses it (connect gives 0).
  virtual std::unique_ptr<TcpSession> accept(std::shared_ptr<TcpConnection> conn) = 0;
};

// Implemented by a peer that receives datagrams.
class UdpService {
 public:
  virtual ~UdpService() = default;
  virtual void on_datagram(uint16_t from_port, const uint8_t* data, size_t len) = 0;
};

// Faults and timing of one endpoint (address and port); set by scenarios and tests. Changes
// take effect for the next operation; the stall flag is read whenever the device looks.
struct LinkConfig {
  uint32_t latency_us = 30000;           // one-way delivery time of bytes, closes, datagrams
  uint32_t connect_us = 200000;          // time a successful connect blocks the device
  uint32_t refused_connect_us = 200000;  // time a refused connect blocks the device
  bool refuse = false;                   // connection refused
  bool stall = false;            // bytes (and a close) from the peer are held back while set
  uint32_t short_write_max = 0;  // a device write sends at most this many bytes (0: all)
  bool write_error = false;      // device TCP writes return 0, UDP sends fail with -1
};

class Network {
 public:
  Network();
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Forgets hosts, listeners, links, connections and counters; restores the defaults. Handles
  // and TcpConnection objects from before become stale and harmless.
  void reset();

  // Name resolution. Unknown names do not resolve; dotted-decimal text resolves to itself.
  void add_host(const std::string& name, IPAddress ip);
  void set_resolvable(const std::string& name, bool resolvable);
  // A name this network answers for (whether or not it resolves at the moment).
  bool knows_host(const std::string& name) const;
  // Some TCP or UDP listener serves this address.
  bool serves(IPAddress ip) const;
  uint32_t resolve_us = 50000;  // time a resolution blocks the device

  // Endpoints. A service pointer must stay valid until unlisten() or reset().
  void listen_tcp(IPAddress ip, uint16_t port, TcpService* service);
  void listen_udp(IPAddress ip, uint16_t port, UdpService* service);
  // Stops both listeners of the endpoint; open connections stay.
  void unlisten(IPAddress ip, uint16_t port);
  // The endpoint's faults and timing, made from default_link on first use.
  LinkConfig& link(IPAddress ip, uint16_t port);
  LinkConfig default_link;

  // The peer side closes every open connection to the endpoint (no on_closed()).
  void drop_connections(IPAddress ip, uint16_t port);
  // The device lost its sockets (a restart): each TCP connection it holds closes as with
  // stop(), so its session hears on_closed() after the latency, and every UDP port is freed.
  void close_device_sockets();
  // Connections the device has open (not yet closed by it), for tests and reports.
  size_t open_connections() const;

  // Counters for reports and tests.
  struct Stats {
    uint64_t connects_ok = 0, connects_refused = 0, resolve_failures = 0;
    uint64_t bytes_up = 0, bytes_down = 0, datagrams = 0;
    uint64_t datagrams_lost = 0;  // sent to an endpoint with no listener
    uint64_t write_errors = 0, short_writes = 0;
    uint64_t device_closes = 0, peer_closes = 0;
  };
  const Stats& stats() const;
  // What crossed the air and the modem's time on it (air_meter.h); set its counting after a
  // reset, which makes it new.
  AirMeter& air();
  const AirMeter& air() const;

  // Device side, called through the in-memory socket backend (sim/socket_backend.h). Handles
  // are positive and never reused within a process, so a stale handle finds nothing.
  IPAddress device_resolve(const char* host);               // blocks resolve_us
  int32_t device_tcp_connect(IPAddress ip, uint16_t port);  // blocks; -1 on failure
  bool device_tcp_open(int32_t handle) const;        // established, the peer's close not yet seen
  size_t device_tcp_readable(int32_t handle) const;  // bytes readable now
  size_t device_tcp_take(int32_t handle, uint8_t* buf, size_t len);
  size_t device_tcp_write(int32_t handle, const uint8_t* buf, size_t len);
  void device_tcp_close(int32_t handle);
  // Advances the clock until bytes are readable or `deadline`; true when readable.
  bool device_tcp_wait(int32_t handle, TimeUs deadline);
  int32_t device_udp_bind(uint16_t port);  // -1 when the port is taken
  // Returns the bytes sent, -1 on a local failure.
  int device_udp_send(int32_t handle, IPAddress ip, uint16_t port, const uint8_t* buf, size_t len);
  void device_udp_close(int32_t handle);

  // Peer side by connection id; the same as the calls on TcpConnection.
  void peer_send(uint64_t conn_id, const uint8_t* data, size_t len);
  void peer_close(uint64_t conn_id);
  bool peer_open(uint64_t conn_id) const;

  // A device socket that is open with nothing to read stays so until something
  // arrives for it or the device itself acts on a socket. A firmware polls its sockets on every
  // pass of its loop, so the platform keeps that finding (a quiet mark) and answers from it
  // while it holds. A mark is never 0.
  uint64_t device_tcp_quiet_mark(int32_t handle) const;  // 0 unless the socket is quiet now
  bool still_quiet(uint64_t mark) const { return mark == changes_; }
  // Something that the device's sockets see may have changed: every mark so far lapses.
  void changed() { changes_ += 2; }

 private:
  // The device's close of `handle`; `on_air` false for a device that lost power, which sends
  // nothing.
  void close_device_socket(int32_t handle, bool on_air);

  std::shared_ptr<NetworkCore> core_;
  uint64_t changes_ = 1;  // odd, so that no mark is ever 0
};

}  // namespace sim
