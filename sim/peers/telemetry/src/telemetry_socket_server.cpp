// The Telemetry server on real sockets.
#include "sim/peers/telemetry_socket_server.h"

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

// A bound socket of `type` on address:port, listening when it is a stream; -1 on failure.
int open_socket(int type, const std::string& address, uint16_t port, uint16_t* bound,
                std::string* error) {
  const int fd = socket(AF_INET, type, 0);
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
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (type == SOCK_STREAM && listen(fd, 16) != 0)) {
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

}  // namespace

struct TelemetrySocketServer::Connection {
  int fd = -1;
  bool http = false;
  uint64_t number = 0;
  std::string in;
  uint64_t last_data_us = 0;
  bool handled = false;
  std::string out;
  uint64_t send_at_us = 0;
  bool answered = false;  // everything sent; draining until the client closes
  uint64_t drain_until_us = 0;
  bool done = false;
};

TelemetrySocketServer::TelemetrySocketServer(SocketServerOptions options, std::ostream* log)
    : options_(std::move(options)), log_(log), service_(options_.token), start_ns_(steady_ns()) {
  // Findings are printed as they are made, before the log line of their request.
  service_.set_finding_callback([this](const TelemetryFinding& finding) {
    if (log_ != nullptr) *log_ << "FINDING " << finding_line(finding) << '\n' << std::flush;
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

bool TelemetrySocketServer::open() {
  text_fd_ =
      open_socket(SOCK_STREAM, options_.bind_address, options_.text_port, &text_port_, &error_);
  if (text_fd_ < 0) return false;
  http_fd_ =
      open_socket(SOCK_STREAM, options_.bind_address, options_.http_port, &http_port_, &error_);
  if (http_fd_ < 0) return false;
  udp_fd_ = open_socket(SOCK_DGRAM, options_.bind_address, options_.udp_port, &udp_port_, &error_);
  return udp_fd_ >= 0;
}

void TelemetrySocketServer::accept_on(int listen_fd, bool http) {
  for (;;) {
    const int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    if (options_.fault == TelemetryFault::kRefuse) {
      service_.note(now_us(), http ? "http" : "tcp", "connection refused");
      close(fd);
      continue;
    }
    set_nonblocking(fd);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->http = http;
    c->number = ++accepted_;
    c->last_data_us = now_us();
    connections_.push_back(std::move(c));
  }
}

void TelemetrySocketServer::read_from(Connection& c) {
  char buf[2048];
  for (;;) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (!c.handled) c.in.append(buf, static_cast<size_t>(n));
      c.last_data_us = now_us();
      continue;
    }
    if (n == 0) {  // the client closed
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
    if (parse_http_request(c.in, &request) != HttpParse::kComplete) {
      HttpResponse bad;
      bad.status = 400;
      bad.reason = "Bad Request";
      service_.judge_unreadable_http(c.in, now);
      service_.note(now, "http", "malformed request");
      answer = http_response_bytes(bad);
    } else if (fault == TelemetryFault::kError) {
      HttpResponse error;
      error.status = 500;
      error.reason = "Internal Server Error";
      error.body = "{\"detail\":\"" + options_.error_reason + "\"}";
      service_.judge_http(request, now);
      service_.note(now, "http", request.method + " refused by fault");
      answer = http_response_bytes(error);
    } else {
      answer = http_response_bytes(service_.answer_http(request, now));
    }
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
  c.out = answer;
  c.send_at_us =
      now + (fault == TelemetryFault::kSlow ? options_.slow_answer_ms * uint64_t{1000} : 0);
  print_new_log_lines();
}

void TelemetrySocketServer::flush_to(Connection& c) {
  while (!c.out.empty()) {
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) c.done = true;
      return;
    }
    c.out.erase(0, static_cast<size_t>(n));
  }
  // Everything sent: close our side and drain the client's leftovers, so that closing never
  // resets the connection before the answer has been read.
  shutdown(c.fd, SHUT_WR);
  c.answered = true;
  c.drain_until_us = now_us() + options_.linger_ms * uint64_t{1000};
}

void TelemetrySocketServer::take_datagrams() {
  // Room for the largest datagram, so that an over-long one is judged by its whole length.
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = recv(udp_fd_, buf.data(), buf.size(), 0);
    if (n < 0) return;
    service_.take_datagram(std::string(buf.data(), static_cast<size_t>(n)), now_us());
    print_new_log_lines();
  }
}

void TelemetrySocketServer::print_new_log_lines() {
  const std::vector<std::string>& lines = service_.log();
  for (; printed_ < lines.size(); ++printed_) {
    if (log_ != nullptr) *log_ << lines[printed_] << '\n' << std::flush;
  }
}

void TelemetrySocketServer::poll_once(int timeout_ms) {
  const uint64_t now = now_us();
  // Sleep no longer than the next timer: an idle text request, a slow answer, a drain.
  uint64_t next = now + static_cast<uint64_t>(std::max(timeout_ms, 0)) * 1000u;
  for (const auto& c : connections_) {
    if (!c->handled && !c->http && !c->in.empty()) {
      next = std::min(next, c->last_data_us + options_.idle_request_ms * uint64_t{1000});
    }
    if (c->handled && !c->answered && !c->out.empty()) next = std::min(next, c->send_at_us);
    if (c->answered) next = std::min(next, c->drain_until_us);
  }
  std::vector<pollfd> fds = {{text_fd_, POLLIN, 0}, {http_fd_, POLLIN, 0}, {udp_fd_, POLLIN, 0}};
  for (const auto& c : connections_) fds.push_back({c->fd, POLLIN, 0});
  const int wait_ms = static_cast<int>((std::max(next, now) - now + 999) / 1000);
  poll(fds.data(), fds.size(), wait_ms);

  if (fds[0].revents & POLLIN) accept_on(text_fd_, false);
  if (fds[1].revents & POLLIN) accept_on(http_fd_, true);
  if (fds[2].revents & POLLIN) take_datagrams();
  for (size_t i = 3; i < fds.size(); ++i) {
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_from(*connections_[i - 3]);
  }
  const uint64_t t = now_us();
  for (auto& c : connections_) {
    if (!c->handled && !c->done) {
      HttpRequest request;
      const bool ready =
          c->http ? parse_http_request(c->in, &request) != HttpParse::kIncomplete
                  : text_request_complete(c->in) ||
                        (!c->in.empty() &&
                         t >= c->last_data_us + options_.idle_request_ms * uint64_t{1000});
      if (ready) handle(*c);
    }
    if (c->handled && !c->answered && !c->done && t >= c->send_at_us) {
      if (c->out.empty() && options_.fault == TelemetryFault::kSilence) continue;  // held open
      flush_to(*c);
    }
    if (c->answered && t >= c->drain_until_us) c->done = true;
  }
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done) {
      close((*it)->fd);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  print_new_log_lines();
}

}  // namespace sim
