// The Telemetry server on real sockets, for the standalone telemetry-server: the text protocol
// on TCP, the HTTP API on TCP and text datagrams on UDP, single-threaded around poll().
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/peers/telemetry_peer.h"
#include "sim/peers/telemetry_service.h"

namespace sim {

struct SocketServerOptions {
  std::string bind_address = "127.0.0.1";
  uint16_t text_port = 9012;  // 0: any free port
  uint16_t http_port = 8080;
  uint16_t udp_port = 9012;
  std::string token;
  TelemetryFault fault = TelemetryFault::kNone;
  uint32_t slow_answer_ms = 6000;
  uint32_t idle_request_ms = 200;  // a text request without "|end" is handled after this quiet
  uint32_t linger_ms = 5000;       // how long an answered connection is drained before closing
  std::string error_reason = "service unavailable";
};

class TelemetrySocketServer {
 public:
  // Each handled request is written to `log` as one line, and each finding as a line
  // "FINDING <time_us> <channel> <message>" as it is made (`log` may be null).
  TelemetrySocketServer(SocketServerOptions options, std::ostream* log);
  ~TelemetrySocketServer();
  TelemetrySocketServer(const TelemetrySocketServer&) = delete;
  TelemetrySocketServer& operator=(const TelemetrySocketServer&) = delete;

  // Binds and listens; false, with the reason in error(), when a socket cannot be opened.
  bool open();
  const std::string& error() const { return error_; }
  // The ports actually bound (useful with port 0).
  uint16_t text_port() const { return text_port_; }
  uint16_t http_port() const { return http_port_; }
  uint16_t udp_port() const { return udp_port_; }

  // Waits up to `timeout_ms` for sockets or timers and handles what is ready.
  void poll_once(int timeout_ms);

  const TelemetryService& service() const { return service_; }
  // Microseconds since the server was made, the time of its log.
  uint64_t now_us() const;

 private:
  struct Connection;
  void accept_on(int listen_fd, bool http);
  void read_from(Connection& c);
  void handle(Connection& c);
  void flush_to(Connection& c);
  void take_datagrams();
  void print_new_log_lines();
  std::string garble(uint64_t n) const;

  SocketServerOptions options_;
  std::ostream* log_;
  TelemetryService service_;
  std::string error_;
  int text_fd_ = -1, http_fd_ = -1, udp_fd_ = -1;
  uint16_t text_port_ = 0, http_port_ = 0, udp_port_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;
  uint64_t accepted_ = 0;
  size_t printed_ = 0;
  int64_t start_ns_ = 0;
};

}  // namespace sim
