// DashProtocol: the Dash connection engine. It logs in, reads and frames messages, answers pings
// and logins, hands commands to DashApi, sends heartbeats, paces and writes every outgoing
// message, follows redirects, and drops and re-opens the connection on every error.
//
// The engine has no thread: the application calls run() often. It re-enters itself (run ->
// processInput -> handler -> sendCmd -> throttle -> run); `nesting` bounds this, and a run that
// is entered while a hardware command is being handled, or while two runs are active, only
// yields to the platform. Transp is the byte pipe (DashTransportTcp on the device) with connect,
// disconnect, read, write, connected and available.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Dash/DashApi.h"
#include "Dash/DashConfig.h"
#include "Dash/DashHandlers.h"
#include "Dash/DashParam.h"
#include "Dash/DashProtocolDefs.h"

enum class DashState : uint8_t {
  CONNECTING = 0,
  CONNECTED = 1,
  DISCONNECTED = 2,  // entered by nothing in this system; run() returns false at once in it
  TOKEN_INVALID = 3,
};

// Counts one active run() for as long as the scope lasts.
class DashHelperAutoInc {
 public:
  explicit DashHelperAutoInc(uint8_t& counter) : counter_(counter) { ++counter_; }
  ~DashHelperAutoInc() { --counter_; }
  DashHelperAutoInc(const DashHelperAutoInc&) = delete;
  DashHelperAutoInc& operator=(const DashHelperAutoInc&) = delete;

 private:
  uint8_t& counter_;
};

template <class Transp>
class DashProtocol : public DashApi<DashProtocol<Transp>> {
 public:
  explicit DashProtocol(Transp& transp) : conn(transp) {}
  // The redirect buffer lives for the whole run on the device; a destroyed engine returns it.
  ~DashProtocol() { free(redir_serv); }
  DashProtocol(const DashProtocol&) = delete;
  DashProtocol& operator=(const DashProtocol&) = delete;

  // Drops any connection and runs the engine until logged in or `timeout` ms have passed.
  bool connect(millis_time_t timeout = DASH_CONNECT_WAIT_MS) {
    conn.disconnect();
    state = DashState::CONNECTING;
    const millis_time_t started = DashMillis();
    while (state != DashState::CONNECTED && DashMillis() - started < timeout) run();
    return state == DashState::CONNECTED;
  }

  // One pass of the engine. False when the connection is not usable at the moment.
  bool run(bool avail = false);

  // Frames and writes one message: header, then `length` bytes of `data` and `length2` bytes of
  // `data2` (each only when given). The header's length field is length + length2 as passed,
  // which is how a response carries its status with no data. Dropped silently when the
  // transport is down, or when not logged in (except responses, pings and logins).
  void sendCmd(uint8_t cmd, uint16_t id = 0, const void* data = nullptr, size_t length = 0,
               const void* data2 = nullptr, size_t length2 = 0);

  // As sendCmd, for a parameter list that `fill(DashParam&)` appends to an empty list of
  // DASH_MAX_SENDBYTES bytes; the list goes out without the NUL after its last value. The list
  // is built only after the throttle's wait, straight into the frame that is written, so no
  // 1 KiB buffer is held on the stack while the engine runs during that wait.
  template <typename Fill>
  void sendList(uint8_t cmd, Fill fill) {
    uint16_t id = 0;
    if (!gateAndThrottle(cmd, id)) return;
    writeList(cmd, id, fill);
  }

  // Reads and handles one received message. False on a protocol error or a failed login.
  bool processInput();

  // Back to CONNECTING: closes the transport and tells the application.
  void internalReconnect() {
    state = DashState::CONNECTING;
    conn.disconnect();
    DashOnDisconnected();
  }

  // The id for a message the device originates: the handled command's id while one is being
  // handled, otherwise the next counter value (65535 is followed by 1, never 0).
  uint16_t getNextMsgId() {
    if (msgIdOutOverride != 0) return msgIdOutOverride;
    ++msgIdOut;
    if (msgIdOut == 0) msgIdOut = 1;
    return msgIdOut;
  }

  // While connecting, the heartbeat time holds the time of the last attempt or login.
  millis_time_t& lastLogin() { return lastHeartbeat; }

  // While held, run() serves an open link (input, handlers, heartbeats, a login under way) but
  // starts no new connection: an attempt blocks its caller through the name lookup and the
  // connect, which a pump phase cannot wait through. The next run() after the hold may connect.
  void holdConnecting(bool hold) { connectHeld = hold; }

