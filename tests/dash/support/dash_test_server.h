// A scripted Dash server on the in-memory network for the client's tests: it records every
// frame the device sends with its arrival time, answers the login as configured, and sends
// whatever bytes a test hands it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/network.h"

namespace dash_test {

// Wire helpers. A frame's header length is the body size unless given.
std::string Frame(uint8_t type, uint16_t id, const std::string& body);
std::string FrameWithLength(uint8_t type, uint16_t id, uint16_t length, const std::string& body);
std::string Response(uint16_t id, uint16_t status);
// Values joined by NUL bytes, without a NUL after the last one.
std::string List(std::initializer_list<std::string> values);
// "14 00 02 00 08" style dump for readable failures.
std::string Hex(const std::string& bytes);

struct Received {
  sim::TimeUs at;  // arrival time at the server
  size_t conn;     // 0-based index of the connection it came on
  uint8_t type;
  uint16_t id;
  uint16_t length;   // header length field (the status of a response)
  std::string body;  // empty for a response
  std::string raw;   // header and body as they arrived
};

class TestServer : public sim::TcpService {
 public:
  // Answer to each login (id of the login, this status); nullopt: no answer.
  std::optional<uint16_t> login_status = 200;
  // Answers to the first logins, used before login_status (nullopt: no answer).
  std::vector<std::optional<uint16_t>> login_script;
  bool answer_pings = false;

  std::vector<Received> frames;
  std::vector<sim::TimeUs> accept_times;
  std::vector<sim::TimeUs> device_close_times;

  std::unique_ptr<sim::TcpSession> accept(std::shared_ptr<sim::TcpConnection> conn) override;

  // Sends on the newest connection (now, or at virtual time `at`).
  void send(const std::string& bytes);
  void send_at(sim::TimeUs at, const std::string& bytes);
  // Closes the newest connection from the server's side.
  void close();

  size_t connections() const { return accept_times.size(); }
  bool open() const;
  std::vector<Received> of_type(uint8_t type) const;
  std::vector<Received> after(sim::TimeUs t) const;

 private:
  class Session;
  void on_frame(size_t conn, Received frame);
  std::vector<std::shared_ptr<sim::TcpConnection>> conns_;
  size_t logins_ = 0;
};

}  // namespace dash_test
