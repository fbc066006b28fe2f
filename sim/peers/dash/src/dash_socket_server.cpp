// The Dash server on real sockets.
#include "sim/peers/dash_socket_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace sim {

namespace {

// Descriptors kept for the process's own use (standard streams, the listener, the accept of a
// connection over the limit, the libraries').
constexpr size_t kSpareDescriptors = 16;
constexpr uint32_t kFirstAcceptPauseMs = 50;
constexpr uint32_t kLongestAcceptPauseMs = 1000;
// Input read from one connection in one round, so that a fast sender does not starve the rest.
constexpr size_t kReadChunk = 2048;
constexpr int kReadsPerRound = 16;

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
DashPeerOptions for_sockets(DashPeerOptions peer, const DashSocketOptions& options) {
  if (peer.pacing_tolerance_us == 0) peer.pacing_tolerance_us = 20000;
  peer.history = options.history;
  return peer;
}

bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

struct DashSocketServer::Connection {
  enum class State : uint8_t {
    kOpen,      // frames go to the service
    kClosing,   // the service closed it: its last answers go out, its input is dropped
    kDraining,  // our side is shut: the client's input is dropped until it hangs up
  };
  int fd = -1;
  uint64_t id = 0;
  std::string out;
  State state = State::kOpen;
  uint64_t gone_by = 0;   // a closing connection is closed by then whatever happens
  bool overflow = false;  // the client left more than output_limit of answers untaken
  bool done = false;
};

DashSocketServer::DashSocketServer(DashPeerOptions peer, DashSocketOptions options,
                                   std::ostream* log)
    : service_(for_sockets(std::move(peer), options)),
      options_(std::move(options)),
      log_(log),
      start_ns_(steady_ns()) {
  service_.set_link(this);
  // Lines are printed as they are made; the service keeps only its history of them.
  if (log_ != nullptr)
    service_.set_log_sink([this](const std::string& line) { *log_ << line << '\n'; });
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
  // Every connection holds a descriptor: the limit leaves room for the process's own.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const size_t fit = files.rlim_cur > 2 * kSpareDescriptors
                           ? static_cast<size_t>(files.rlim_cur) - kSpareDescriptors
                           : static_cast<size_t>(files.rlim_cur) / 2;
    if (options_.max_connections > fit) {
      note("server: " + std::to_string(files.rlim_cur) + " descriptors allowed: at most " +
           std::to_string(fit) + " connections (not " + std::to_string(options_.max_connections) +
           ")");
      options_.max_connections = std::max<size_t>(fit, 1);
    }
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted connections inherit the listener's buffers.
  if (options_.socket_buffer > 0) {
    setsockopt(listen_fd_, SOL_SOCKET, SO_SNDBUF, &options_.socket_buffer,
               sizeof options_.socket_buffer);
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options_.socket_buffer,
               sizeof options_.socket_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.bind_address.c_str(), &addr.sin_addr) != 1) {
    error_ = "not an IPv4 address: " + options_.bind_address;
    return false;
  }
  // The system's usual backlog: many devices logging in at once wait in it, not in SYN retries.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, SOMAXCONN) != 0) {
    error_ = "cannot listen on " + options_.bind_address + ":" + std::to_string(options_.port) +
             ": " + std::strerror(errno);
    return false;
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  set_nonblocking(listen_fd_);
  if (log_ != nullptr) log_->flush();
  return true;
}

int DashSocketServer::wait_ms(int timeout_ms, uint64_t now, bool accepting) const {
  uint64_t wake = service_.next_due();
  if (!accepting) wake = std::min(wake, accept_paused_until_);
  for (const auto& c : connections_) {
    if (c->state != Connection::State::kOpen) wake = std::min(wake, c->gone_by);
  }
  if (wake == UINT64_MAX) return timeout_ms;
  const uint64_t wait = wake > now ? (wake - now + 999) / 1000 : 0;
  return wait < static_cast<uint64_t>(timeout_ms) ? static_cast<int>(wait) : timeout_ms;
}

std::vector<pollfd> DashSocketServer::poll_set(bool accepting) const {
  // The listener is left out while accepting pauses, so that a pending connection that cannot
  // be taken does not wake the loop again and again.
  std::vector<pollfd> fds;
  fds.push_back(pollfd{accepting ? listen_fd_ : -1, POLLIN, 0});
  for (const auto& c : connections_) {
    short events = 0;
    // An open connection's input waits while its answers pile up untaken.
    if (c->state != Connection::State::kOpen || c->out.size() < options_.output_pause) {
      events = POLLIN;
    }
    if (!c->out.empty() && c->state != Connection::State::kDraining) events |= POLLOUT;
    fds.push_back(pollfd{c->fd, events, 0});
  }
  fds.push_back(pollfd{watch_fd_, POLLIN, 0});  // a negative descriptor is left out by poll()
  return fds;
}

