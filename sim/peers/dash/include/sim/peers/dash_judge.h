// The Dash server as a judge of the device's protocol discipline: it watches every connection
// and records a finding for what a strict server would hold against the device. The service
// feeds it; it never changes what the service answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/peers/dash_wire.h"

namespace sim {

using DashTimeUs = uint64_t;  // microseconds on the adapter's clock

// History kept in full (see DashPeerOptions::history).
inline constexpr size_t kDashKeepAll = SIZE_MAX;

// Keeps at least the newest `history` items of `items`; older ones go in one batch once twice
// as many are held, so that each item is moved a bounded number of times.
template <typename T>
void keep_newest(std::vector<T>& items, size_t history) {
  if (history >= kDashKeepAll / 2 || items.size() <= 2 * history) return;
  items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(history));
}

struct DashFinding {
  DashTimeUs at = 0;
  uint64_t conn = 0;
  std::string message;  // printable ASCII only
};

// What the judge holds against the device:
// - any message but a login before the login was answered;
// - an id used twice by the device's own messages on one connection (replies to one hardware
//   or bridge command share its id; an id comes round again only after 32768 others);
// - two paced messages (commands 12 to 20) sent less than 66 ms apart, by their send times;
// - more than one connection attempt within 5 s after a failed login (refused, unanswered, or
//   a connection that ended without one), counted per client;
// - a message body above 1024 bytes.
// Its memory is bounded: a connection's record goes when it closes and is at most a table of
// the 65536 ids (256 KiB, taken only after 64 distinct ids); a client address is forgotten 5 s
// after its last failed login; findings kept follow set_history().
class DashJudge {
 public:
  static constexpr DashTimeUs kPacingUs = 66000;
  static constexpr DashTimeUs kReconnectPauseUs = 5000000;

  // `pacing_tolerance_us` forgives pacing gaps this much short of 66 ms: a server on real
  // sockets sees arrival times, which the network may bunch.
  explicit DashJudge(DashTimeUs pacing_tolerance_us = 0) : tolerance_us_(pacing_tolerance_us) {}

  // `client` names who connects (an address); connections of one client share the
  // reconnect-pacing rule.
  void on_open(uint64_t conn, const std::string& client, DashTimeUs now);
  // A whole frame from the device that arrived at `now`; its last byte was sent at `sent`.
  void on_device_frame(uint64_t conn, const dash::Frame& f, DashTimeUs sent, DashTimeUs now);
  // A message that the device sent before its login was answered.
  void on_before_login(uint64_t conn, const dash::Frame& f, DashTimeUs now);
  // A frame the server sent: the ids of hardware and bridge commands are the device's to reply
  // with.
  void on_server_frame(uint64_t conn, const dash::Frame& f);
  void on_login_answer(uint64_t conn, bool accepted, DashTimeUs now);
  void on_closed(uint64_t conn, DashTimeUs now);  // by either side

  const std::vector<DashFinding>& findings() const { return findings_; }
  size_t finding_count() const { return finding_count_; }  // kept or not
  // Findings kept readable (see keep_newest); kDashKeepAll keeps them all.
  void set_history(size_t history) { history_ = history; }
  size_t connections() const { return conns_.size(); }  // followed now
  size_t clients() const { return clients_.size(); }    // remembered now
  // Called with every new finding as it is made (for a server that prints them).
  std::function<void(const DashFinding&)> on_finding;

 private:
  // The ordinal of each id's last use on a connection (0: not used): a short list while few ids
  // were used, then a table of all 65536, so that a long connection costs the same whatever its
  // ids. Ordinals are kept modulo 2^32; only gaps under 32768 matter.
  class IdUses {
   public:
    uint32_t last(uint16_t id) const;
    void set(uint16_t id, uint32_t ordinal);

   private:
    static constexpr size_t kFew = 64;
    std::vector<std::pair<uint16_t, uint32_t>> few_;
    std::vector<uint32_t> all_;  // indexed by id, once in use
  };
  struct Conn {
    std::string client;
    bool login_accepted = false;
    bool failed = false;  // its login failure has been counted
    bool has_paced = false;
    DashTimeUs last_paced_sent = 0;
    uint64_t originated = 0;  // the device's own messages so far
    IdUses id_uses;
    std::vector<bool> command_ids;  // ids of the server's commands, by id (65536 once in use)
  };
  // A failed login of a client's, watched for the pause after it.
  struct Failure {
    DashTimeUs at = 0;
    int attempts = 0;  // connection attempts since, within the pause
  };
  struct Client {
    std::deque<Failure> recent;  // within the last 5 s, oldest first
    bool reported = false;       // a finding of this client's pacing ...
    DashTimeUs reported_at = 0;  // ... at this time: one in 5 s is enough
  };

  void login_failed(Conn& c, DashTimeUs now);
  // Forgets failures past their pause and clients with nothing left to watch.
  void forget_old_failures(DashTimeUs now);
  void add(DashTimeUs at, uint64_t conn, std::string message);

  DashTimeUs tolerance_us_;
  size_t history_ = kDashKeepAll;
  size_t finding_count_ = 0;
  std::map<uint64_t, Conn> conns_;
  std::map<std::string, Client> clients_;
  std::vector<DashFinding> findings_;
};

}  // namespace sim
