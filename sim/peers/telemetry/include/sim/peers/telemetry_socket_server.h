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
  uint16_t http_port = 8081;  // beside dash-server's 8080, so that both run with their defaults
  uint16_t udp_port = 9012;
  std::string token;
  TelemetryFault fault = TelemetryFault::kNone;
  uint32_t slow_answer_ms = 6000;
  uint32_t idle_request_ms = 200;  // a text request without "|end" is handled after this quiet
  uint32_t linger_ms = 5000;       // how long an answered connection is drained before closing
  std::string error_reason = "service unavailable";

  // Bounds of a server that anyone who reaches its ports may send to (README, "Limits").
  // Client connections open at once, kept below the process's descriptor limit; one more is
  // answered busy and closed.
  size_t max_connections = 256;
  // A connection whose client has sent nothing for this long, or whose request is not whole
  // this long after it opened, is answered "timeout" and closed.
  uint32_t idle_close_ms = 30000;
  uint32_t request_ms = 60000;
  // After the system refuses to accept (descriptors exhausted), accepting pauses this long,
  // doubling while it keeps failing, up to 16 times as long; connections already open are
  // served meanwhile.
  uint32_t accept_pause_ms = 100;
  TelemetryLimits limits = TelemetryLimits::standalone();
};

class TelemetrySocketServer {
 public:
  // Each handled request is written to `log` as one line, and each finding as a line
  // "FINDING <time_us> <channel> <message>" as it is made (`log` may be null). The server's own
  // events (the connection limit reached, accepts paused) are lines "<time_us> server <what>".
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
  // The connection limit in force: max_connections, lowered at open() to stay 16 below the
  // process's descriptor limit.
  size_t max_connections() const { return max_connections_; }

  // Waits up to `timeout_ms` for sockets or timers and handles what is ready.
  void poll_once(int timeout_ms);

  const TelemetryService& service() const { return service_; }
  // Microseconds since the server was made, the time of its log.
  uint64_t now_us() const;

  // What the server holds and has done, for its tests and a person watching it.
  size_t connection_count() const { return connections_.size(); }
  size_t buffered_bytes() const;  // request and answer bytes held for open connections
  uint64_t turned_away() const { return turned_away_; }
  uint64_t accept_failures() const { return accept_failures_; }
  bool accepting_paused() const { return paused_until_us_ != 0; }

 private:
  struct Connection;
  void accept_on(int listen_fd, bool http);
  void pause_accepting(int error);
  void turn_away(int fd, bool http);
  void read_from(Connection& c);
  void handle(Connection& c);
  void time_out(Connection& c, const char* why);
  void flush_to(Connection& c);
  // What is due for the connection at `t`: its request handled or timed out, its answer sent,
  // its end.
  void advance(Connection& c, uint64_t t);
  void close_finished();
  // The earliest timer at or after `now`, `limit` at the latest.
  uint64_t next_timer_us(uint64_t now, uint64_t limit) const;
  void take_datagrams();
  void server_line(const std::string& what);
  std::string garble(uint64_t n) const;

  SocketServerOptions options_;
  std::ostream* log_;
  TelemetryService service_;
  std::string error_;
  int text_fd_ = -1, http_fd_ = -1, udp_fd_ = -1;
  uint16_t text_port_ = 0, http_port_ = 0, udp_port_ = 0;
  size_t max_connections_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;
  uint64_t accepted_ = 0;
  uint64_t turned_away_ = 0;
  uint64_t turned_away_at_limit_ = 0;  // since the limit was last reached
  bool at_limit_ = false;
  uint64_t accept_failures_ = 0;
  uint64_t paused_until_us_ = 0;  // 0: accepting
  uint32_t pause_ms_ = 0;         // the next pause's length
  std::vector<char> datagram_;
  int64_t start_ns_ = 0;
};

}  // namespace sim
