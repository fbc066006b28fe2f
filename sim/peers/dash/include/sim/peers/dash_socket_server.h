// The Dash server on real sockets, for the standalone dash-server: DashService over TCP,
// single-threaded around poll(), timed by the monotonic clock since start.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/peers/dash_service.h"

namespace sim {

struct DashSocketOptions {
  std::string bind_address = "127.0.0.1";
  uint16_t port = 8080;  // 0: any free port
  // Connections open at once, those being closed included. One over the limit is accepted and
  // closed at once. Lowered at open() to fit the process's descriptor limit.
  size_t max_connections = 256;
  // Frame-log lines, frames and findings that service() keeps (DashPeerOptions::history).
  size_t history = 100;
  // Answers a client has not taken: from `output_pause` bytes on, none of its input is read
  // until it takes them; past `output_limit` its connection is closed.
  size_t output_pause = 64 * 1024;
  size_t output_limit = 1024 * 1024;
  // The kernel's send and receive buffers of each connection (SO_SNDBUF, SO_RCVBUF), so that the
  // memory a client that does not read pins in the kernel is bounded too; 0: the system's.
  int socket_buffer = 64 * 1024;
  // A connection the server closes has this long to take its last answer and hang up.
  uint32_t linger_ms = 2000;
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

  // Polls `fd` (standard input, say) along with the sockets: `on_ready` runs when it is readable,
  // at its end or on an error, before the round's due work; once it returns false the
  // descriptor is no longer polled, so an input at its end does not wake the loop again.
  void watch(int fd, std::function<bool()> on_ready);

  // Waits up to `timeout_ms` for sockets or due work and handles what is ready.
  void poll_once(int timeout_ms);
  // Microseconds since the server was made: the service's clock.
  uint64_t now_us() const;

  DashService& service() { return service_; }

  struct Stats {
    size_t open = 0;             // connections holding a descriptor now
    size_t refused = 0;          // accepted over the limit and closed at once, so far
    size_t accept_failures = 0;  // accept() calls that failed for want of resources, so far
    size_t unsent = 0;           // answers not yet taken by clients, bytes
  };
  Stats stats() const;
  size_t max_connections() const { return options_.max_connections; }

 private:
  struct Connection;
  // How long poll() may wait: until due work, the end of an accept pause or of a closing
  // connection's time, and at most `timeout_ms`.
  int wait_ms(int timeout_ms, uint64_t now, bool accepting) const;
  std::vector<pollfd> poll_set(bool accepting) const;
  void send(uint64_t conn, const std::string& bytes) override;
  void close(uint64_t conn) override;
  bool accepts_more(uint64_t conn) const override;
  // Closes a connection that left more than output_limit of answers untaken.
  void drop_if_overflowed(Connection& c);
  Connection* find(uint64_t conn);
  void accept_new();
  void refuse(int fd);
  void pause_accepting(int error);
  void read_from(Connection& c);
  void flush_to(Connection& c);
  void finish(Connection& c);  // closes the descriptor; the connection is gone
  void advance_closing(Connection& c, uint64_t now);
  void note(const std::string& text);

  DashService service_;
  DashSocketOptions options_;
  std::ostream* log_;
  std::string error_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;
  uint64_t next_conn_ = 0;
  int64_t start_ns_ = 0;
  // Accepting stops for a while after accept() fails for want of descriptors or memory, and
  // each failure in a row doubles the pause.
  uint64_t accept_paused_until_ = 0;
  uint32_t accept_backoff_ms_ = 0;
  bool at_limit_ = false;          // refusing connections over the limit
  size_t refused_in_episode_ = 0;  // ... this many since the limit was reached
  Stats stats_;
  int watch_fd_ = -1;
  std::function<bool()> on_watch_;
};

}  // namespace sim
