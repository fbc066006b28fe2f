// The console's web server: the page and its assets, a push channel (Server-Sent Events) that
// brings each page up to date with the live run (all of it first, then what changed), and the
// operator's requests (pin writes, sample now, speed, end of the run), each read strictly; the
// source behind it is a live run or a Dash server (ConsoleSource).
// Serves on 127.0.0.1 unless told another address, which needs an access token that every
// request must then carry ("Authorization: Bearer TOKEN", or "token=TOKEN" in the query for a
// page's own links); the token is never logged or shown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/dashboard/console_source.h"
#include "sim/dashboard/request_gate.h"

namespace sim::dashboard {

struct ServerOptions {
  std::string bind = "127.0.0.1";
  uint16_t port = 0;  // 0: the system picks one
  std::string token;  // required for any address but 127.0.0.1
  // Pages following the run at once; one more is refused (503). Each holds one of the
  // server's threads, of which there are enough for these and a browser's other connections.
  int max_pages = 16;
  // What a client can make the server hold, and for how long (request_gate.h): a request's
  // head (16 KiB, 64 header lines) and body (4096 bytes, chunked or not), 64 connections
  // whose request is still coming, 10 s from a connection to its whole request, 30 s to
  // take an answer (the push channel aside). The workers (`gate.workers`) follow max_pages.
  GateOptions gate{};
};

// Why the server could not start, for the command line to print.
struct ServerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ConsoleServer {
 public:
  // Binds at once (throws ServerError when it cannot, or for another address without a token)
  // and serves on a thread of its own until stop() or destruction.
  ConsoleServer(ConsoleSource& model, const ServerOptions& options);
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT/"
  std::string address() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::dashboard
