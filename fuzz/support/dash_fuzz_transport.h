// An in-memory byte pipe for the Dash engine under the fuzzer: the server's bytes are whatever
// the harness hands it, cut where the fuzzer chooses, and every frame the device writes is
// checked as it goes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Dash/DashConfig.h"
#include "Dash/DashProtocol.h"
#include "Dash/DashProtocolDefs.h"
#include "fuzz_check.h"

namespace fuzz {

// FUZZ_TRACE=1 in the environment prints every frame the device sends, to look into one input.
inline bool Trace() {
  static const bool on = getenv("FUZZ_TRACE") != nullptr;
  return on;
}

// Checks the device's output stream frame by frame, across chunked writes.
class FrameChecker {
 public:
  void reset() { pending_.clear(); }

  void feed(const uint8_t* data, size_t len) {
    pending_.insert(pending_.end(), data, data + len);
    for (;;) {
      if (pending_.size() < sizeof(DashHeader)) return;
      const uint8_t type = pending_[0];
      const uint16_t id = static_cast<uint16_t>((pending_[1] << 8) | pending_[2]);
      const uint16_t length = static_cast<uint16_t>((pending_[3] << 8) | pending_[4]);
      if (id == 0) Fail("the device sent id 0");
      size_t body = length;
      switch (type) {
        case DASH_CMD_RESPONSE:
          body = 0;  // the length field is the status
          if (length != DASH_SUCCESS && length != DASH_ILLEGAL_COMMAND) Fail("odd status sent");
          break;
        case DASH_CMD_PING:
          if (length != 0) Fail("a ping with a body");
          break;
        case DASH_CMD_HW_LOGIN:
          if (id != 1) Fail("a login without id 1");
          break;
        case DASH_CMD_HARDWARE:
        case DASH_CMD_HARDWARE_SYNC:
        case DASH_CMD_INTERNAL:
          if (length > DASH_MAX_SENDBYTES - 1) Fail("an outgoing list above 1023 bytes");
          break;
        default:
          Fail("the device sent a type it never sends");
      }
      if (pending_.size() < sizeof(DashHeader) + body) return;
      ++frames;
      if (Trace()) {
        fprintf(stderr, "device sends type %u id %u length %u\n", type, id, length);
      }
      pending_.erase(pending_.begin(),
                     pending_.begin() + static_cast<long>(sizeof(DashHeader) + body));
    }
  }

  size_t frames = 0;

 private:
  std::vector<uint8_t> pending_;
};

class FuzzTransport {
 public:
  // The server answers every login with this status (none when negative).
  int login_answer = DASH_SUCCESS;
  bool refuse_connect = false;
  // The next write reports 0 bytes (a broken connection) or only half of its bytes.
  bool fail_next_write = false;
  bool short_next_write = false;

