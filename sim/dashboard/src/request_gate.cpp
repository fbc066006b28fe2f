// The gate: one thread reading every connection's request, workers answering whole ones.
#include "sim/dashboard/request_gate.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace sim::dashboard {

namespace {

using Clock = std::chrono::steady_clock;

// Accepts connections, gathers each request within limits and deadlines, and lets workers answer
// the whole ones. The reader thread in run() alone touches held; a whole request moves with its
// descriptor through waiting to a worker, and comes back through answered to linger until the
// client closes or time runs out. The mutex covers waiting, answered and stopping, and an eventfd
// interrupts the reader's poll when they change. A descriptor has one owner at a time, and whoever
// owns it must close it or pass it on.
constexpr int kFirstAcceptPauseMs = 50;
// Pauses double up to this bound: 50, 100, 200, 400, 800, then 1000 ms.
constexpr int kLongestAcceptPauseMs = 1000;
constexpr int kAcceptsPerRound = 64;
// Input read from one connection in one round, so that a flood does not starve the rest.
constexpr size_t kReadPerRound = 64 * 1024;

const char* reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

// A refusal as the server's other refusals look: {"error": "..."}.
std::string refusal(int status, const std::string& message) {
  std::string body = "{\"error\":\"";
  for (const char c : message) {
    if (c == '"' || c == '\\') body += '\\';
    body += c;
  }
  body += "\"}";
  // Built by hand because refusals are sent by the reader thread, before any worker or HTTP
  // library has seen the request.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Rounds up, since a timeout cut to 0 would make poll return before t again and again: 0.4 ms
// gives 1 and 12.3 ms gives 13. A time already past gives 0, and the cap of 60000 keeps the value
// within an int.
int ms_until(Clock::time_point now, Clock::time_point t) {
  if (t <= now) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
  return static_cast<int>(std::min<int64_t>(ms, 60000));
}

// Tries the addresses found in turn and returns the first that listens, or -1. The error is that
// of the last lookup, bind or listen to fail; if none of them failed, the caller's text stays.
int listen_on(const std::string& bind, uint16_t port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int e = getaddrinfo(bind.c_str(), service.c_str(), &hints, &found); e != 0) {
    error = gai_strerror(e);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    // Non-blocking, because accept_new calls accept until it reports EAGAIN; a blocking listener
    // would hold up the reader there.
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int yes = 1;
    // Lets a restarted server bind while connections of the previous one are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Many clients connecting at once wait in the backlog, not in their connection retries.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      // The text is taken before close(), which may change errno.
      error = std::strerror(errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

}  // namespace

GateRequest::GateRequest(int fd, std::string bytes, std::string target, Clock::time_point answer_by,
                         int write_ms)
    : fd_(fd),
      bytes_(std::move(bytes)),
      target_(std::move(target)),
      answer_by_(answer_by),
      write_ms_(write_ms) {}

// Sends everything or returns false. A full socket buffer leads to writable(), which waits;
// MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that would end the
// process.
bool GateRequest::write(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!writable()) return false;
  }
  return true;
}

// Waits for room for at most write_ms, and never past the answer's deadline: with write_ms 5000
// and 2 seconds left, it waits 2 seconds. Called for each stall, so a client that keeps reading
// gets a new write_ms every time.
bool GateRequest::writable() const {
  const Clock::time_point now = Clock::now();
  if (now >= answer_by_) return false;
  const Clock::time_point until = std::min(answer_by_, now + std::chrono::milliseconds(write_ms_));
  pollfd p{fd_, POLLOUT, 0};
  for (;;) {
    // The end is fixed above and the rest computed anew, so signals cannot stretch the wait.
    const int r = ::poll(&p, 1, ms_until(Clock::now(), until));
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & POLLOUT) != 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
  }
}

// State shared by the threads. The fields down to accept_pause_ms are either set before the
// threads start or used by the reader alone; waiting, answered and stopping need the mutex.
struct RequestGate::Impl {
  struct Connection {
    int fd = -1;
    Clock::time_point deadline;  // the request's, or the end of lingering
    std::string in;
    bool lingering = false;
    bool continued = false;  // "100 Continue" sent
  };

