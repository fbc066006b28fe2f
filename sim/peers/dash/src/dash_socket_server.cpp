// The Dash server on real sockets.
#include "sim/peers/dash_socket_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace sim {

namespace {

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void set_nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

// Real sockets show arrival times only, which the network may bunch: pacing gaps up to 20 ms
// short are forgiven unless the caller chose otherwise.
DashPeerOptions with_tolerance(DashPeerOptions peer) {
  if (peer.pacing_tolerance_us == 0) peer.pacing_tolerance_us = 20000;
  return peer;
}

}  // namespace

struct DashSocketServer::Connection {
  int fd = -1;
  uint64_t id = 0;
  std::string out;
  bool closing = false;  // close once `out` is written
  bool done = false;
};

DashSocketServer::DashSocketServer(DashPeerOptions peer, DashSocketOptions options,
                                   std::ostream* log)
    : service_(with_tolerance(std::move(peer))),
      options_(std::move(options)),
      log_(log),
      start_ns_(steady_ns()) {
  service_.set_link(this);
}

DashSocketServer::~DashSocketServer() {
  for (auto& c : connections_) {
    if (c->fd >= 0) ::close(c->fd);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

uint64_t DashSocketServer::now_us() const {
  return static_cast<uint64_t>((steady_ns() - start_ns_) / 1000);
}

bool DashSocketServer::open() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.bind_address.c_str(), &addr.sin_addr) != 1) {
    error_ = "not an IPv4 address: " + options_.bind_address;
    return false;
  }
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 8) != 0) {
    error_ = "cannot listen on " + options_.bind_address + ":" + std::to_string(options_.port) +
             ": " + std::strerror(errno);
    return false;
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  set_nonblocking(listen_fd_);
  return true;
}

void DashSocketServer::poll_once(int timeout_ms) {
  const uint64_t due = service_.next_due();
  const uint64_t now = now_us();
  if (due != UINT64_MAX) {
    const uint64_t wait_ms = due > now ? (due - now + 999) / 1000 : 0;
    if (wait_ms < static_cast<uint64_t>(timeout_ms)) timeout_ms = static_cast<int>(wait_ms);
  }

  std::vector<pollfd> fds;
  fds.push_back(pollfd{listen_fd_, POLLIN, 0});
  for (const auto& c : connections_) {
    const short events = static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT));
    fds.push_back(pollfd{c->fd, events, 0});
  }
  if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) return;

  if (fds[0].revents & POLLIN) accept_new();
  // Connections accepted just now are not in `fds`; they are looked at on the next poll.
  for (size_t i = 1; i < fds.size(); ++i) {
    Connection& c = *connections_[i - 1];
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_from(c);
  }
  service_.run_due(now_us());
  for (auto& c : connections_) flush_to(*c);
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [](const std::unique_ptr<Connection>& c) { return c->done; }),
                     connections_.end());
  print_new_lines();
}

void DashSocketServer::accept_new() {
  for (;;) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const int fd = ::accept(listen_fd_, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (fd < 0) return;
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    set_nonblocking(fd);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->id = ++next_conn_;
    connections_.push_back(std::move(c));
    service_.on_open(next_conn_, now_us(), address);
  }
}

void DashSocketServer::read_from(Connection& c) {
  if (c.done) return;
  uint8_t buf[2048];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      service_.on_data(c.id, buf, static_cast<size_t>(n), now_us());
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // The device closed (or the socket failed).
    service_.on_closed(c.id, now_us());
    ::close(c.fd);
    c.fd = -1;
    c.done = true;
    return;
  }
}

void DashSocketServer::flush_to(Connection& c) {
  if (c.done) return;
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    c.out.erase(0, static_cast<size_t>(n));
  }
  if (c.closing && c.out.empty()) {
    ::close(c.fd);
    c.fd = -1;
    c.done = true;
  }
}

DashSocketServer::Connection* DashSocketServer::find(uint64_t conn) {
  for (auto& c : connections_) {
    if (c->id == conn && !c->done) return c.get();
  }
  return nullptr;
}

void DashSocketServer::send(uint64_t conn, const std::string& bytes) {
  if (Connection* c = find(conn)) c->out += bytes;
}

void DashSocketServer::close(uint64_t conn) {
  if (Connection* c = find(conn)) c->closing = true;
}

void DashSocketServer::print_new_lines() {
  const std::vector<std::string>& lines = service_.frame_log();
  for (; printed_ < lines.size(); ++printed_) {
    if (log_ != nullptr) *log_ << lines[printed_] << '\n' << std::flush;
  }
}

}  // namespace sim