  Transp& conn;
  const char* authkey = nullptr;  // not owned, not copied
  char* redir_serv = nullptr;     // 32 bytes from the heap on the first redirect
  millis_time_t lastActivityIn = 0;
  millis_time_t lastActivityOut = 0;
  millis_time_t lastHeartbeat = 0;  // also lastLogin()
  uint16_t msgIdOut = 0;
  uint16_t msgIdOutOverride = 0;
  uint8_t nesting = 0;
  DashState state = DashState::CONNECTING;
  // Counts connections that got a login. A paced message whose wait saw this change belongs to
  // a connection that is gone: its id would clash with the new connection's own.
  uint8_t loginCount = 0;
  bool connectHeld = false;

 private:
  bool runConnected(millis_time_t t, bool tconn);
  bool runConnecting(millis_time_t t, bool tconn);
  void loggedIn();
  bool gateAndThrottle(uint8_t cmd, uint16_t& id);
  bool gateOpen(uint8_t cmd) const;
  void throttle();
  template <typename Fill>
  void writeMessage(size_t total, Fill fill);
  // Kept out of line so that their buffers are on the stack only after the throttle's wait.
  template <typename Fill>
  __attribute__((noinline)) void writeList(uint8_t cmd, uint16_t id, Fill& fill);
  __attribute__((noinline)) void writeParts(uint8_t cmd, uint16_t id, const void* data,
                                            size_t length, const void* data2, size_t length2);
  // Kept out of line so that a receive buffer is on the stack only while its message is read
  // and handled, never during a later send's throttle.
  __attribute__((noinline)) bool processBody(uint8_t type, uint16_t id, uint16_t length);
  __attribute__((noinline)) bool discardBody(uint16_t length);
  bool redirect(const char* body, size_t len);
};

template <class Transp>
bool DashProtocol<Transp>::run(bool avail) {
  DashYield();
  if (state == DashState::DISCONNECTED) return false;

  const DashHelperAutoInc guard(nesting);
  if (msgIdOutOverride != 0 || nesting > 2) return true;

  if (conn.connected()) {
    while (avail || conn.available() > 0) {
      if (!processInput()) {
        conn.disconnect();
        DashOnDisconnected();
        return false;
      }
      avail = false;
    }
  }

  const millis_time_t t = DashMillis();
  const bool tconn = conn.connected();
  switch (state) {
    case DashState::CONNECTED:
      return runConnected(t, tconn);
    case DashState::CONNECTING:
      return runConnecting(t, tconn);
    default:  // TOKEN_INVALID: no further attempt until connect() is called again
      return true;
  }
}

template <class Transp>
bool DashProtocol<Transp>::runConnected(millis_time_t t, bool tconn) {
  if (!tconn) {
    lastHeartbeat = t;
    internalReconnect();
    return false;
  }
  if (t - lastActivityIn > DASH_HEARTBEAT_TIMEOUT_MS) {
    internalReconnect();
    return false;
  }
  const millis_time_t idle = 1000UL * DASH_HEARTBEAT;
  if ((t - lastActivityIn > idle || t - lastActivityOut > idle) &&
      t - lastHeartbeat > DASH_TIMEOUT_MS) {
    sendCmd(DASH_CMD_PING);
    lastHeartbeat = t;
  }
  return true;
}

template <class Transp>
bool DashProtocol<Transp>::runConnecting(millis_time_t t, bool tconn) {
  if (tconn && t - lastLogin() > DASH_TIMEOUT_MS) {
    conn.disconnect();  // the login got no answer
    return false;
  }
  if (!tconn && !connectHeld && t - lastLogin() > DASH_RECONNECT_PAUSE_MS) {
    conn.disconnect();
    if (!conn.connect()) {
      lastLogin() = t;
      return false;
    }
    msgIdOut = 1;
    ++loginCount;
    sendCmd(DASH_CMD_HW_LOGIN, 1, authkey, authkey != nullptr ? strlen(authkey) : 0);
    // A login that could not be written (the write failed, or the close came first) paces the
    // next attempt from now, as a failed connect does; otherwise from when it was written.
    if (!conn.connected()) {
      lastLogin() = t;
      return false;
    }
    lastLogin() = lastActivityOut;
    return true;
  }
  return true;
}

template <class Transp>
void DashProtocol<Transp>::loggedIn() {
  state = DashState::CONNECTED;
  this->sendInfo();
  DashYield();
  DashOnConnected();
}