void DashSocketServer::poll_once(int timeout_ms) {
  const uint64_t now = now_us();
  const bool accepting = now >= accept_paused_until_;
  std::vector<pollfd> fds = poll_set(accepting);
  if (::poll(fds.data(), fds.size(), wait_ms(timeout_ms, now, accepting)) < 0 && errno != EINTR) {
    return;
  }

  // Connections accepted now are not in `fds`; they are looked at on the next poll.
  const size_t polled = connections_.size();
  if ((fds[0].revents & POLLIN) != 0) accept_new();
  for (size_t i = 1; i <= polled; ++i) {
    Connection& c = *connections_[i - 1];
    if ((fds[i].revents & POLLOUT) != 0) flush_to(c);
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_from(c);
  }
  if (watch_fd_ >= 0 && fds[polled + 1].revents != 0 && !on_watch_()) watch_fd_ = -1;
  service_.run_due(now_us());
  const uint64_t after = now_us();
  for (auto& c : connections_) {
    drop_if_overflowed(*c);
    flush_to(*c);
    advance_closing(*c, after);
  }
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [](const std::unique_ptr<Connection>& c) { return c->done; }),
                     connections_.end());
  if (at_limit_ && connections_.size() < options_.max_connections) {
    at_limit_ = false;
    note("server: below the limit of " + std::to_string(options_.max_connections) +
         " connections again; " + std::to_string(refused_in_episode_) + " closed at once");
  }
  if (log_ != nullptr) log_->flush();
}

void DashSocketServer::watch(int fd, std::function<bool()> on_ready) {
  watch_fd_ = fd;
  on_watch_ = std::move(on_ready);
}

void DashSocketServer::accept_new() {
  for (;;) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &from_len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) pause_accepting(errno);
      return;
    }
    if (accept_backoff_ms_ != 0) {
      accept_backoff_ms_ = 0;
      note("server: accepting again");
    }
    if (connections_.size() >= options_.max_connections) {
      refuse(fd);
      continue;
    }
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->id = ++next_conn_;
    connections_.push_back(std::move(c));
    service_.on_open(next_conn_, now_us(), address);
  }
}

void DashSocketServer::refuse(int fd) {
  ::close(fd);
  ++stats_.refused;
  ++refused_in_episode_;
  if (at_limit_) return;  // one line per stretch at the limit
  at_limit_ = true;
  refused_in_episode_ = 1;
  note("server: " + std::to_string(options_.max_connections) +
       " connections open, the limit: new ones are closed at once");
}

void DashSocketServer::pause_accepting(int error) {
  ++stats_.accept_failures;
  const bool first = accept_backoff_ms_ == 0;
  accept_backoff_ms_ =
      first ? kFirstAcceptPauseMs : std::min(accept_backoff_ms_ * 2, kLongestAcceptPauseMs);
  accept_paused_until_ = now_us() + uint64_t{accept_backoff_ms_} * 1000;
  // One line when the trouble starts; the open connections are served meanwhile.
  if (first) {
    note(std::string("server: accept failed (") + std::strerror(error) +
         (out_of_resources(error) ? "); new connections wait, retried with pauses of up to " +
                                        std::to_string(kLongestAcceptPauseMs) + " ms"
                                  : "); retried shortly"));
  }
}

void DashSocketServer::read_from(Connection& c) {
  if (c.done) return;
  uint8_t buf[kReadChunk];
  for (int round = 0; round < kReadsPerRound; ++round) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      // A closing connection's input is dropped: the service has done with it.
      if (c.state == Connection::State::kOpen) {
        service_.on_data(c.id, buf, static_cast<size_t>(n), now_us());
      }
      drop_if_overflowed(c);
      if (c.done) return;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // The client closed (or the socket failed).
    const bool was_open = c.state == Connection::State::kOpen;
    finish(c);
    if (was_open) service_.on_closed(c.id, now_us());
    return;
  }
}

void DashSocketServer::flush_to(Connection& c) {
  if (c.done || c.fd < 0) return;
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    c.out.erase(0, static_cast<size_t>(n));
  }
}

void DashSocketServer::advance_closing(Connection& c, uint64_t now) {
  if (c.done || c.state == Connection::State::kOpen) return;
  if (now >= c.gone_by) {
    finish(c);
    return;
  }
  if (c.state == Connection::State::kClosing && c.out.empty()) {
    // Our side ends after the last answer; reading on until the client hangs up keeps an
    // unread byte of its from turning the close into a reset that could lose that answer.
    ::shutdown(c.fd, SHUT_WR);
    c.state = Connection::State::kDraining;
  }
}

void DashSocketServer::drop_if_overflowed(Connection& c) {
  if (!c.overflow || c.done) return;
  // Closed without its answers: they are what it would not take.
  finish(c);
  service_.close(c.id, now_us(),
                 "over " + std::to_string(options_.output_limit) + " bytes of answers untaken");
}

void DashSocketServer::finish(Connection& c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.out.clear();
  c.done = true;
}

DashSocketServer::Connection* DashSocketServer::find(uint64_t conn) {
  for (auto& c : connections_) {
    if (c->id == conn && !c->done) return c.get();
  }
  return nullptr;
}

void DashSocketServer::send(uint64_t conn, const std::string& bytes) {
  Connection* c = find(conn);
  if (c == nullptr || c->overflow) return;
  if (c->out.size() + bytes.size() > options_.output_limit) {
    c->overflow = true;  // closed once the service's work of this round is done
    c->out.clear();
    return;
  }
  c->out += bytes;
}

bool DashSocketServer::accepts_more(uint64_t conn) const {
  for (const auto& c : connections_) {
    if (c->id == conn) return !c->done && !c->overflow;
  }
  return false;
}

void DashSocketServer::close(uint64_t conn) {
  Connection* c = find(conn);
  if (c == nullptr || c->state != Connection::State::kOpen) return;
  c->state = Connection::State::kClosing;
  c->gone_by = now_us() + uint64_t{options_.linger_ms} * 1000;
}

void DashSocketServer::note(const std::string& text) {
  service_.note(now_us(), text);
}

DashSocketServer::Stats DashSocketServer::stats() const {
  Stats s = stats_;
  s.open = connections_.size();
  for (const auto& c : connections_) s.unsent += c->out.size();
  return s;
}

}  // namespace sim
