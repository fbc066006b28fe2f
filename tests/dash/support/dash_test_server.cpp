// The scripted Dash test server: frame parsing of the device's byte stream and the replies.
#include "dash_test_server.h"

#include <cstdio>
#include <utility>

#include "sim/device.h"

namespace dash_test {

// Builds wire frames for the tests and plays the server that receives them. Each accepted
// connection gets a Session, which gathers the byte stream, cuts it into frames and passes them to
// the server; the server records each one and answers logins and, if asked, pings. Replies and
// test data go out on the newest connection only. Header numbers are written and read high byte
// first.
std::string FrameWithLength(uint8_t type, uint16_t id, uint16_t length, const std::string& body) {
  std::string out;
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(id >> 8));
  out.push_back(static_cast<char>(id & 0xFF));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length & 0xFF));
  return out + body;
}

// The length keeps the low 16 bits of the body size, so bodies should stay below 65536 bytes.
std::string Frame(uint8_t type, uint16_t id, const std::string& body) {
  return FrameWithLength(type, id, static_cast<uint16_t>(body.size()), body);
}

// A response has no body; its length field carries the status. Response(5, 200) is 00 00 05 00 C8.
std::string Response(uint16_t id, uint16_t status) {
  return FrameWithLength(0, id, status, "");
}

std::string List(std::initializer_list<std::string> values) {
  std::string out;
  // A flag rather than out.empty(), so an empty first value keeps its separator: {"", "8080"}
  // starts with a NUL.
  bool first = true;
  for (const std::string& v : values) {
    if (!first) out.push_back('\0');
    out += v;
    first = false;
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  // As unsigned char, 0xC8 prints as C8 and is not sign-extended to a longer number that buf would
  // cut.
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof(buf), "%02X", c);
    if (!out.empty()) out.push_back(' ');
    out += buf;
  }
  return out;
}

class TestServer::Session : public sim::TcpSession {
 public:
  Session(TestServer& server, size_t index) : server_(server), index_(index) {}

  void on_data(const uint8_t* data, size_t len) override {
    pending_.append(reinterpret_cast<const char*>(data), len);
    // One delivery may hold several frames or only part of one; an incomplete rest waits in
    // pending_ for the next call.
    for (;;) {
      if (pending_.size() < 5) return;
      const auto type = static_cast<uint8_t>(pending_[0]);
      const auto id = static_cast<uint16_t>((static_cast<uint8_t>(pending_[1]) << 8) |
                                            static_cast<uint8_t>(pending_[2]));
      const auto length = static_cast<uint16_t>((static_cast<uint8_t>(pending_[3]) << 8) |
                                                static_cast<uint8_t>(pending_[4]));
      // For type 0 the length is a status: 200 must not be taken as 200 bytes to wait for.
      const size_t body = type == 0 ? 0 : length;
      if (pending_.size() < 5 + body) return;
      Received frame{
          sim::device().clock().now(), index_, type, id, length, pending_.substr(5, body),
          pending_.substr(0, 5 + body)};
      // Removed before the server reacts, so pending_ already starts at the next frame when a
      // reply goes out.
      pending_.erase(0, 5 + body);
      server_.on_frame(index_, std::move(frame));
    }
  }

  void on_closed() override { server_.device_close_times.push_back(sim::device().clock().now()); }

 private:
  TestServer& server_;
  size_t index_;
  std::string pending_;
};

std::unique_ptr<sim::TcpSession> TestServer::accept(std::shared_ptr<sim::TcpConnection> conn) {
  conns_.push_back(std::move(conn));
  accept_times.push_back(sim::device().clock().now());
  // The connection was added above, so its index is the new size less one.
  return std::make_unique<Session>(*this, conns_.size() - 1);
}

void TestServer::on_frame(size_t conn, Received frame) {
  // Type and id are read before the frame is moved into the record.
  const uint8_t type = frame.type;
  const uint16_t id = frame.id;
  frames.push_back(std::move(frame));
  if (conn + 1 != conns_.size()) return;  // an old connection: record only
  if (type == 29) {
    std::optional<uint16_t> status = login_status;
    if (logins_ < login_script.size()) status = login_script[logins_];
    // Counts logins over all connections, answered or not. With a script of {nullopt, 9} the first
    // gets no answer, the second gets 9 and the third falls back to login_status.
    ++logins_;
    if (status) send(Response(id, *status));
  } else if (type == 6 && answer_pings) {
    send(Response(id, 200));
  }
}

void TestServer::send(const std::string& bytes) {
  if (!conns_.empty()) conns_.back()->send(bytes);
}

void TestServer::send_at(sim::TimeUs at, const std::string& bytes) {
  // The bytes are copied into the event, but the connection is chosen when it fires, so a
  // reconnect in between redirects them to the new one.
  sim::device().scheduler().at(at, [this, bytes] { send(bytes); });
}

void TestServer::close() {
  if (!conns_.empty()) conns_.back()->close();
}

bool TestServer::open() const {
  return !conns_.empty() && conns_.back()->open();
}

std::vector<Received> TestServer::of_type(uint8_t type) const {
  std::vector<Received> out;
  for (const Received& f : frames) {
    if (f.type == type) out.push_back(f);
  }
  return out;
}

std::vector<Received> TestServer::after(sim::TimeUs t) const {
  std::vector<Received> out;
  for (const Received& f : frames) {
    // Strictly later: frames that arrived at t itself are left out.
    if (f.at > t) out.push_back(f);
  }
  return out;
}

}  // namespace dash_test
