// The device's sockets over the host machine's real TCP and UDP sockets, for real-time mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "sim/device.h"
#include "sim/realtime.h"

namespace sim {
namespace {

using WallClock = std::chrono::steady_clock;

// Spends on the virtual clock the wall-clock time since `since`, at least 1 us so that a
// polling loop always moves time.
void spend_wall_time(WallClock::time_point since) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(WallClock::now() - since).count();
  device().wait_network(static_cast<uint64_t>(std::max<int64_t>(us, 1)));
}

uint32_t key_of(IPAddress ip) {
  return (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) | (uint32_t{ip[2]} << 8) | ip[3];
}

// One real address for a mapped endpoint, or false.
bool lookup(const RealEndpoint& ep, int family, int socktype, sockaddr_storage* out,
            socklen_t* out_len) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(ep.port);
  if (getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return false;
  }
  std::memcpy(out, found->ai_addr, found->ai_addrlen);
  *out_len = found->ai_addrlen;
  freeaddrinfo(found);
  return true;
}

}  // namespace

struct RealSocketBackend::Impl {
  struct Tcp {
    int fd = -1;
    std::string rx;       // received; the device has taken its first rx_taken bytes
    size_t rx_taken = 0;  // taken bytes leave in one move once they are half of rx
    bool peer_closed = false;
    bool held_back = false;

    size_t held() const { return rx.size() - rx_taken; }
  };

  std::map<std::string, IPAddress> names;  // firmware host name -> stand-in address
  std::map<std::pair<uint32_t, uint16_t>, RealEndpoint> services;
  std::map<int32_t, Tcp> tcp;
  std::map<int32_t, int> udp;
  std::set<uint32_t> direct;  // addresses from resolve_unmapped(), reached as they are
  uint64_t unmapped_refused = 0;
  int32_t next_handle = 1;

  // Where a socket to ip:port really goes; false for an address this backend does not reach.
  bool endpoint(IPAddress ip, uint16_t port, RealEndpoint* out) const {
    const auto it = services.find({key_of(ip), port});
    if (it != services.end()) {
      *out = it->second;
      return true;
    }
    if (direct.count(key_of(ip)) == 0) return false;
    *out = RealEndpoint{std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                            std::to_string(ip[2]) + "." + std::to_string(ip[3]),
                        port};
    return true;
  }

  // Moves what the socket has received into rx, without waiting, up to the receive window.
  void pump(Tcp& c, size_t window) {
    if (c.fd < 0 || c.peer_closed) return;
    char buf[1024];
    for (;;) {
      const size_t room = window > c.held() ? window - c.held() : 0;
      if (room == 0) {
        // Full: anything more stays in the host's socket. One look says whether there is.
        char more = 0;
        if (!c.held_back && recv(c.fd, &more, 1, MSG_DONTWAIT | MSG_PEEK) > 0) c.held_back = true;
        return;
      }
      const ssize_t n = recv(c.fd, buf, std::min(room, sizeof buf), MSG_DONTWAIT);
      if (n > 0) {
        c.rx.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      c.peer_closed = true;  // orderly close or a reset
      return;
    }
  }

  Tcp* find(int32_t handle) {
    const auto it = tcp.find(handle);
    return it == tcp.end() ? nullptr : &it->second;
  }
};

RealSocketBackend::RealSocketBackend() : impl_(std::make_unique<Impl>()) {}

RealSocketBackend::~RealSocketBackend() {
  for (auto& [handle, c] : impl_->tcp) {
    if (c.fd >= 0) close(c.fd);
  }
  for (auto& [handle, fd] : impl_->udp) close(fd);
}

void RealSocketBackend::map_service(const std::string& name, uint16_t port, RealEndpoint real) {
  auto it = impl_->names.find(name);
  if (it == impl_->names.end()) {
    // Stand-in addresses from the benchmarking range: keys only, never contacted.
    const auto n = static_cast<uint8_t>(impl_->names.size() + 1);
    it = impl_->names.emplace(name, IPAddress(198, 18, 0, n)).first;
  }
  impl_->services[{key_of(it->second), port}] = std::move(real);
}

IPAddress RealSocketBackend::resolve(const char* host) {
  if (host == nullptr) return IPAddress();
  const auto it = impl_->names.find(host);
  return it == impl_->names.end() ? IPAddress() : it->second;
}

IPAddress RealSocketBackend::resolve_unmapped(const char* host) {
  if (host == nullptr || *host == '\0') return IPAddress();
  const auto start = WallClock::now();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  IPAddress ip;
  if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found != nullptr) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const uint32_t a = ntohl(in->sin_addr.s_addr);
    ip = IPAddress(static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                   static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a));
    freeaddrinfo(found);
  }
  spend_wall_time(start);
  if (!ip) return ip;
  if (impl_->direct.count(key_of(ip)) == 0 && impl_->direct.size() >= kMaxUnmappedAddresses) {
    ++impl_->unmapped_refused;
    return IPAddress();
  }
  impl_->direct.insert(key_of(ip));
  return ip;
}

