// The Dash server on real sockets, for the standalone dash-server: DashService over TCP,
// single-threaded around poll(), timed by the monotonic clock since start.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/peers/dash_service.h"

namespace sim {

struct DashSocketOptions {
  std::string bind_address = "127.0.0.1";
  uint16_t port = 8080;  // 0: any free port
};

class DashSocketServer : private DashServiceLink {
 public:
  // Every new frame-log line is written to `log` (may be null).
  DashSocketServer(DashPeerOptions peer, DashSocketOptions options, std::ostream* log);
  ~DashSocketServer() override;
  DashSocketServer(const DashSocketServer&) = delete;
  DashSocketServer& operator=(const DashSocketServer&) = delete;

  // Binds and listens; false, with the reason in error(), when the socket cannot be opened.
  bool open();
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }

  // Waits up to `timeout_ms` for sockets or due work and handles what is ready.
  void poll_once(int timeout_ms);
  // Microseconds since the server was made: the service's clock.
  uint64_t now_us() const;

  DashService& service() { return service_; }

 private:
  struct Connection;
  void send(uint64_t conn, const std::string& bytes) override;
  void close(uint64_t conn) override;
  Connection* find(uint64_t conn);
  void accept_new();
  void read_from(Connection& c);
  void flush_to(Connection& c);
  void print_new_lines();

  DashService service_;
  DashSocketOptions options_;
  std::ostream* log_;
  std::string error_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;
  uint64_t next_conn_ = 0;
  size_t printed_ = 0;
  int64_t start_ns_ = 0;
};

}  // namespace sim
