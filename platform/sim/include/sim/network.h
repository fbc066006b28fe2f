// The in-memory network of the simulated device: names, TCP and UDP endpoints served by
// in-process peers, per-endpoint latency and fault injection. Everything happens in virtual
// time; a peer acts inside scheduler events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/net.h"
#include "sim/clock.h"

namespace sim {

class Network;

// The server side of one accepted TCP connection, handed to a peer session.
class TcpConnection {
 public:
  // Queues bytes towards the device; they become readable after the link latency.
  void send(const uint8_t* data, size_t len);
  void send(const std::string& bytes) {
    send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // The peer closes: the device reads what was already sent, then sees the connection gone.
  void close();
  bool open() const;
  uint64_t id() const { return id_; }

 private:
  friend class Network;
  TcpConnection(Network* net, uint64_t id) : net_(net), id_(id) {}
  Network* net_;
  uint64_t id_;
};

// Implemented by a peer: one object per accepted connection.
class TcpSession {
 public:
  virtual ~TcpSession() = default;
  // Bytes written by the device, delivered at their arrival time.
  virtual void on_data(const uint8_t* data, size_t len) = 0;
  // The device closed the connection (stop()).
  virtual void on_closed() {}
};

// Implemented by a peer server listening on an endpoint.
class TcpService {
 public:
  virtual ~TcpService() = default;
  virtual std::unique_ptr<TcpSession> accept(std::shared_ptr<TcpConnection> conn) = 0;
};

// Implemented by a peer that receives datagrams.
class UdpService {
 public:
  virtual ~UdpService() = default;
  virtual void on_datagram(uint16_t from_port, const uint8_t* data, size_t len) = 0;
};

// Faults and timing of one endpoint (address and port); set by scenarios and tests.
struct LinkConfig {
  uint32_t latency_us = 30000;        // one-way delivery time of bytes
  uint32_t connect_us = 200000;       // time a successful connect blocks the device
  uint32_t refused_connect_us = 200000;  // time a refused connect blocks the device
  bool refuse = false;                // connection refused
  bool stall = false;                 // bytes from the peer are held back while set
  uint32_t short_write_max = 0;       // a device write sends at most this many bytes (0: all)
  bool write_error = false;           // device writes return 0
};

class Network {
 public:
  void reset();

  // Name resolution. Unknown names do not resolve.
  void add_host(const std::string& name, IPAddress ip);
  void set_resolvable(const std::string& name, bool resolvable);
  uint32_t resolve_us = 50000;  // time a resolution blocks the device

  void listen_tcp(IPAddress ip, uint16_t port, TcpService* service);
  void listen_udp(IPAddress ip, uint16_t port, UdpService* service);
  void unlisten(IPAddress ip, uint16_t port);
  LinkConfig& link(IPAddress ip, uint16_t port);

  // Drops every open connection to the endpoint from the peer side.
  void drop_connections(IPAddress ip, uint16_t port);

  // Counters for reports and tests.
  struct Stats {
    uint64_t connects_ok = 0, connects_refused = 0, resolve_failures = 0;
    uint64_t bytes_up = 0, bytes_down = 0, datagrams = 0;
  };
  const Stats& stats() const { return stats_; }

  // Device side: the platform's socket backend calls these. Handles are small integers.
  IPAddress device_resolve(const char* host);
  int32_t device_tcp_connect(IPAddress ip, uint16_t port);  // -1 on failure; blocks in vtime
  bool device_tcp_open(int32_t handle) const;
  size_t device_tcp_arrived(int32_t handle) const;  // bytes readable now
  size_t device_tcp_take(int32_t handle, uint8_t* buf, size_t len);
  size_t device_tcp_write(int32_t handle, const uint8_t* buf, size_t len);
  void device_tcp_close(int32_t handle);
  // Returns the bytes handed to the peer, -1 on failure.
  int device_udp_send(IPAddress ip, uint16_t port, uint16_t from_port, const uint8_t* buf,
                      size_t len);

  // Peer side, used by TcpConnection.
  void peer_send(uint64_t conn_id, const uint8_t* data, size_t len);
  void peer_close(uint64_t conn_id);
  bool peer_open(uint64_t conn_id) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_ = make_impl();
  static std::shared_ptr<Impl> make_impl();
  Stats stats_;
};

}  // namespace sim