uint64_t RealSocketBackend::unmapped_refused() const {
  return impl_->unmapped_refused;
}

bool RealSocketBackend::reaches(IPAddress ip) const {
  if (impl_->direct.count(key_of(ip)) != 0) return true;
  return std::any_of(impl_->names.begin(), impl_->names.end(),
                     [&ip](const auto& name) { return name.second == ip; });
}

int32_t RealSocketBackend::tcp_connect(IPAddress ip, uint16_t port) {
  RealEndpoint real;
  if (!impl_->endpoint(ip, port, &real)) return -1;
  const RealEndpoint* ep = &real;
  const auto start = WallClock::now();
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  int fd = -1;
  bool ok = lookup(*ep, AF_UNSPEC, SOCK_STREAM, &addr, &addr_len);
  if (ok) {
    fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ok = fd >= 0;
  }
  if (ok && connect(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    ok = errno == EINPROGRESS;
    if (ok) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = poll(&p, 1, static_cast<int>(connect_timeout.count()));
      int err = 0;
      socklen_t err_len = sizeof err;
      ok = ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
    }
  }
  spend_wall_time(start);
  if (!ok) {
    if (fd >= 0) close(fd);
    return -1;
  }
  const int32_t handle = impl_->next_handle++;
  impl_->tcp[handle].fd = fd;
  return handle;
}

bool RealSocketBackend::tcp_open(int32_t handle) {
  Impl::Tcp* c = impl_->find(handle);
  if (c == nullptr) return false;
  impl_->pump(*c, receive_window);
  return !c->peer_closed;
}

size_t RealSocketBackend::tcp_readable(int32_t handle) {
  Impl::Tcp* c = impl_->find(handle);
  if (c == nullptr) return 0;
  impl_->pump(*c, receive_window);
  return c->held();
}

size_t RealSocketBackend::tcp_read(int32_t handle, uint8_t* buf, size_t len) {
  Impl::Tcp* c = impl_->find(handle);
  if (c == nullptr) return 0;
  impl_->pump(*c, receive_window);
  const size_t n = std::min(len, c->held());
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): bytes, not a text
  std::memcpy(buf, c->rx.data() + c->rx_taken, n);
  c->rx_taken += n;
  if (c->rx_taken == c->rx.size()) {
    c->rx.clear();
    c->rx_taken = 0;
  } else if (c->rx_taken >= c->rx.size() / 2) {
    c->rx.erase(0, c->rx_taken);
    c->rx_taken = 0;
  }
  return n;
}

bool RealSocketBackend::tcp_held_back(int32_t handle) const {
  const auto it = impl_->tcp.find(handle);
  return it != impl_->tcp.end() && it->second.held_back;
}