  void begin(const char* host, uint16_t server_port) {
    // The host text must be a NUL-terminated name of at most 31 characters after a redirect;
    // reading it through strlen lets the address sanitizer see every byte.
    if (host != nullptr && strlen(host) > 255) Fail("host name without an end");
    host_ = host;
    port = server_port;
  }
  bool connect() {
    if (host_ != nullptr) (void)strlen(host_);
    ++connects;
    if (refuse_connect) return false;
    open_ = true;
    inbox_.clear();
    at_ = 0;
    out_.reset();
    return true;
  }
  void disconnect() {
    open_ = false;
    inbox_.clear();
    later_.clear();
    at_ = 0;
    out_.reset();
  }
  // Takes what has arrived; when that is short, pieces marked as arriving during a read come
  // in, and after them the read waits out the stream timeout.
  size_t read(void* buf, size_t len) {
    uint8_t* out = static_cast<uint8_t*>(buf);
    size_t got = take(out, len);
    while (got < len && !later_.empty()) {
      DashDelay(5);
      inbox_.insert(inbox_.end(), later_.front().begin(), later_.front().end());
      later_.pop_front();
      got += take(out + got, len - got);
    }
    if (got < len) DashDelay(1000);
    return got;
  }
  size_t write(const void* buf, size_t len) {
    if (len == 0 || len > DASH_SEND_CHUNK) Fail("a write of an odd size");
    if (!open_) return 0;  // the peer has closed: unread input may remain, the pipe is broken
    if (fail_next_write) {
      fail_next_write = false;
      return 0;
    }
    size_t n = len;
    if (short_next_write) {
      short_next_write = false;
      n = len / 2;
      if (n == 0) return 0;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(buf);
    out_.feed(bytes, n);
    answerLogin(bytes, n);
    return n;
  }
  bool connected() const { return open_ || unread() > 0; }
  int available() const { return static_cast<int>(unread()); }

  // The server's side.
  void arrive(const std::vector<uint8_t>& bytes) {
    if (open_) inbox_.insert(inbox_.end(), bytes.begin(), bytes.end());
  }
  void arriveDuringRead(std::vector<uint8_t> bytes) {
    if (open_) later_.push_back(std::move(bytes));
  }
  void peerClose() { open_ = false; }

  const char* host() const { return host_; }
  uint16_t port = 0;
  size_t connects = 0;
  size_t framesOut() const { return out_.frames; }

 private:
  size_t unread() const { return inbox_.size() - at_; }
  size_t take(uint8_t* out, size_t len) {
    const size_t n = unread() < len ? unread() : len;
    if (n > 0) memcpy(out, inbox_.data() + at_, n);
    at_ += n;
    if (at_ == inbox_.size()) {
      inbox_.clear();
      at_ = 0;
    }
    return n;
  }
  // A login goes out in one write; the server answers it at once.
  void answerLogin(const uint8_t* bytes, size_t n) {
    if (login_answer < 0 || n < sizeof(DashHeader) || bytes[0] != DASH_CMD_HW_LOGIN) return;
    const uint8_t rsp[5] = {DASH_CMD_RESPONSE, bytes[1], bytes[2],
                            static_cast<uint8_t>(login_answer >> 8),
                            static_cast<uint8_t>(login_answer & 0xFF)};
    inbox_.insert(inbox_.end(), rsp, rsp + sizeof rsp);
  }

  bool open_ = false;
  const char* host_ = nullptr;
  std::vector<uint8_t> inbox_;
  size_t at_ = 0;
  std::deque<std::vector<uint8_t>> later_;
  FrameChecker out_;
};

// The engine on the in-memory pipe, configured as the device's begin() does it (without the
// settle wait and without the endless connect loop).
class FuzzDash : public DashProtocol<FuzzTransport> {
 public:
  explicit FuzzDash(FuzzTransport& t) : DashProtocol<FuzzTransport>(t) {}
  void config(const char* auth, const char* domain, uint16_t port) {
    authkey = auth;
    const millis_time_t backdated = DashMillis() - DASH_RECONNECT_PAUSE_MS;
    lastActivityIn = backdated;
    lastActivityOut = backdated;
    lastHeartbeat = backdated;
    conn.begin(domain, port);
  }
};

// A view's values must each end within the view (at the latest at the receiver's NUL just past
// it), and the walk must move forward and end at end().
inline size_t CheckWalk(const DashParam& param) {
  const char* const first = param.getBuffer();
  const char* const last = first + param.getLength();
  size_t values = 0;
  const char* prev = nullptr;
  for (DashParam::iterator it = param.begin(); it < param.end(); ++it) {
    const char* s = it.asStr();
    if (s < first || s >= last) Fail("a value outside its list");
    if (prev != nullptr && s <= prev) Fail("the walk did not move forward");
    if (s + strlen(s) > last) Fail("a value runs past its list");
    (void)it.asInt();
    (void)it.asLong();
    prev = s;
    ++values;
  }
  return values;
}

}  // namespace fuzz
