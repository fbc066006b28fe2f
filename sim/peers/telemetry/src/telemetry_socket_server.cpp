// The Telemetry server on real sockets.
#include "sim/peers/telemetry_socket_server.h"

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

// Work done for one client in one round, so that none can hold up the others.
constexpr size_t kReadPerRound = 65536;
constexpr int kAcceptsPerRound = 64;
constexpr int kDatagramsPerRound = 256;
// Descriptors kept free of client connections: standard streams, the listening sockets, the
// one a busy answer needs, what the C library and sanitizers open.
constexpr size_t kDescriptorReserve = 16;
// Accepting pauses at most this many times the first pause while it keeps failing.
constexpr uint32_t kLongestPause = 16;
// The largest datagram.
constexpr size_t kDatagramBytes = 65536;

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void set_nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

// A bound socket of `type` on address:port, listening when it is a stream; -1 on failure.
int open_socket(int type, const std::string& address, uint16_t port, uint16_t* bound,
                std::string* error) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    *error = "not an IPv4 address: " + address;
    close(fd);
    return -1;
  }
  // The system's usual backlog: a burst of connections waits in it rather than being retried.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (type == SOCK_STREAM && listen(fd, SOMAXCONN) != 0)) {
    *error = "cannot bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  set_nonblocking(fd);
  return fd;
}

HttpResponse http_answer(int status, const char* reason, const std::string& detail) {
  HttpResponse r;
  r.status = status;
  r.reason = reason;
  r.body = json_detail(detail);
  return r;
}

}  // namespace

struct TelemetrySocketServer::Connection {
  std::string in;
  std::string out;
  uint64_t number = 0;
  uint64_t opened_us = 0;
  uint64_t last_data_us = 0;
  uint64_t send_at_us = 0;
  uint64_t last_sent_us = 0;
  uint64_t drain_until_us = 0;
  int fd = -1;
  bool http = false;
  bool fresh = false;     // bytes came since the request was last looked at
  bool eof = false;       // the client closed its side: nothing more to read
  bool handled = false;   // the request was answered (or refused, or timed out)
  bool blocked = false;   // the answer waits for room in the socket: the client is not reading
  bool answered = false;  // everything sent; draining until the client closes
  bool done = false;
};

TelemetrySocketServer::TelemetrySocketServer(SocketServerOptions options, std::ostream* log)
    : options_(std::move(options)),
      log_(log),
      service_(options_.token, options_.limits),
      start_ns_(steady_ns()) {
  // Findings and log lines are printed as they are made, a finding before its request's line.
  service_.set_finding_callback([this](const TelemetryFinding& finding) {
    if (log_ != nullptr) *log_ << "FINDING " << finding_line(finding) << '\n' << std::flush;
  });
  service_.set_log_callback([this](const std::string& line) {
    if (log_ != nullptr) *log_ << line << '\n' << std::flush;
  });
}

TelemetrySocketServer::~TelemetrySocketServer() {
  for (auto& c : connections_) close(c->fd);
  for (int fd : {text_fd_, http_fd_, udp_fd_}) {
    if (fd >= 0) close(fd);
  }
}

uint64_t TelemetrySocketServer::now_us() const {
  return static_cast<uint64_t>((steady_ns() - start_ns_) / 1000);
}

size_t TelemetrySocketServer::buffered_bytes() const {
  size_t n = 0;
  for (const auto& c : connections_) n += c->in.size() + c->out.size();
  return n;
}

bool TelemetrySocketServer::open() {
  max_connections_ = std::max<size_t>(options_.max_connections, 1);
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const size_t usable =
        files.rlim_cur > kDescriptorReserve + 1 ? files.rlim_cur - kDescriptorReserve : 1;
    max_connections_ = std::min(max_connections_, usable);
  }
  text_fd_ =
      open_socket(SOCK_STREAM, options_.bind_address, options_.text_port, &text_port_, &error_);
  if (text_fd_ < 0) return false;
  http_fd_ =
      open_socket(SOCK_STREAM, options_.bind_address, options_.http_port, &http_port_, &error_);
  if (http_fd_ < 0) return false;
  udp_fd_ = open_socket(SOCK_DGRAM, options_.bind_address, options_.udp_port, &udp_port_, &error_);
  return udp_fd_ >= 0;
}