size_t RealSocketBackend::tcp_write(int32_t handle, const uint8_t* buf, size_t len) {
  Impl::Tcp* c = impl_->find(handle);
  if (c == nullptr || c->fd < 0 || c->peer_closed) return 0;
  const auto start = WallClock::now();
  size_t sent = 0;
  while (sent < len) {
    const ssize_t n = send(c->fd, buf + sent, len - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{c->fd, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(connect_timeout.count())) == 1) continue;
    }
    sent = 0;  // the connection is broken
    break;
  }
  spend_wall_time(start);
  return sent;
}

void RealSocketBackend::tcp_close(int32_t handle) {
  const auto it = impl_->tcp.find(handle);
  if (it == impl_->tcp.end()) return;
  if (it->second.fd >= 0) close(it->second.fd);
  impl_->tcp.erase(it);
}

bool RealSocketBackend::tcp_wait_readable(int32_t handle, TimeUs deadline) {
  constexpr int kSliceMs = 10;  // short slices, so timed events run close to their time
  VirtualClock& clock = device().clock();
  for (;;) {
    Impl::Tcp* c = impl_->find(handle);
    if (c != nullptr) {
      impl_->pump(*c, receive_window);
      if (c->held() > 0) return true;
    }
    const TimeUs now = clock.now();
    if (now >= deadline) return false;
    const auto remaining_ms = static_cast<int>(std::min<TimeUs>((deadline - now) / 1000, kSliceMs));
    const auto start = WallClock::now();
    if (c != nullptr && !c->peer_closed) {
      pollfd p{c->fd, POLLIN, 0};
      poll(&p, 1, std::max(remaining_ms, 0));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(remaining_ms, 0)));
    }
    spend_wall_time(start);
  }
}

int32_t RealSocketBackend::udp_bind(uint16_t /*port*/) {
  // The device's local port is not taken on the host, where a server may already hold it: an
  // ephemeral port stands in for it.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int32_t handle = impl_->next_handle++;
  impl_->udp[handle] = fd;
  return handle;
}

int RealSocketBackend::udp_send(int32_t handle, IPAddress ip, uint16_t port, const uint8_t* buf,
                                size_t len) {
  const auto it = impl_->udp.find(handle);
  if (it == impl_->udp.end()) return -1;
  RealEndpoint ep;
  // A datagram to an address nobody serves is lost on the way, as on a real network.
  if (!impl_->endpoint(ip, port, &ep)) return static_cast<int>(len);
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  if (!lookup(ep, AF_INET, SOCK_DGRAM, &addr, &addr_len)) return static_cast<int>(len);
  const ssize_t n = sendto(it->second, buf, len, 0, reinterpret_cast<sockaddr*>(&addr), addr_len);
  return n < 0 ? -1 : static_cast<int>(n);
}

void RealSocketBackend::udp_close(int32_t handle) {
  const auto it = impl_->udp.find(handle);
  if (it == impl_->udp.end()) return;
  close(it->second);
  impl_->udp.erase(it);
}

RealtimePacer::RealtimePacer(std::chrono::microseconds tick) : tick_(tick) {}

void RealtimePacer::start() {
  wall_start_ = WallClock::now();
  virtual_start_ = device().clock().now();
  arm();
}

void RealtimePacer::arm() {
  VirtualClock& clock = device().clock();
  device().scheduler().at(clock.now() + static_cast<uint64_t>(tick_.count()), [this] {
    const auto virtual_elapsed = std::chrono::microseconds(device().clock().now() - virtual_start_);
    const auto now = WallClock::now();
    const auto wall_elapsed = now - wall_start_;
    if (virtual_elapsed > wall_elapsed) {
      std::this_thread::sleep_for(virtual_elapsed - wall_elapsed);
    } else if (wall_elapsed - virtual_elapsed > tick_) {
      // Behind (the host was busy): the lag is given up rather than made good by running
      // faster, which would squeeze the device's paced writes together on the real wire.
      wall_start_ = now - std::chrono::duration_cast<WallClock::duration>(virtual_elapsed);
    }
    arm();
  });
}

}  // namespace sim
