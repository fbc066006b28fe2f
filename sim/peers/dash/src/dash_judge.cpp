// The Dash server's judgement of the device's protocol discipline.
#include "sim/peers/dash_judge.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

namespace sim {

namespace {

// Judges what a device sends by its order and timing and turns each breach into a text finding; it
// answers nothing and closes nothing. State for a connection lives from on_open to on_closed,
// while failed logins are kept by client name so that they outlast the connection. Frames from the
// server are noted too, because a device's reply carries the id of the server's command and must
// not pass for a reused id. Findings go through add, which tells the listener and then stores
// them.
constexpr uint64_t kIdReuseWindow = 32768;  // ids come round after 65535 messages

bool paced(uint8_t type) {
  return type >= 12 && type <= 20;
}

std::string ms_text(DashTimeUs us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(us) / 1000.0);
  return text;
}

}  // namespace

// Returns 0 for an id not used yet; that is unambiguous because on_device_frame numbers messages
// from 1.
uint32_t DashJudge::IdUses::last(uint16_t id) const {
  if (!all_.empty()) return all_[id];
  for (const auto& [used, ordinal] : few_) {
    if (used == id) return ordinal;
  }
  return 0;
}

// Uses sit in a short list of up to kFew pairs; the next new id moves them to a table indexed by
// id. A non-empty all_ marks the switch, so both methods test it first.
void DashJudge::IdUses::set(uint16_t id, uint32_t ordinal) {
  if (!all_.empty()) {
    all_[id] = ordinal;
    return;
  }
  for (auto& [used, last] : few_) {
    if (used == id) {
      last = ordinal;
      return;
    }
  }
  if (few_.size() < kFew) {
    few_.emplace_back(id, ordinal);
    return;
  }
  all_.assign(size_t{1} << 16, 0);
  for (const auto& [used, last] : few_) all_[used] = last;
  all_[id] = ordinal;
  few_.clear();
  few_.shrink_to_fit();
}

void DashJudge::add(DashTimeUs at, uint64_t conn, std::string message) {
  DashFinding f{at, conn, std::move(message)};
  ++finding_count_;
  // The listener must run before the move below, while f still holds its text.
  if (on_finding) on_finding(f);
  findings_.push_back(std::move(f));
  keep_newest(findings_, history_);
}

void DashJudge::forget_old_failures(DashTimeUs now) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    Client& who = it->second;
    // Failures are appended in time order, so the oldest is in front and the loop can stop at the
    // first recent one. One exactly kReconnectPauseUs old stays.
    while (!who.recent.empty() && now - who.recent.front().at > kReconnectPauseUs) {
      who.recent.pop_front();
    }
    // A client without failures stays known while its last report is fresh, or on_open would
    // forget to hold back a repeat.
    const bool reporting = who.reported && now - who.reported_at < kReconnectPauseUs;
    it = who.recent.empty() && !reporting ? clients_.erase(it) : std::next(it);
  }
}

void DashJudge::on_open(uint64_t conn, const std::string& client, DashTimeUs now) {
  Conn& c = conns_[conn];
  c.client = client;
  // Must come before the lookup: what is left in recent is then within the pause, and the loop
  // below needs no age test.
  forget_old_failures(now);
  auto known = clients_.find(client);
  if (known == clients_.end()) return;
  // Each failed login of the last 5 s counts this attempt; a second one within its pause is a
  // finding, made at most once in 5 s for one client.
  Client& who = known->second;
  std::deque<Failure>& recent = who.recent;
  for (Failure& f : recent) {
    if (++f.attempts != 2) continue;
    if (who.reported && now - who.reported_at < kReconnectPauseUs) continue;
    who.reported = true;
    who.reported_at = now;
    add(now, conn,
        "conn#" + std::to_string(conn) + ": a second connection attempt within 5 s of a " +
            "failed login at " + dash::seconds_text(f.at));
  }
  // A failure seen twice has had its say: only failures with a first attempt to come, or none,
  // stay watched, so that a client connecting without end holds few.
  recent.erase(std::remove_if(recent.begin(), recent.end(),
                              [](const Failure& f) { return f.attempts >= 2; }),
               recent.end());
}