void TelemetrySocketServer::server_line(const std::string& what) {
  if (log_ != nullptr) *log_ << log_time(now_us()) << " server " << what << '\n' << std::flush;
}

void TelemetrySocketServer::accept_on(int listen_fd, bool http) {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pause_accepting(errno);
      }
      return;  // EAGAIN: no one else is waiting
    }
    if (pause_ms_ != 0) {
      pause_ms_ = 0;
      server_line("accepting again");
    }
    if (options_.fault == TelemetryFault::kRefuse) {
      service_.note(now_us(), http ? "http" : "tcp", "connection refused");
      close(fd);
      continue;
    }
    if (connections_.size() >= max_connections_) {
      turn_away(fd, http);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->http = http;
    c->number = ++accepted_;
    c->opened_us = now_us();
    c->last_data_us = c->opened_us;
    connections_.push_back(std::move(c));
  }
}

// Without a pause, a listening socket with a connection waiting stays ready while every accept
// fails, and the loop would spin.
void TelemetrySocketServer::pause_accepting(int error) {
  ++accept_failures_;
  if (pause_ms_ == 0) {
    pause_ms_ = std::max<uint32_t>(options_.accept_pause_ms, 1);
    server_line(std::string("accept failed (") + std::strerror(error) +
                "): accepting paused, open connections still served");
  } else {
    pause_ms_ =
        std::min(pause_ms_ * 2, std::max<uint32_t>(options_.accept_pause_ms, 1) * kLongestPause);
  }
  paused_until_us_ = now_us() + pause_ms_ * uint64_t{1000};
}

void TelemetrySocketServer::turn_away(int fd, bool http) {
  ++turned_away_;
  ++turned_away_at_limit_;
  if (!at_limit_) {
    at_limit_ = true;
    turned_away_at_limit_ = 1;
    server_line("connection limit of " + std::to_string(max_connections_) +
                " reached: new connections are answered busy and closed, open ones still served");
  }
  const std::string answer =
      http ? http_response_bytes(http_answer(503, "Service Unavailable", "Server busy."))
           : std::string("ERROR|server busy");
  (void)send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
}

void TelemetrySocketServer::read_from(Connection& c) {
  char buf[4096];
  // One byte past the text limit tells that it was passed; an HTTP request that passes its
  // head or body limit is known as bad or too large before this.
  const size_t limit =
      c.http ? kMaxHttpHeadBytes + 4 + kMaxHttpBodyBytes : kMaxTextRequestBytes + 1;
  size_t taken = 0;
  while (taken < kReadPerRound) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      taken += static_cast<size_t>(n);
      c.last_data_us = now_us();
      if (!c.handled) {  // after the request, the client's bytes are read and dropped
        c.in.append(buf, std::min(static_cast<size_t>(n), limit - c.in.size()));
        c.fresh = true;
        if (c.in.size() >= limit) return;
      }
      continue;
    }
    if (n == 0) {  // the client closed
      c.eof = true;
      if (!c.handled && !c.http && !c.in.empty()) handle(c);
      if (c.out.empty()) c.done = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      c.done = true;
    }
    return;
  }
}

std::string TelemetrySocketServer::garble(uint64_t n) const {
  uint32_t state = static_cast<uint32_t>(n * 2654435761u) ^ 0x5bd1e995u;
  std::string out = "~";
  for (int i = 0; i < 23; ++i) {
    state = state * 1664525u + 1013904223u;
    out += static_cast<char>(0x21 + (state >> 24) % 0x5e);
  }
  return out;
}