  GateOptions options;
  Serve serve;
  int listener = -1;
  int wake = -1;
  uint16_t port = 0;
  std::thread reader;
  std::vector<std::thread> workers;
  std::vector<Connection> held;  // in the order accepted
  Clock::time_point accept_paused_until{};
  int accept_pause_ms = 0;

  std::mutex mutex;
  std::condition_variable work;
  std::deque<std::unique_ptr<GateRequest>> waiting;
  std::vector<int> answered;  // connections whose answer is out, back for lingering
  bool stopping = false;
  size_t max_read = 0;

  // Also runs when the RequestGate constructor throws, hence the tests for descriptors that were
  // never opened.
  ~Impl() {
    if (listener >= 0) close(listener);
    if (wake >= 0) close(wake);
  }

  // Adds one to the eventfd counter, which makes the reader's poll return. Several calls before
  // the reader wakes merge into one wake-up, which is enough because it takes the whole answered
  // list at once.
  void notify() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
  }

  // Room for one more: the oldest closing connection goes first, else the oldest whose request
  // is still coming.
  void make_room() {
    if (held.size() < options.max_connections) return;
    auto victim =
        std::find_if(held.begin(), held.end(), [](const Connection& c) { return c.lingering; });
    // held cannot be empty here: max_connections is at least 1 and the size has reached it.
    if (victim == held.end()) victim = held.begin();
    close(victim->fd);
    held.erase(victim);
  }

  // Ends our side but keeps reading for linger_ms. Closing with unread input would make TCP send a
  // reset, which can destroy the answer before the client has read it. The swap frees the buffer's
  // memory, which clear() would keep.
  void linger(Connection& c, Clock::time_point now) {
    shutdown(c.fd, SHUT_WR);
    c.lingering = true;
    c.deadline = now + std::chrono::milliseconds(options.linger_ms);
    std::string().swap(c.in);
  }

  void refuse(Connection& c, int status, const std::string& message, Clock::time_point now) {
    const std::string answer = refusal(status, message);
    // Small enough for any socket's buffer; a client that left has nothing to be told.
    [[maybe_unused]] const ssize_t n =
        ::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    linger(c, now);
  }

  void accept_new(Clock::time_point now) {
    for (int i = 0; i < kAcceptsPerRound; ++i) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // The client left before it was accepted, or a signal came; neither says anything about
        // the next connection in the queue.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          // Out of descriptors or memory: the listener rests while the others are served.
          accept_pause_ms = accept_pause_ms == 0
                                ? kFirstAcceptPauseMs
                                : std::min(accept_pause_ms * 2, kLongestAcceptPauseMs);
          accept_paused_until = now + std::chrono::milliseconds(accept_pause_ms);
        }
        return;
      }
      // One success ends the back-off, so the next shortage starts again at 50 ms.
      accept_pause_ms = 0;
      make_room();
      held.push_back(
          Connection{fd, now + std::chrono::milliseconds(options.request_ms), {}, false, false});
      // A client that sent its request at once is served now, before any later arrival can
      // push it out.
      if (!read_from(held.back(), now)) {
        close(held.back().fd);
        held.pop_back();
      } else if (held.back().fd < 0) {
        // The descriptor now belongs to a worker, so the entry is dropped without closing it.
        held.pop_back();
      }
    }
  }

  // Reads what came; false when the connection is to be closed. A connection handed to a
  // worker is left with fd -1.
  bool read_from(Connection& c, Clock::time_point now) {
    char scratch[16384];
    size_t taken = 0;
    bool eof = false;
    while (taken < kReadPerRound) {
      // A request's buffer never grows past max_read, while a lingering connection's input is read
      // into scratch and thrown away, so it needs no such bound.
      const size_t room =
          c.lingering ? sizeof scratch : std::min(sizeof scratch, max_read - c.in.size());
      if (room == 0) break;
      const ssize_t n = ::recv(c.fd, scratch, room, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        eof = true;
        break;
      }
      taken += static_cast<size_t>(n);
      if (!c.lingering) c.in.append(scratch, static_cast<size_t>(n));
    }
    // Lingering ends when the client closes its side, or in run() at the deadline.
    if (c.lingering) return !eof;
    if (taken == 0 && !eof) return true;
    // Parses the buffer from its first byte on each call; the limits keep that repeated work
    // bounded.
    const RequestRead r = read_request(c.in, options.limits);
    switch (r.kind) {
      case RequestRead::Kind::kRefused:
        refuse(c, r.status, r.message, now);
        return !eof;
      case RequestRead::Kind::kWhole:
        // Handed over even at end of input: a client may close its sending side and still wait for
        // the answer. If the queue is full, the connection is refused and lingers instead.
        hand_over(c, r, now);
        return true;
      case RequestRead::Kind::kIncomplete:
        if (eof) return false;  // gone before its request was whole
        // The flag keeps the interim answer to one per connection, though the head is parsed again
        // with each arrival.
        if (r.expects_continue && !c.continued) {
          static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
          [[maybe_unused]] const ssize_t n =
              ::send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          c.continued = true;
        }
        return true;
    }
    return true;
  }

  void hand_over(Connection& c, const RequestRead& r, Clock::time_point now) {
    std::unique_lock lock(mutex);
    if (waiting.size() >= options.max_waiting) {
      // Unlocked first, so that workers do not wait while the refusal is sent.
      lock.unlock();
      refuse(c, 503, "the server is busy; try again", now);
      return;
    }
    // Bytes after the request's end are left out, as the connection closes after one answer.
    // Expect is cut out below, so that whatever reads the request next does not answer it a second
    // time.
    std::string bytes = c.in.substr(0, r.length);
    if (r.expect_length != 0) bytes.erase(r.expect_at, r.expect_length);
    waiting.push_back(std::make_unique<GateRequest>(
        c.fd, std::move(bytes), r.target, now + std::chrono::milliseconds(options.answer_ms),
        options.write_ms));
    // Gives up the descriptor; callers see -1 and drop the entry without closing it.
    c.fd = -1;
    lock.unlock();
    work.notify_one();
  }

  // One round takes back answered connections, polls, reads what is ready, applies deadlines,
  // drops the finished and last accepts new ones. The sleep ends at the nearest deadline, or after
  // 60 seconds at most.
  void run() {
    std::vector<pollfd> fds;
    while (true) {
      std::vector<int> back;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        back.swap(answered);
      }
      Clock::time_point now = Clock::now();
      // An answered connection lingers only where there is room: it takes none from a request.
      for (const int fd : back) {
        if (held.size() >= options.max_connections) {
          close(fd);
          continue;
        }
        held.push_back(
            Connection{fd, now + std::chrono::milliseconds(options.linger_ms), {}, true, false});
      }
      const bool accepting = now >= accept_paused_until;
      Clock::time_point wake_at = now + std::chrono::seconds(60);
      if (!accepting) wake_at = accept_paused_until;
      fds.clear();
      fds.push_back(pollfd{wake, POLLIN, 0});
      // poll skips negative descriptors, so a paused listener keeps its place and the connections
      // still start at index 2.
      fds.push_back(pollfd{accepting ? listener : -1, POLLIN, 0});
      for (const Connection& c : held) {
        fds.push_back(pollfd{c.fd, POLLIN, 0});
        wake_at = std::min(wake_at, c.deadline);
      }
      // After a signal the round simply goes on: the entries are new, so their revents are still
      // 0.
      if (::poll(fds.data(), fds.size(), ms_until(now, wake_at)) < 0 && errno != EINTR) break;
      now = Clock::now();
      if ((fds[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake, &count, sizeof count);
      }
      // The connections polled are the first held.size() of this round's: those accepted below
      // are read at their accept and polled next round.
      const size_t polled = fds.size() - 2;
      // Finished connections are marked, not erased, because held[i] must stay paired with fds[i +
      // 2] during the loop.
      std::vector<bool> gone(polled, false);
      for (size_t i = 0; i < polled; ++i) {
        Connection& c = held[i];
        if (fds[i + 2].revents != 0) {
          if (!read_from(c, now)) {
            close(c.fd);
            gone[i] = true;
          } else if (c.fd < 0) {
            gone[i] = true;
          }
        }
        if (!gone[i] && now >= c.deadline) {
          if (c.lingering) {
            close(c.fd);
            gone[i] = true;
          } else {
            refuse(
                c, 408,
                "the request did not come whole in " + std::to_string(options.request_ms) + " ms",
                now);
          }
        }
      }
      // Closes the gaps while keeping the order that make_room relies on to find the oldest. If
      // the second of three is gone, the third moves to index 1 and the size becomes 2.
      size_t keep = 0;
      for (size_t i = 0; i < held.size(); ++i) {
        if (i < polled && gone[i]) continue;
        if (keep != i) held[keep] = std::move(held[i]);
        ++keep;
      }
      held.resize(keep);
      // Accepting comes after the compaction because it can add and erase entries, which would
      // upset the indexes used above.
      if (accepting && (fds[1].revents & POLLIN) != 0) accept_new(now);
    }
    for (const Connection& c : held) close(c.fd);
    held.clear();
  }

  void work_loop() {
    for (;;) {
      std::unique_ptr<GateRequest> r;
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [this] { return stopping || !waiting.empty(); });
        // Requests still waiting are left unanswered; stop() closes them after the join.
        if (stopping) return;
        r = std::move(waiting.front());
        waiting.pop_front();
      }
      // Called without the lock, so a slow answer holds up neither the reader nor the other
      // workers.
      serve(*r);
      shutdown(r->fd(), SHUT_WR);
      std::lock_guard lock(mutex);
      // Once stopping is set the reader takes nothing more from answered, so the worker closes the
      // descriptor itself.
      if (stopping) {
        close(r->fd());
      } else {
        answered.push_back(r->fd());
        notify();
      }
    }
  }
};