template <class Transp>
bool DashProtocol<Transp>::processInput() {
  DashHeader hdr{};
  const size_t got = conn.read(&hdr, sizeof(hdr));
  if (got == 0) return true;
  if (got < sizeof(hdr)) return false;

  const uint16_t id = DashNtohs(hdr.msg_id);
  const uint16_t length = DashNtohs(hdr.length);
  if (id == 0) return false;

  if (hdr.type == DASH_CMD_RESPONSE) {
    lastActivityIn = DashMillis();
    if (state == DashState::CONNECTING && id == 1) {
      switch (length) {
        case DASH_SUCCESS:
        case DASH_ALREADY_REGISTERED:
          lastHeartbeat = lastActivityIn;
          loggedIn();
          return true;
        case DASH_INVALID_TOKEN:
          state = DashState::TOKEN_INVALID;
          return false;
        default:
          return false;  // a failed login; run() closes and the reconnect pause applies
      }
    }
    return length != DASH_NOT_AUTHENTICATED;
  }

  if (length > DASH_MAX_READBYTES) {
    internalReconnect();  // the body goes with the connection
    return true;
  }

  switch (hdr.type) {
    case DASH_CMD_HARDWARE:
    case DASH_CMD_BRIDGE:
    case DASH_CMD_INTERNAL:
    case DASH_CMD_REDIRECT:
      return processBody(hdr.type, id, length);
    default:
      break;
  }

  // Types whose body is not examined.
  if (!discardBody(length)) return false;
  lastActivityIn = DashMillis();
  switch (hdr.type) {
    case DASH_CMD_LOGIN:
    case DASH_CMD_HW_LOGIN:
      if (state == DashState::CONNECTING) loggedIn();
      sendCmd(DASH_CMD_RESPONSE, id, nullptr, DASH_SUCCESS);
      break;
    case DASH_CMD_PING:
      sendCmd(DASH_CMD_RESPONSE, id, nullptr, DASH_SUCCESS);
      break;
    case DASH_CMD_DEBUG_PRINT:
      break;
    default:
      internalReconnect();
      break;
  }
  return true;
}

template <class Transp>
bool DashProtocol<Transp>::processBody(uint8_t type, uint16_t id, uint16_t length) {
  char body[DASH_MAX_READBYTES + 1];
  if (length > 0 && conn.read(body, length) < length) return false;
  body[length] = '\0';
  lastActivityIn = DashMillis();

  switch (type) {
    case DASH_CMD_HARDWARE:
    case DASH_CMD_BRIDGE:
      msgIdOutOverride = id;
      this->processCmd(body, length);
      msgIdOutOverride = 0;
      return true;
    case DASH_CMD_INTERNAL:
      this->processInternal(body, length);
      return true;
    default:  // DASH_CMD_REDIRECT
      return redirect(body, length);
  }
}

template <class Transp>
bool DashProtocol<Transp>::discardBody(uint16_t length) {
  char body[DASH_MAX_READBYTES + 1];
  return length == 0 || conn.read(body, length) == length;
}

template <class Transp>
bool DashProtocol<Transp>::redirect(const char* body, size_t len) {
  constexpr size_t kHostBuffer = 32;
  if (redir_serv == nullptr) redir_serv = static_cast<char*>(malloc(kHostBuffer));
  // No host at all (an empty body, or an empty first value) is a protocol error: following it
  // would leave the device connecting to nothing until it restarts.
  if (len == 0 || body[0] == '\0') return false;
  // Without the buffer the redirect cannot be followed: drop, and log in again where we were.
  // (Allocation failure cannot be caused on the host.)
  if (redir_serv == nullptr) return false;  // LCOV_EXCL_BR_LINE

  const DashParam param(body, len);
  DashParam::iterator it = param.begin();
  // At most 31 characters of the host name, always NUL-terminated.
  const size_t host_len = DashTextLength(it.asStr(), len < kHostBuffer - 1 ? len : kHostBuffer - 1);
  memcpy(redir_serv, it.asStr(), host_len);
  redir_serv[host_len] = '\0';

  uint16_t port = 80;
  ++it;
  if (it < param.end()) port = static_cast<uint16_t>(it.asInt());

  conn.disconnect();
  conn.begin(redir_serv, port);
  state = DashState::CONNECTING;
  const millis_time_t backdated = DashMillis() - DASH_RECONNECT_PAUSE_MS;
  lastHeartbeat = backdated;
  lastActivityIn = backdated;
  lastActivityOut = backdated;
  return true;
}

template <class Transp>
bool DashProtocol<Transp>::gateOpen(uint8_t cmd) const {
  if (!conn.connected()) return false;
  return cmd == DASH_CMD_RESPONSE || cmd == DASH_CMD_LOGIN || cmd == DASH_CMD_PING ||
         cmd == DASH_CMD_HW_LOGIN || state == DashState::CONNECTED;
}

template <class Transp>
bool DashProtocol<Transp>::gateAndThrottle(uint8_t cmd, uint16_t& id) {
  if (!gateOpen(cmd)) return false;
  if (id == 0) id = getNextMsgId();
  if (cmd < DASH_CMD_TWEET || cmd > DASH_CMD_HARDWARE) return true;

  // The engine runs during the wait: it may have read a redirect, lost the link or logged in on
  // a new connection. The message then goes nowhere, as if it had met the gate.
  const uint8_t logins = loginCount;
  throttle();
  return logins == loginCount && gateOpen(cmd);
}

