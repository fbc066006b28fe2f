// The Dash server's judgement of the device's protocol discipline.
#include "sim/peers/dash_judge.h"

#include <cstdio>
#include <utility>

namespace sim {

namespace {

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

void DashJudge::add(DashTimeUs at, uint64_t conn, std::string message) {
  findings_.push_back(DashFinding{at, conn, std::move(message)});
  if (on_finding) on_finding(findings_.back());
}

void DashJudge::on_open(uint64_t conn, const std::string& client, DashTimeUs now) {
  Conn& c = conns_[conn];
  c.client = client;
  // Each failed login of the last 5 s counts this attempt; a second one within its pause is a
  // finding, made at most once in 5 s for one client.
  Client& who = clients_[client];
  std::deque<Failure>& recent = who.recent;
  while (!recent.empty() && now - recent.front().at > kReconnectPauseUs) recent.pop_front();
  for (Failure& f : recent) {
    if (++f.attempts != 2) continue;
    if (who.reported && now - who.reported_at < kReconnectPauseUs) continue;
    who.reported = true;
    who.reported_at = now;
    add(now, conn,
        "conn#" + std::to_string(conn) + ": a second connection attempt within 5 s of a " +
            "failed login at " + dash::seconds_text(f.at));
  }
}

void DashJudge::on_device_frame(uint64_t conn, const dash::Frame& f, DashTimeUs sent,
                                DashTimeUs now) {
  Conn& c = conns_[conn];
  const std::string where = "conn#" + std::to_string(conn) + ": ";
  if (f.type != dash::kResponse && f.body.size() > dash::kMaxBody) {
    add(now, conn,
        where + dash::command_name(f.type) + " id=" + std::to_string(f.id) + " has a body of " +
            std::to_string(f.body.size()) + " bytes, above 1024");
  }
  if (f.type == dash::kResponse) return;  // the server's id, not the device's

  ++c.originated;
  if (c.command_ids.count(f.id) == 0) {
    auto used = c.id_uses.find(f.id);
    if (used != c.id_uses.end() && c.originated - used->second < kIdReuseWindow) {
      add(now, conn,
          where + "id " + std::to_string(f.id) + " used again by " + dash::command_name(f.type) +
              ", " + std::to_string(c.originated - used->second) + " messages after its last use");
    }
    c.id_uses[f.id] = c.originated;
  }

  if (!paced(f.type)) return;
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
  if (f.type == dash::kHardware || f.type == dash::kBridge) conns_[conn].command_ids.insert(f.id);
}

void DashJudge::login_failed(Conn& c, DashTimeUs now) {
  if (c.login_accepted || c.failed) return;
  c.failed = true;
  clients_[c.client].recent.push_back(Failure{now, 0});
}

void DashJudge::on_login_answer(uint64_t conn, bool accepted, DashTimeUs now) {
  Conn& c = conns_[conn];
  if (accepted) {
    c.login_accepted = true;
  } else {
    login_failed(c, now);
  }
}

void DashJudge::on_closed(uint64_t conn, DashTimeUs now) {
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  login_failed(it->second, now);
  conns_.erase(it);
}

}  // namespace sim