RequestGate::RequestGate(const std::string& bind, uint16_t port, const GateOptions& options,
                         Serve serve)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->options.max_connections = std::max<size_t>(options.max_connections, 1);
  impl_->options.workers = std::max<size_t>(options.workers, 1);
  impl_->serve = std::move(serve);
  // Enough for any whole request; a connection sending more is refused before it gets there.
  impl_->max_read = options.limits.max_head_bytes + 2 * options.limits.max_body_bytes + 1;
  // Stays as the reason when listen_on fails without setting one.
  std::string error = "no address";
  impl_->listener = listen_on(bind, port, error);
  if (impl_->listener < 0) throw GateError(error);
  sockaddr_storage at{};
  socklen_t at_len = sizeof at;
  // Reads back the port, since asking for 0 lets the system choose one.
  getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&at), &at_len);
  impl_->port = ntohs(at.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
  impl_->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->wake < 0) throw GateError(std::strerror(errno));
  // Threads start last: they read the options, listener and wake descriptor without a lock.
  impl_->reader = std::thread([this] { impl_->run(); });
  for (size_t i = 0; i < impl_->options.workers; ++i) {
    impl_->workers.emplace_back([this] { impl_->work_loop(); });
  }
}

RequestGate::~RequestGate() {
  stop();
}

uint16_t RequestGate::port() const {
  return impl_->port;
}

// The flag is set under the mutex so that a worker between its test and its wait cannot miss the
// wake-up. Leftover descriptors are closed only after the joins, when no thread can still use
// them. A second call, such as the destructor's, returns at once.
void RequestGate::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->notify();
  impl_->work.notify_all();
  impl_->reader.join();
  for (std::thread& t : impl_->workers) t.join();
  for (const auto& r : impl_->waiting) close(r->fd());
  impl_->waiting.clear();
  for (const int fd : impl_->answered) close(fd);
  impl_->answered.clear();
}

}  // namespace sim::dashboard
