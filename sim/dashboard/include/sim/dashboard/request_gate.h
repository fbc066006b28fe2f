// The console's web server's front door: it accepts connections itself and reads each one's
// request on one thread, many connections at once, without blocking on any; only a whole
// request (read_request) goes on to a worker that answers it. So a client that sends slowly,
// sends nothing, or sends too much holds no worker and no more memory than the bounds below,
// and the connections it opens take no room from a client that sends its request at once:
// when the gate holds as many as it may, it drops the oldest to take the new one.
// One request a connection: the worker answers it and the connection closes, so a request
// pipelined behind it is closed with the connection, never left waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "sim/dashboard/request_reader.h"

namespace sim::dashboard {

struct GateOptions {
  RequestLimits limits;  // a request's head and body
  // Connections held while their request comes or while they close (not those a worker
  // answers); one more drops the oldest, closing first.
  size_t max_connections = 64;
  // From a connection's accept to its whole request; past it, 408 and the connection closes.
  int request_ms = 10000;
  // Threads answering whole requests, and whole requests waiting for one; one more: 503.
  size_t workers = 40;
  size_t max_waiting = 64;
  // An answer's writes: each waits at most write_ms for room, and the answer as a whole ends
  // answer_ms after the request was whole (a stream may lift that), else it is cut off.
  int write_ms = 5000;
  int answer_ms = 30000;
  // After an answer or a refusal the server's side is shut and what the client still sends is
  // read and dropped, for at most linger_ms, so that the answer is not lost to a reset.
  int linger_ms = 2000;
};

// A whole request, as a worker gets it: its bytes exactly (its Expect line taken out: the
// gate answered it), its target, and its connection to answer on.
class GateRequest {
 public:
  using Clock = std::chrono::steady_clock;
  GateRequest(int fd, std::string bytes, std::string target, Clock::time_point answer_by,
              int write_ms);

  const std::string& bytes() const { return bytes_; }
  const std::string& target() const { return target_; }
  int fd() const { return fd_; }
  // Writes all of it, or fails: the client is gone, took no byte for write_ms, or the answer's
  // time is over.
  bool write(const char* data, size_t size);
  bool writable() const;
  // For an answer that goes on as long as the client takes it (a push channel).
  void lift_answer_deadline() { answer_by_ = Clock::time_point::max(); }

 private:
  int fd_;
  std::string bytes_;
  std::string target_;
  Clock::time_point answer_by_;
  int write_ms_;
};

struct GateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class RequestGate {
 public:
  using Serve = std::function<void(GateRequest&)>;
  // Listens on `bind`:`port` (0: the system picks one) at once, or throws GateError, and
  // serves on threads of its own until stop() or destruction; `serve` runs on a worker.
  RequestGate(const std::string& bind, uint16_t port, const GateOptions& options, Serve serve);
  ~RequestGate();
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  uint16_t port() const;
  // Stops accepting, closes every connection it holds, and waits for the answers under way
  // (whoever serves them must let them end) and the threads.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::dashboard