void TelemetrySocketServer::handle(Connection& c) {
  c.handled = true;
  const uint64_t now = now_us();
  const TelemetryFault fault = options_.fault;
  std::string answer;
  if (c.http) {
    HttpRequest request;
    const HttpParse state = parse_http_request(c.in, &request);
    if (state == HttpParse::kTooLarge) {
      answer = http_response_bytes(service_.answer_oversized_http(request, now));
    } else if (state != HttpParse::kComplete) {
      answer = http_response_bytes(service_.answer_unreadable_http(c.in, now));
    } else if (fault == TelemetryFault::kError) {
      service_.judge_http(request, now);
      service_.note(now, "http", log_word(request.method) + " refused by fault");
      answer =
          http_response_bytes(http_answer(500, "Internal Server Error", options_.error_reason));
    } else {
      answer = http_response_bytes(service_.answer_http(request, now));
    }
  } else if (c.in.size() > kMaxTextRequestBytes) {
    answer = service_.answer_oversized_text(c.in, now, "tcp");
  } else if (fault == TelemetryFault::kError) {
    service_.judge_text(c.in, now, "tcp");
    service_.note(now, "tcp", "request refused by fault");
    answer = "ERROR|" + options_.error_reason;
  } else {
    answer = service_.answer_text(c.in, now, "tcp");
  }
  const char* channel = c.http ? "http" : "tcp";
  if (fault == TelemetryFault::kSilence) {
    answer.clear();
    service_.note(now, channel, "answer withheld by fault");
  }
  if (fault == TelemetryFault::kGarbled) {
    answer = garble(c.number);
    service_.note(now, channel, "answer garbled by fault");
  }
  if (fault == TelemetryFault::kSlow) service_.note(now, channel, "answer delayed by fault");
  std::string().swap(c.in);  // the request's bytes are not needed any more
  c.out = answer;
  c.send_at_us =
      now + (fault == TelemetryFault::kSlow ? options_.slow_answer_ms * uint64_t{1000} : 0);
}

void TelemetrySocketServer::time_out(Connection& c, const char* why) {
  c.handled = true;
  const uint64_t now = now_us();
  std::string().swap(c.in);
  c.out = c.http ? http_response_bytes(http_answer(408, "Request Timeout", "Request timeout."))
                 : std::string("ERROR|timeout");
  c.send_at_us = now;
  service_.note(now, c.http ? "http" : "tcp", why, c.http ? "408" : c.out);
}

void TelemetrySocketServer::flush_to(Connection& c) {
  while (!c.out.empty()) {
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) c.done = true;
      c.blocked = !c.done;  // go on when the socket has room, not on every round
      return;
    }
    c.blocked = false;
    c.last_sent_us = now_us();
    c.out.erase(0, static_cast<size_t>(n));
  }
  // Everything sent: close our side and drain the client's leftovers, so that closing never
  // resets the connection before the answer has been read.
  shutdown(c.fd, SHUT_WR);
  c.answered = true;
  c.done = c.eof;  // a client that has closed its side leaves nothing to drain
  c.drain_until_us = now_us() + options_.linger_ms * uint64_t{1000};
}

void TelemetrySocketServer::take_datagrams() {
  // Room for the largest datagram, so that an over-long one is judged by its whole length.
  datagram_.resize(kDatagramBytes);
  for (int i = 0; i < kDatagramsPerRound; ++i) {
    const ssize_t n = recv(udp_fd_, datagram_.data(), datagram_.size(), 0);
    if (n < 0) return;
    service_.take_datagram(std::string(datagram_.data(), static_cast<size_t>(n)), now_us());
  }
}

uint64_t TelemetrySocketServer::next_timer_us(uint64_t now, uint64_t limit) const {
  const uint64_t idle_us = options_.idle_close_ms * uint64_t{1000};
  uint64_t next = limit;
  if (paused_until_us_ != 0) next = std::min(next, paused_until_us_);
  for (const auto& c : connections_) {
    if (!c->handled) {
      next = std::min(
          {next, c->last_data_us + idle_us, c->opened_us + options_.request_ms * uint64_t{1000}});
      if (!c->http && !c->in.empty()) {
        next = std::min(next, c->last_data_us + options_.idle_request_ms * uint64_t{1000});
      }
    } else if (c->answered) {
      next = std::min(next, c->drain_until_us);
    } else if (c->blocked) {
      next = std::min(next, std::max(c->last_data_us, c->last_sent_us) + idle_us);
    } else if (!c->out.empty()) {
      next = std::min(next, c->send_at_us);
    } else {
      next = std::min(next, c->last_data_us + idle_us);
    }
  }
  return std::max(next, now);
}