void DashJudge::on_device_frame(uint64_t conn, const dash::Frame& f, DashTimeUs sent,
                                DashTimeUs now) {
  auto found = conns_.find(conn);
  if (found == conns_.end()) return;
  Conn& c = found->second;
  const std::string where = "conn#" + std::to_string(conn) + ": ";
  if (f.type != dash::kResponse && f.body.size() > dash::kMaxBody) {
    add(now, conn,
        where + dash::command_name(f.type) + " id=" + std::to_string(f.id) + " has a body of " +
            std::to_string(f.body.size()) + " bytes, above 1024");
  }
  if (f.type == dash::kResponse) return;  // the server's id, not the device's

  ++c.originated;
  // The ids of server commands stay marked until the connection ends. A reply still counts in
  // originated, so it lengthens the distance between two uses of another id.
  const bool reply = !c.command_ids.empty() && c.command_ids[f.id];
  if (!reply) {
    const auto ordinal = static_cast<uint32_t>(c.originated);
    const uint32_t last = c.id_uses.last(f.id);
    // An id used as message 3 and again as message 10 is 7 messages apart and is reported; a
    // distance of 32768 passes.
    if (last != 0 && ordinal - last < kIdReuseWindow) {
      add(now, conn,
          where + "id " + std::to_string(f.id) + " used again by " + dash::command_name(f.type) +
              ", " + std::to_string(ordinal - last) + " messages after its last use");
    }
    c.id_uses.set(f.id, ordinal);
  }

  if (!paced(f.type)) return;
  // The gap runs between sending times, not arrivals. With a tolerance of 20000 us, a gap of 50 ms
  // counts as 70 ms and passes the 66 ms least.
  if (c.has_paced && sent - c.last_paced_sent + tolerance_us_ < kPacingUs) {
    add(now, conn,
        where + dash::command_name(f.type) + " id=" + std::to_string(f.id) + " sent " +
            ms_text(sent - c.last_paced_sent) + " after the previous paced message (least 66 ms)");
  }
  c.has_paced = true;
  c.last_paced_sent = sent;
}

void DashJudge::on_before_login(uint64_t conn, const dash::Frame& f, DashTimeUs now) {
  add(now, conn,
      "conn#" + std::to_string(conn) + ": " + dash::command_name(f.type) +
          " id=" + std::to_string(f.id) + " before the login was answered");
}

void DashJudge::on_server_frame(uint64_t conn, const dash::Frame& f) {
  if (f.type != dash::kHardware && f.type != dash::kBridge) return;
  auto found = conns_.find(conn);
  if (found == conns_.end()) return;
  std::vector<bool>& ids = found->second.command_ids;
  if (ids.empty()) ids.assign(size_t{1} << 16, false);
  ids[f.id] = true;
}

// Counts a connection once at most: a refusal followed by the close adds one failure, not two.
void DashJudge::login_failed(Conn& c, DashTimeUs now) {
  if (c.login_accepted || c.failed) return;
  c.failed = true;
  clients_[c.client].recent.push_back(Failure{now, 0});
}

void DashJudge::on_login_answer(uint64_t conn, bool accepted, DashTimeUs now) {
  auto found = conns_.find(conn);
  if (found == conns_.end()) return;
  Conn& c = found->second;
  if (accepted) {
    c.login_accepted = true;
  } else {
    login_failed(c, now);
  }
}

void DashJudge::on_closed(uint64_t conn, DashTimeUs now) {
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  // A close without an accepted login is a failure as well. It is recorded before the erase, since
  // it needs the client's name from the connection.
  login_failed(it->second, now);
  conns_.erase(it);
}

}  // namespace sim
