// Clients that speak raw bytes to a web server on loopback, as hostile ones do: a flood, a
// trickle, silence, requests pipelined or framed wrongly. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sim::dashboard::test {

using Clock = std::chrono::steady_clock;

// A connection to 127.0.0.1:port; fd() < 0 when it could not be made.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int fd() const { return fd_; }

  // All of it, or false when the server stopped taking it (closed, reset) or `limit` passed.
  bool send(std::string_view bytes,
            std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto deadline = Clock::now() + limit;
    while (!bytes.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) {
        if (Clock::now() > deadline) return false;
        continue;
      }
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends `total` bytes made of `piece` repeated, and stops early once the server answers or
  // closes: a flood as a client pushes it. The bytes sent.
  size_t flood(std::string_view piece, size_t total) {
    size_t sent = 0;
    while (sent < total) {
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) break;
      const size_t n = std::min(piece.size(), total - sent);
      const ssize_t w = ::send(fd_, piece.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
    }
    return sent;
  }

  // What the server sends until it closes (or resets) the connection or `limit` passes;
  // `closed` says which.
  struct Reply {
    std::string bytes;
    bool closed = false;
  };
  Reply read_until_closed(std::chrono::milliseconds limit) {
    Reply r;
    const auto deadline = Clock::now() + limit;
    char buf[16384];
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 1))) <= 0) continue;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        r.closed = true;
        break;
      }
      r.bytes.append(buf, static_cast<size_t>(n));
    }
    return r;
  }

 private:
  int fd_ = -1;
};

// The status of every answer in what a server sent (an answer starts "HTTP/1.1 NNN").
inline std::vector<int> statuses(const std::string& bytes) {
  std::vector<int> out;
  for (size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos;
       at = bytes.find("HTTP/1.1 ", at + 1)) {
    out.push_back(std::atoi(bytes.c_str() + at + 9));
  }
  return out;
}

// Clients that begin a request and never end it: every `every`, one more byte of a header
// line each, for as long as they live (on a thread of their own).
class SlowClients {
 public:
  SlowClients(uint16_t port, int count, std::chrono::milliseconds every) {
    for (int i = 0; i < count; ++i) {
      conns_.push_back(std::make_unique<RawConnection>(port));
      conns_.back()->send("GET /state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\n");
    }
    thread_ = std::thread([this, every] {
      const std::string_view line = "X-Slow: still coming\r\n";
      for (size_t at = 0; !stop_; at = (at + 1) % line.size()) {
        for (auto& c : conns_) {
          [[maybe_unused]] const ssize_t n =
              ::send(c->fd(), line.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        const auto until = Clock::now() + every;
        while (!stop_ && Clock::now() < until) std::this_thread::sleep_for(every / 10);
      }
    });
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
  }
  size_t opened() const {
    size_t n = 0;
    for (const auto& c : conns_) n += c->fd() >= 0;
    return n;
  }

 private:
  std::vector<std::unique_ptr<RawConnection>> conns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Connections that send nothing at all.
struct IdleClients {
  IdleClients(uint16_t port, int count) {
    for (int i = 0; i < count; ++i) conns.push_back(std::make_unique<RawConnection>(port));
  }
  size_t opened() const {
    size_t n = 0;
    for (const auto& c : conns) n += c->fd() >= 0;
    return n;
  }
  std::vector<std::unique_ptr<RawConnection>> conns;
};

// Floods a client may send, as the start of a request and a piece it then repeats.
struct Flood {
  const char* what;
  std::string start;
  std::string piece;
};
constexpr size_t kFloodBytes = size_t{64} << 20;

inline std::vector<Flood> floods(uint16_t port) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string lines;
  for (int i = 0; lines.size() < 8000; ++i) lines += "X-Line-" + std::to_string(i) + ": x\r\n";
  return {
      {"64 MiB of header lines", "GET /state HTTP/1.1\r\n" + host, lines},
      {"a header line of 64 MiB",
       "GET /state HTTP/1.1\r\n" + host + "X-Big: ", std::string(8000, 'a')},
      {"a chunked body of 64 MiB",
       "POST /pin HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
       "3e8\r\n" + std::string(1000, ' ') + "\r\n"},
  };
}

// The status of a page's ordinary read, its wait bounded (0: no answer within it).
inline int page_state_status(uint16_t port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(std::chrono::seconds(5));
  c.set_read_timeout(std::chrono::seconds(5));
  const auto res = c.Get("/state");
  return res ? res->status : 0;
}

// A figure of /proc/<pid>/status in kB (VmRSS, VmHWM); "self" for this process.
inline long status_kb(const std::string& pid, const std::string& key) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

}  // namespace sim::dashboard::test