void TelemetrySocketServer::advance(Connection& c, uint64_t t) {
  const uint64_t idle_us = options_.idle_close_ms * uint64_t{1000};
  const char* channel = c.http ? "http" : "tcp";
  if (!c.handled) {
    bool ready = false;
    if (c.http) {
      HttpRequest request;
      ready = c.fresh && parse_http_request(c.in, &request) != HttpParse::kIncomplete;
    } else {
      ready = c.in.size() > kMaxTextRequestBytes || text_request_complete(c.in) ||
              (!c.in.empty() && t >= c.last_data_us + options_.idle_request_ms * uint64_t{1000});
    }
    c.fresh = false;
    if (ready) {
      handle(c);
    } else if (t >= c.last_data_us + idle_us) {
      time_out(c, "connection idle: no request");
    } else if (t >= c.opened_us + options_.request_ms * uint64_t{1000}) {
      time_out(c, "request not whole in time");
    }
  }
  if (c.answered) {
    if (t >= c.drain_until_us) c.done = true;
  } else if (c.blocked) {
    if (t >= std::max(c.last_data_us, c.last_sent_us) + idle_us) {
      service_.note(t, channel, "connection closed: answer not read");
      c.done = true;
    }
  } else if (c.handled && c.out.empty()) {
    // Held open by the silence fault, until the client goes or stays quiet too long.
    if (t >= c.last_data_us + idle_us) {
      service_.note(t, channel, "connection held by fault closed: idle");
      c.done = true;
    }
  } else if (c.handled && t >= c.send_at_us) {
    flush_to(c);
  }
}

void TelemetrySocketServer::close_finished() {
  bool closed = false;
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done) {
      close((*it)->fd);
      it = connections_.erase(it);
      closed = true;
    } else {
      ++it;
    }
  }
  // A descriptor is free again: try accepting at once rather than at the pause's end.
  if (closed) paused_until_us_ = 0;
  if (at_limit_ &&
      connections_.size() + std::max<size_t>(1, max_connections_ / 8) <= max_connections_) {
    at_limit_ = false;
    server_line("below the connection limit again: " + std::to_string(turned_away_at_limit_) +
                " connections turned away");
  }
}

void TelemetrySocketServer::poll_once(int timeout_ms) {
  const uint64_t now = now_us();
  if (paused_until_us_ != 0 && now >= paused_until_us_) paused_until_us_ = 0;
  // Sleep no longer than the next timer: an idle text request, a slow answer, a drain, a
  // connection's idle or request time, the end of a pause in accepting.
  const uint64_t next =
      next_timer_us(now, now + static_cast<uint64_t>(std::max(timeout_ms, 0)) * 1000u);
  const bool accepting = paused_until_us_ == 0;
  std::vector<pollfd> fds = {{accepting ? text_fd_ : -1, POLLIN, 0},
                             {accepting ? http_fd_ : -1, POLLIN, 0},
                             {udp_fd_, POLLIN, 0}};
  for (const auto& c : connections_) {
    const auto events = static_cast<short>(c->blocked ? POLLIN | POLLOUT : POLLIN);
    fds.push_back({c->eof && !c->blocked ? -1 : c->fd, events, 0});
  }
  poll(fds.data(), fds.size(), static_cast<int>((next - now + 999) / 1000));

  if ((fds[0].revents & POLLIN) != 0) accept_on(text_fd_, false);
  if ((fds[1].revents & POLLIN) != 0) accept_on(http_fd_, true);
  if ((fds[2].revents & POLLIN) != 0) take_datagrams();
  for (size_t i = 3; i < fds.size(); ++i) {
    Connection& c = *connections_[i - 3];
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_from(c);
    if ((fds[i].revents & POLLOUT) != 0 && !c.done) flush_to(c);
  }
  const uint64_t t = now_us();
  for (auto& c : connections_) {
    if (!c->done) advance(*c, t);
  }
  close_finished();
}

}  // namespace sim
