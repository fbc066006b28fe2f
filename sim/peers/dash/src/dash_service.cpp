// The Dash server's behaviour: sessions, logins, pings, stored values, the operator and faults.
#include "sim/peers/dash_service.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace sim {

using dash::Frame;

namespace {

// A virtual pin's number as a message gives it: 0..kDashMaxVirtualPin in decimal digits, or -1.
int pin_number(const std::string& text) {
  // Three digits give at most 999, so the sum below cannot overflow. Leading zeros pass: "007" is
  // pin 7.
  if (text.empty() || text.size() > 3) return -1;
  int pin = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    pin = pin * 10 + (c - '0');
  }
  return pin <= kDashMaxVirtualPin ? pin : -1;
}

std::string duration_text(uint32_t ms) {
  // 5000 gives "5 s", 1500 gives "1500 ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

// Port 0 means that the message names the host alone; apply() then leaves the port out.
DashInjection DashInjection::Redirect(std::string host, uint16_t port) {
  DashInjection i = Of(Kind::kRedirect);
  i.host = std::move(host);
  i.port = port;
  return i;
}

DashInjection DashInjection::Stall(uint32_t duration_ms) {
  DashInjection i = Of(Kind::kStall);
  i.duration_ms = duration_ms;
  return i;
}

DashInjection DashInjection::Hardware(std::vector<std::string> values) {
  DashInjection i = Of(Kind::kHardware);
  i.values = std::move(values);
  return i;
}

DashInjection DashInjection::Internal(std::vector<std::string> values) {
  DashInjection i = Of(Kind::kInternal);
  i.values = std::move(values);
  return i;
}

DashService::DashService(DashPeerOptions options)
    : options_(std::move(options)),
      history_(options_.history),
      judge_(options_.pacing_tolerance_us) {
  // Findings go into the frame log beside the frames that caused them.
  judge_.on_finding = [this](const DashFinding& f) { log(f.at, "FINDING " + f.message); };
  judge_.set_history(history_);
}

// --- transport events ---

void DashService::on_open(uint64_t conn, DashTimeUs now, const std::string& client) {
  Session& s = sessions_[conn];
  // end() stands for "nothing scheduled". schedule_ping and forget compare with it before they
  // erase, so both iterators need it from the start.
  s.ping_event = s.idle_event = timeline_.end();
  s.last_frame = now;
  ++connections_;
  // The judge goes first, so a finding about this attempt is logged ahead of the "open" line.
  judge_.on_open(conn, client, now);
  log(now, "conn#" + std::to_string(conn) + " open");
  if (options_.idle_limit_ms != 0) {
    schedule_idle_check(conn, now + uint64_t{options_.idle_limit_ms} * 1000);
  }
}

void DashService::on_data(uint64_t conn, const uint8_t* data, size_t len, DashTimeUs now,
                          DashTimeUs sent) {
  // The reader takes at most one frame's worth at a time, so that a connection's unread input
  // never exceeds one frame whatever the size of the piece handed in.
  while (len > 0) {
    Session* s = find(conn);
    // A session waiting to close after a stall is still in the map, but its further input is
    // ignored.
    if (s == nullptr || s->close_after_release) return;
    const size_t took = s->reader.feed(data, len);
    if (took == 0) {  // cannot happen while frames are taken as they complete; never hoard
      close_by_server(conn, now, "unread input over one frame");
      return;
    }
    data += took;
    len -= took;
    while (std::optional<Frame> f = s->reader.next()) {
      s->last_frame = now;
      handle(conn, *s, *f, sent, now);
      s = find(conn);  // handling may close the connection
      if (s == nullptr || s->close_after_release) return;
      if (link_ != nullptr && !link_->accepts_more(conn)) return;
    }
  }
}

void DashService::on_closed(uint64_t conn, DashTimeUs now) {
  // After a close by the server the session is already gone, so a late report from the link logs
  // nothing.
  if (find(conn) == nullptr) return;
  forget(conn, now);
  log(now, "conn#" + std::to_string(conn) + " closed by device");
}

void DashService::close(uint64_t conn, DashTimeUs now, const std::string& reason) {
  close_by_server(conn, now, reason);
}

// --- timeline ---

DashService::Timeline::iterator DashService::schedule(DashTimeUs at,
                                                      std::function<void(DashTimeUs)> work) {
  // Entries with equal times stay in the order they were added, so work for the same moment runs
  // first come, first served.
  return timeline_.emplace(at, std::move(work));
}

DashTimeUs DashService::next_due() const {
  return timeline_.empty() ? UINT64_MAX : timeline_.begin()->first;
}

// Work gets the present time, not its due time: a ping due at 5.0 s but run at 5.2 s sets the next
// one from 5.2 s. Work that schedules something already due has it run in the same call.
void DashService::run_due(DashTimeUs now) {
  while (!timeline_.empty() && timeline_.begin()->first <= now) {
    std::function<void(DashTimeUs)> work = std::move(timeline_.begin()->second);
    // Taken off before it runs, because the work may itself add or erase entries, for instance by
    // closing a connection.
    timeline_.erase(timeline_.begin());
    work(now);
  }
}

void DashService::operator_write(DashTimeUs at, int pin, const std::string& value, bool hold) {
  schedule(at, [this, pin, value, hold](DashTimeUs now) {
    log(now, "operator V" + std::to_string(pin) + "=" + dash::render_body(value));
    store(pin, value, now);
    // The device is chosen when the write falls due, not when it was requested.
    const uint64_t conn = current_;
    // The pin is held, not the value: two writes to one pin before a login lead to one message,
    // carrying the later value.
    if (conn == 0 && (options_.deliver_held_writes || hold)) held_writes_.insert(pin);
    if (conn != 0) {
      send_frame(
          conn,
          dash::encode(dash::kHardware, next_id(), dash::list({"vw", std::to_string(pin), value})),
          now);
    }
  });
}

void DashService::inject(DashTimeUs at, DashInjection injection) {
  // The injection is copied into the work, and apply() picks its connection when the time comes.
  schedule(at, [this, injection](DashTimeUs now) { apply(injection, now); });
}

// --- incoming frames ---

void DashService::handle(uint64_t conn, Session& s, const Frame& f, DashTimeUs sent,
                         DashTimeUs now) {
  ++frame_count_;
  frames_.push_back(DashLoggedFrame{now, conn, true, f});
  keep_newest(frames_, history_);
  // Judged before the frame is acted on, since an answer may close the connection and the judge
  // then forgets it.
  judge_.on_device_frame(conn, f, sent, now);
  // Logins skip the general log line below; handle_login writes its own, which says whether the
  // token matched instead of showing the body.
  if (f.type == dash::kHwLogin || f.type == dash::kLogin) {
    handle_login(conn, s, f, now);
    return;
  }
  log(now, "dev>srv " + dash::describe(f));
  if (!s.logged_in) {
    // Nothing but a login counts before the login is answered, and whoever sends anything else
    // gets no second try on this connection. A response is not answered.
    judge_.on_before_login(conn, f, now);
    if (f.type != dash::kResponse) {
      send_frame(conn, dash::response(f.id, dash::kNotAuthenticated), now);
    }
    close_after_answer(conn, now, "not logged in");
    return;
  }
  switch (f.type) {
    case dash::kPing:
      send_frame(conn, dash::response(f.id, dash::kSuccess), now);
      break;
    case dash::kInternal: {
      const std::vector<std::string> v = dash::split(f.body);
      // Each such message replaces the whole profile. The body is read as name and value pairs,
      // and a last name without a value is dropped.
      profile_.clear();
      for (size_t i = 0; i + 1 < v.size(); i += 2) profile_[v[i]] = v[i + 1];
      break;
    }
    case dash::kHardware:
      handle_hardware(conn, f, now);
      break;
    case dash::kHardwareSync: {
      const std::vector<std::string> v = dash::split(f.body);
      if (v.size() >= 2 && v[0] == "vr") {
        const int pin = pin_number(v[1]);
        // Text that is no valid pin gives -1, which store() refuses to save. A pin without a
        // stored value gets no answer.
        auto stored = values_.find(pin);
        if (stored != values_.end()) {
          send_frame(conn,
                     dash::encode(dash::kHardware, f.id,
                                  dash::list({"vw", std::to_string(pin), stored->second})),
                     now);
        }
      }
      break;
    }
    default:  // responses (to server pings, status 2 for unknown sub-commands) and the rest
      break;
  }
}

// Decides the answer from the options, tells the judge, updates the session and then sends. On
// success the pings start and the held writes follow; on refusal the connection closes once the
// answer is out.
void DashService::handle_login(uint64_t conn, Session& s, const Frame& f, DashTimeUs now) {
  const bool token_ok = f.body == options_.token;
  log(now, "dev>srv " + dash::command_name(f.type) + " id=" + std::to_string(f.id) +
               (token_ok ? " token ok" : " token unknown"));
  std::optional<uint16_t> status;
  switch (options_.login) {
    case DashLoginAnswer::kCheckToken:
      status = token_ok ? dash::kSuccess : dash::kInvalidToken;
      break;
    case DashLoginAnswer::kStatus:
      status = options_.login_status;
      break;
    case DashLoginAnswer::kSilent:
      break;
  }
  // A silent server leaves the session not logged in and the judge uninformed; the judge counts
  // the failure when the connection closes.
  if (!status) return;
  const bool accepted = *status == dash::kSuccess || *status == dash::kAlreadyRegistered;
  judge_.on_login_answer(conn, accepted, now);
  if (accepted) {
    s.logged_in = true;
    // The latest login takes over: operator writes go to it even if an older session is still
    // logged in.
    current_ = conn;
    ++logins_accepted_;
    schedule_ping(conn, now);
  } else {
    ++logins_refused_;
  }
  // Sent ahead of the held writes, so the device learns that it is logged in before any pin value
  // reaches it.
  send_frame(conn, dash::response(f.id, *status), now);
  if (!accepted) {
    close_after_answer(conn, now, "login refused");
    return;
  }
  // Writes the operator made while no device was there: each pin's latest value, once.
  for (const int pin : held_writes_) {
    send_frame(conn,
               dash::encode(dash::kHardware, next_id(),
                            dash::list({"vw", std::to_string(pin), values_[pin]})),
               now);
  }
  held_writes_.clear();
}

void DashService::handle_hardware(uint64_t /*conn*/, const Frame& f, DashTimeUs now) {
  const std::vector<std::string> v = dash::split(f.body);
  if (v.size() < 2 || v[0] != "vw") return;  // "dw" / "aw" replies are only logged
  // A write without a value is stored as empty text.
  store(pin_number(v[1]), v.size() >= 3 ? v[2] : std::string(), now);
}

void DashService::store(int pin, const std::string& value, DashTimeUs now) {
  // Callers may pass the -1 of pin_number() straight in; it ends here.
  if (pin < 0 || pin > kDashMaxVirtualPin) return;
  values_[pin] = value;
  if (pin != options_.terminal_pin) return;
  // "clr" empties the terminal instead of being added to it, though it remains the pin's stored
  // value.
  if (value == "clr") {
    terminal_.clear();
    terminal_line_.clear();
    return;
  }
  terminal_ += value;
  const size_t limit = options_.terminal_limit;
  // The first size test keeps the subtraction from wrapping below zero. With a limit of 100, text
  // of 200 stays whole and text of 201 is cut to 100 or less.
  if (limit != kDashKeepAll && terminal_.size() > limit && terminal_.size() - limit > limit) {
    // In batches, so that a device writing on and on costs no copy per write.
    size_t cut = terminal_.size() - limit;
    // The search starts one character before the cut, so a cut that already falls on a line start
    // stays put. The cut is at least 1 here, so the subtraction cannot wrap.
    const size_t line = terminal_.find('\n', cut - 1);
    // The cut moves on to the next line start, unless nothing would be left after it.
    if (line != std::string::npos && line + 1 < terminal_.size()) cut = line + 1;
    terminal_.erase(0, cut);
  }
  if (!options_.terminal_lines) return;
  // The device writes a line in pieces (label, value, unit, "\n"): print it once it is whole.
  // A line that never ends is printed in pieces of kTerminalLineMax, so it holds no more.
  constexpr size_t kTerminalLineMax = 4096;
  for (const char c : value) {
    // A full buffer is printed and c then starts the next piece. A newline ends the line and is
    // not stored.
    if (c == '\n' || terminal_line_.size() >= kTerminalLineMax) {
      log(now, "V" + std::to_string(pin) + "> " + dash::render_body(terminal_line_));
      terminal_line_.clear();
      if (c == '\n') continue;
    }
    terminal_line_.push_back(c);
  }
}

// Each ping schedules the next one, so an interval of 0 ends the chain. The work holds the
// connection's number and looks the session up again, as the session may be gone by then.
void DashService::schedule_ping(uint64_t conn, DashTimeUs now) {
  if (options_.ping_interval_ms == 0) return;
  Session* s = find(conn);
  if (s == nullptr) return;
  // A second login on the same connection would otherwise start a second chain of pings.
  if (s->ping_event != timeline_.end()) timeline_.erase(s->ping_event);
  s->ping_event =
      schedule(now + uint64_t{options_.ping_interval_ms} * 1000, [this, conn](DashTimeUs t) {
        Session* session = find(conn);
        if (session == nullptr) return;
        session->ping_event = timeline_.end();  // run_due has taken it off the timeline
        if (!session->logged_in) return;
        send_frame(conn, dash::encode(dash::kPing, next_id(), ""), t);
        schedule_ping(conn, t);
      });
}

// Frames do not move the check; they update last_frame, and the check catches up when it runs.
// With a limit of 10 s and the last frame at 7 s, the check at 10 s finds 3 s of silence and moves
// to 17 s.
void DashService::schedule_idle_check(uint64_t conn, DashTimeUs at) {
  Session* s = find(conn);
  if (s == nullptr) return;
  s->idle_event = schedule(at, [this, conn](DashTimeUs t) {
    Session* session = find(conn);
    if (session == nullptr) return;
    session->idle_event = timeline_.end();  // run_due has taken it off the timeline
    const uint32_t limit_ms = options_.idle_limit_ms;
    if (limit_ms == 0) return;  // switched off meanwhile
    const DashTimeUs limit = uint64_t{limit_ms} * 1000;
    if (t - session->last_frame >= limit) {
      close_by_server(conn, t, "idle for " + duration_text(limit_ms));
    } else {
      schedule_idle_check(conn, session->last_frame + limit);
    }
  });
}

// Must be called after the answer was handed to send_frame: a stall shows by the answer waiting in
// held, and closing at once would lose it.
void DashService::close_after_answer(uint64_t conn, DashTimeUs now, const std::string& reason) {
  Session* s = find(conn);
  if (s == nullptr) return;
  if (s->held.empty()) {
    close_by_server(conn, now, reason);
  } else {
    s->close_after_release = reason;  // release() closes once the answer is out
  }
}

// --- faults ---

void DashService::apply(const DashInjection& injection, DashTimeUs now) {
  using Kind = DashInjection::Kind;
  const uint64_t conn = target();
  if (conn == 0) {
    log(now, "inject: no connection");
    return;
  }
  switch (injection.kind) {
    case Kind::kRedirect: {
      std::vector<std::string> body{injection.host};
      if (injection.port != 0) body.push_back(std::to_string(injection.port));
      send_frame(conn, dash::encode(dash::kRedirect, next_id(), dash::list(body)), now);
      break;
    }
    case Kind::kDrop:
      close_by_server(conn, now);
      break;
    case Kind::kStall: {
      Session* s = find(conn);
      if (s == nullptr) break;  // target() names a live session; stay safe if it does not
      const DashTimeUs until = now + uint64_t{injection.duration_ms} * 1000;
      // Stalls overlap rather than add up. One of 10 s at time 0 and one of 2 s at time 1 end at
      // 10 s; the release at 3 s finds the stall still on and does nothing.
      s->stall_until = std::max(s->stall_until, until);
      log(now, "conn#" + std::to_string(conn) + " stalled for " +
                   std::to_string(injection.duration_ms) + " ms");
      schedule(until, [this, conn](DashTimeUs t) { release(conn, t); });
      break;
    }
    case Kind::kShortHeader:
      // The length is given because the text holds a zero byte, where a plain C string would end.
      send_raw(conn, std::string("\x14\x00\x07", 3), "short header", now);
      break;
    case Kind::kShortBody:
      // The length given as 16 is more than the body holds, so the receiver is left waiting for
      // the rest.
      send_raw(conn,
               dash::encode_with_length(dash::kHardware, next_id(), 16, dash::list({"vw", "2"})),
               "short body", now);
      break;
    case Kind::kOversizedBody:
      send_raw(conn,
               dash::encode_with_length(dash::kHardware, next_id(), dash::kMaxBody + 1,
                                        std::string(dash::kMaxBody + 1, 'x')),
               "body of 1025 bytes", now);
      break;
    case Kind::kIdZero:
      // Zero is given by hand because next_id() skips it.
      send_frame(conn, dash::encode(dash::kHardware, 0, dash::list({"vw", "127", "0"})), now);
      break;
    case Kind::kStatus5:
      send_frame(conn, dash::response(next_id(), dash::kNotAuthenticated), now);
      break;
    case Kind::kUnknownCommand:
      send_frame(conn, dash::encode(99, next_id(), "x"), now);
      break;
    case Kind::kUnknownSubCommand:
      send_frame(conn, dash::encode(dash::kHardware, next_id(), dash::list({"zz", "1"})), now);
      break;
    case Kind::kHardware:
      send_frame(conn, dash::encode(dash::kHardware, next_id(), dash::list(injection.values)), now);
      break;
    case Kind::kInternal:
      send_frame(conn, dash::encode(dash::kInternal, next_id(), dash::list(injection.values)), now);
      break;
  }
}

// --- output ---

void DashService::send_frame(uint64_t conn, const std::string& bytes, DashTimeUs now) {
  dash::FrameReader reader;
  reader.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const std::optional<Frame> f = reader.next();
  if (f) {
    ++frame_count_;
    frames_.push_back(DashLoggedFrame{now, conn, false, *f});
    keep_newest(frames_, history_);
    judge_.on_server_frame(conn, *f);
  }
  deliver(conn, bytes, f ? "srv>dev " + dash::describe(*f) : "srv>dev RAW " + dash::hex(bytes),
          now);
}

// For bytes that are meant to be malformed: they go to deliver() without entering the frame list
// or reaching the judge.
void DashService::send_raw(uint64_t conn, const std::string& bytes, const std::string& note,
                           DashTimeUs now) {
  // Up to 8 bytes are shown whole; of anything longer the log shows the first 5 and " ...".
  const std::string shown = bytes.size() > 8 ? bytes.substr(0, 5) : bytes;
  deliver(conn, bytes,
          "srv>dev RAW " + dash::hex(shown) + (shown.size() < bytes.size() ? " ..." : "") + " (" +
              note + ")",
          now);
}

void DashService::deliver(uint64_t conn, const std::string& bytes, const std::string& text,
                          DashTimeUs now) {
  Session* s = find(conn);
  if (s == nullptr) return;
  if (now < s->stall_until) {
    // The log text waits with its bytes, so the log shows the time they really went out.
    s->held.emplace_back(bytes, text);
    return;
  }
  log(now, text);
  if (link_ != nullptr) link_->send(conn, bytes);
}

void DashService::release(uint64_t conn, DashTimeUs now) {
  Session* s = find(conn);
  // A longer stall may have begun since this release was scheduled; its own release will do the
  // work.
  if (s == nullptr || now < s->stall_until) return;
  log(now, "conn#" + std::to_string(conn) + " stall over");
  std::vector<std::pair<std::string, std::string>> held;
  held.swap(s->held);
  // Taken out of the session before closing: close_by_server destroys the session before it logs
  // the reason, so the text must not live there.
  const std::optional<std::string> close_reason = std::move(s->close_after_release);
  for (const auto& [bytes, text] : held) deliver(conn, bytes, text, now);
  if (close_reason) close_by_server(conn, now, *close_reason);
}

// The session is forgotten before the link is told, so a close reported back by the link finds
// nothing and is not logged twice.
void DashService::close_by_server(uint64_t conn, DashTimeUs now, const std::string& reason) {
  if (find(conn) == nullptr) return;
  forget(conn, now);
  log(now,
      "conn#" + std::to_string(conn) + " closed by server" + (reason.empty() ? "" : ": " + reason));
  if (link_ != nullptr) link_->close(conn);
}

void DashService::forget(uint64_t conn, DashTimeUs now) {
  auto it = sessions_.find(conn);
  if (it == sessions_.end()) return;
  Session& s = it->second;
  if (s.ping_event != timeline_.end()) timeline_.erase(s.ping_event);
  if (s.idle_event != timeline_.end()) timeline_.erase(s.idle_event);
  sessions_.erase(it);
  // The device is the newest one logged in: when it leaves, one still logged in takes its place
  // (for the page, the operator's writes and the pings), not nobody.
  if (current_ == conn) {
    current_ = 0;
    for (auto s_it = sessions_.rbegin(); s_it != sessions_.rend() && current_ == 0; ++s_it) {
      if (s_it->second.logged_in) current_ = s_it->first;
    }
  }
  judge_.on_closed(conn, now);
}

// --- helpers ---

void DashService::log(DashTimeUs now, const std::string& text) {
  std::string line = dash::seconds_text(now) + " " + text;
  // The sink gets the line before it is moved into the log, and sees it even if the history later
  // drops it.
  if (sink_) sink_(line);
  log_.push_back(std::move(line));
  keep_newest(log_, history_);
}

std::vector<std::string> DashService::take_frame_log() {
  std::vector<std::string> lines;
  // The swap hands over the lines and leaves the log empty, so each line is taken once.
  lines.swap(log_);
  return lines;
}

uint16_t DashService::next_id() {
  ++id_counter_;
  // Zero is stepped over when the counter comes round: 65535 is followed by 1.
  if (id_counter_ == 0) id_counter_ = 1;
  return id_counter_;
}

// Faults can hit a connection that has not logged in: without a current device the highest
// connection number is taken. 0 means none, so connections must be numbered from 1.
uint64_t DashService::target() const {
  if (current_ != 0) return current_;
  return sessions_.empty() ? 0 : sessions_.rbegin()->first;
}

// The pointer holds until the session is erased, so callers look it up again after anything that
// may close the connection.
DashService::Session* DashService::find(uint64_t conn) {
  auto it = sessions_.find(conn);
  return it != sessions_.end() ? &it->second : nullptr;
}

std::optional<std::string> DashService::value(int pin) const {
  auto it = values_.find(pin);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// Searches the frames still in the history and returns copies, oldest first.
std::vector<DashLoggedFrame> DashService::frames_from_device(uint8_t type) const {
  std::vector<DashLoggedFrame> out;
  for (const DashLoggedFrame& f : frames_) {
    if (f.from_device && f.frame.type == type) out.push_back(f);
  }
  return out;
}

bool DashService::device_online() const {
  if (current_ == 0) return false;
  auto it = sessions_.find(current_);
  return it != sessions_.end() && it->second.logged_in;
}

DashService::Footprint DashService::footprint() const {
  Footprint f;
  f.sessions = sessions_.size();
  for (const auto& [conn, s] : sessions_) {
    f.buffered_input += s.reader.buffered();
    // Counts the bytes waiting in a stall, not the log texts kept with them.
    for (const auto& [bytes, text] : s.held) f.held_output += bytes.size();
  }
  f.pending_work = timeline_.size();
  f.judged = judge_.connections();
  f.judged_clients = judge_.clients();
  f.log_lines = log_.size();
  f.frames = frames_.size();
  f.findings = judge_.findings().size();
  return f;
}

}  // namespace sim