// Waits until 66 ms have passed since the later of the last input and the last output, running
// the engine meanwhile. Anything written during the wait (a handler's reply, a login's profile)
// moves the end of the wait, so no two paced messages leave closer than 66 ms; input during the
// wait does not, so a chatty server cannot hold a message back for ever. Times compare by signed
// difference, which survives the counter's wrap.
template <class Transp>
void DashProtocol<Transp>::throttle() {
  const millis_time_t last =
      static_cast<int32_t>(lastActivityOut - lastActivityIn) > 0 ? lastActivityOut : lastActivityIn;
  millis_time_t allowed = last + DASH_THROTTLE_MS;
  const bool waiting = static_cast<int32_t>(allowed - DashMillis()) >= 0;
  // Not waiting at all, the outermost caller still lets pending input be handled first.
  if (!waiting && nesting != 0) return;
  do {
    run();
    const millis_time_t afterOut = lastActivityOut + DASH_THROTTLE_MS;
    if (static_cast<int32_t>(afterOut - allowed) > 0) allowed = afterOut;
  } while (static_cast<int32_t>(allowed - DashMillis()) >= 0);
}

template <class Transp>
template <typename Fill>
void DashProtocol<Transp>::writeMessage(size_t total, Fill fill) {
  size_t wlen = 0;
  while (wlen < total) {
    const size_t chunk = total - wlen < DASH_SEND_CHUNK ? total - wlen : DASH_SEND_CHUNK;
    const size_t w = conn.write(fill(wlen, chunk), chunk);
    DashDelay(DASH_SEND_THROTTLE);
    if (w == 0) {
      conn.disconnect();
      state = DashState::CONNECTING;
      DashOnDisconnected();
      return;
    }
    wlen += w;
  }
  // A transport never reports more bytes than it was given, so the sum can only fall short,
  // by a failed write handled above; the check guards against a transport that breaks that.
  if (wlen != total) {  // LCOV_EXCL_START
    internalReconnect();
    return;
  }  // LCOV_EXCL_STOP
  lastActivityOut = DashMillis();
}

template <class Transp>
void DashProtocol<Transp>::sendCmd(uint8_t cmd, uint16_t id, const void* data, size_t length,
                                   const void* data2, size_t length2) {
  if (!gateAndThrottle(cmd, id)) return;
  writeParts(cmd, id, data, length, data2, length2);
}

template <class Transp>
void DashProtocol<Transp>::writeParts(uint8_t cmd, uint16_t id, const void* data, size_t length,
                                      const void* data2, size_t length2) {
  DashHeader hdr{};
  hdr.type = cmd;
  hdr.msg_id = DashHtons(id);
  hdr.length = DashHtons(static_cast<uint16_t>(length + length2));
  struct Part {
    const void* bytes;
    size_t size;
  };
  const Part parts[3] = {{&hdr, sizeof(hdr)},
                         {data, data != nullptr ? length : 0},
                         {data2, data2 != nullptr ? length2 : 0}};
  const size_t total = parts[0].size + parts[1].size + parts[2].size;

  // Chunks are cut from the message as if it were laid out whole in one buffer.
  uint8_t chunk_buf[DASH_SEND_CHUNK];
  writeMessage(total, [&](size_t offset, size_t n) -> const uint8_t* {
    uint8_t* out = chunk_buf;
    for (const Part& part : parts) {
      if (n == 0) break;
      if (offset >= part.size) {
        offset -= part.size;
        continue;
      }
      const size_t take = part.size - offset < n ? part.size - offset : n;
      memcpy(out, static_cast<const uint8_t*>(part.bytes) + offset, take);
      out += take;
      n -= take;
      offset = 0;
    }
    return chunk_buf;
  });
}

template <class Transp>
template <typename Fill>
void DashProtocol<Transp>::writeList(uint8_t cmd, uint16_t id, Fill& fill) {
  uint8_t frame[sizeof(DashHeader) + DASH_MAX_SENDBYTES];
  DashParam list(frame + sizeof(DashHeader), 0, DASH_MAX_SENDBYTES);
  fill(list);
  const size_t length = list.getLength() > 0 ? list.getLength() - 1 : 0;

  DashHeader hdr{};
  hdr.type = cmd;
  hdr.msg_id = DashHtons(id);
  hdr.length = DashHtons(static_cast<uint16_t>(length));
  memcpy(frame, &hdr, sizeof(hdr));
  writeMessage(sizeof(hdr) + length,
               [&frame](size_t offset, size_t /*n*/) -> const uint8_t* { return frame + offset; });
}
