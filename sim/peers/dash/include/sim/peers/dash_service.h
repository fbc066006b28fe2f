// The Dash server's behaviour, free of any transport and clock: logins, pings, the stored value
// of every virtual pin, the terminal log, the operator's writes, injected faults and a readable
// log of every frame. Transport adapters (the in-memory peer, the socket server) feed it bytes
// and times and carry its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/peers/dash_judge.h"
#include "sim/peers/dash_wire.h"

namespace sim {

enum class DashLoginAnswer : uint8_t {
  kCheckToken,  // 200 for the configured token, 9 (invalid token) for any other
  kStatus,      // always `login_status`: 200, 4, 9 or any other code
  kSilent,      // never answers a login
};

struct DashPeerOptions {
  std::string token;  // the device token the server accepts
  DashLoginAnswer login = DashLoginAnswer::kCheckToken;
  uint16_t login_status = dash::kSuccess;
  // The server's own pings to a logged-in device; 0: none.
  uint32_t ping_interval_ms = 60000;
  // The virtual pin of the terminal widget: its writes append to the terminal log.
  int terminal_pin = 2;
  // Pacing gaps this much short of 66 ms are forgiven (see DashJudge).
  DashTimeUs pacing_tolerance_us = 0;
  // The server closes a connection that sent no whole frame for this long; 0: never. Well above
  // the device's heartbeat (a ping after 10 s without traffic, its own drop after 19 s without
  // input), so a device that keeps to it is never closed.
  uint32_t idle_limit_ms = 30000;
  // How many frame-log lines, parsed frames and findings stay readable (frame_log(), frames(),
  // findings()): at least the newest `history` of each, older ones dropped in batches (so up to
  // twice as many are held). kDashKeepAll keeps everything; counts cover everything either way.
  // Taken when the service is made.
  size_t history = kDashKeepAll;
  // For a person watching the server: operator writes made while no device is logged in go to
  // the next device that logs in, right after its login's answer (the device asks only for V1
  // by itself); and each whole line of the terminal log also becomes a frame-log line
  // "V2> text". Off in the simulator's runs, whose scenarios state when writes reach the device.
  bool deliver_held_writes = false;
  bool terminal_lines = false;
  // Bytes of the terminal log kept (terminal()): past twice this, the oldest are dropped down to
  // the newest `terminal_limit`, from a line's start. kDashKeepAll keeps the whole log.
  size_t terminal_limit = kDashKeepAll;
};

// Virtual pins are 0..255: the values of other pins are not kept (their frames are logged as
// ever), so a client cannot make the store grow pin by pin.
inline constexpr int kDashMaxVirtualPin = 255;

// Something the server does to the device when told to.
struct DashInjection {
  enum class Kind : uint8_t {
    kRedirect,           // REDIRECT host [port]
    kDrop,               // the server closes the connection
    kStall,              // the server's bytes are held back for duration_ms
    kShortHeader,        // 3 bytes of a header, then nothing
    kShortBody,          // a header announcing 16 body bytes, and 4 of them
    kOversizedBody,      // a hardware message of 1025 body bytes
    kIdZero,             // a hardware message with id 0
    kStatus5,            // a response with status 5 (not authenticated)
    kUnknownCommand,     // a message of type 99
    kUnknownSubCommand,  // a hardware message "zz", 1
    kHardware,           // a hardware message with `values` (dr, ar, pm, dw, aw, vr, vw)
    kInternal,           // an internal message with `values` (rtc, acon, ...)
  };
  Kind kind = Kind::kDrop;
  std::string host;                 // kRedirect
  uint16_t port = 0;                // kRedirect; 0 sends no port (the device takes 80)
  uint32_t duration_ms = 0;         // kStall
  std::vector<std::string> values;  // kHardware, kInternal

  static DashInjection Redirect(std::string host, uint16_t port = 0);
  static DashInjection Drop() { return Of(Kind::kDrop); }
  static DashInjection Stall(uint32_t duration_ms);
  static DashInjection ShortHeader() { return Of(Kind::kShortHeader); }
  static DashInjection ShortBody() { return Of(Kind::kShortBody); }
  static DashInjection OversizedBody() { return Of(Kind::kOversizedBody); }
  static DashInjection IdZero() { return Of(Kind::kIdZero); }
  static DashInjection Status5() { return Of(Kind::kStatus5); }
  static DashInjection UnknownCommand() { return Of(Kind::kUnknownCommand); }
  static DashInjection UnknownSubCommand() { return Of(Kind::kUnknownSubCommand); }
  static DashInjection Hardware(std::vector<std::string> values);
  static DashInjection Internal(std::vector<std::string> values);

 private:
  static DashInjection Of(Kind kind) {
    DashInjection i;
    i.kind = kind;
    return i;
  }
};

// Where the service's bytes go; implemented by a transport adapter.
class DashServiceLink {
 public:
  virtual ~DashServiceLink() = default;
  virtual void send(uint64_t conn, const std::string& bytes) = 0;
  virtual void close(uint64_t conn) = 0;
  // False once the connection can take no more (its answers pile up): the rest of what it sent
  // is not acted on.
  virtual bool accepts_more(uint64_t /*conn*/) const { return true; }
};

struct DashLoggedFrame {
  DashTimeUs at;
  uint64_t conn;
  bool from_device;
  dash::Frame frame;
};

class DashService {
 public:
  explicit DashService(DashPeerOptions options);
  DashService(const DashService&) = delete;
  DashService& operator=(const DashService&) = delete;

  void set_link(DashServiceLink* link) { link_ = link; }
  DashPeerOptions& options() { return options_; }

  // Transport events. Connection numbers are the adapter's, never reused. `client` names the
  // connecting side (an address); `sent` is when the device wrote the bytes, where the adapter
  // knows it (else their arrival).
  void on_open(uint64_t conn, DashTimeUs now, const std::string& client = "device");
  void on_data(uint64_t conn, const uint8_t* data, size_t len, DashTimeUs now) {
    on_data(conn, data, len, now, now);
  }
  void on_data(uint64_t conn, const uint8_t* data, size_t len, DashTimeUs now, DashTimeUs sent);
  void on_closed(uint64_t conn, DashTimeUs now);  // closed by the device
  // The adapter closes a connection for its own reason (its limits); logged with `reason`.
  void close(uint64_t conn, DashTimeUs now, const std::string& reason);
  // Every frame-log line as it is made, kept in the history or not (for a server that prints).
  void set_log_sink(std::function<void(const std::string&)> sink) { sink_ = std::move(sink); }
  // A line of the adapter's own in the frame log (its limits, its errors).
  void note(DashTimeUs now, const std::string& text) { log(now, text); }

  // Work at a time (now or later): the adapter calls run_due once next_due() has come.
  // An operator write stores the value and, when a device is logged in, sends it a "vw".
  // `hold`: made while no device is logged in, the write goes to the next device that logs in
  // (as with deliver_held_writes, for this write alone).
  void operator_write(DashTimeUs at, int pin, const std::string& value, bool hold = false);
  // Acts on the newest logged-in connection (or the newest open one while none is).
  void inject(DashTimeUs at, DashInjection injection);
  DashTimeUs next_due() const;  // UINT64_MAX when nothing waits
  void run_due(DashTimeUs now);

  // What the server keeps; values survive the device's reconnects and restarts.
  std::optional<std::string> value(int pin) const;
  const std::map<int, std::string>& values() const { return values_; }
  const std::string& terminal() const { return terminal_; }
  // Key/value pairs of the newest device-information profile.
  const std::map<std::string, std::string>& profile() const { return profile_; }
  // One line per frame and connection event: "12.345 dev>srv HARDWARE id=7 vw|2|clr".
  // The newest lines, as DashPeerOptions::history bounds them.
  const std::vector<std::string>& frame_log() const { return log_; }
  // Hands over the lines kept so far and keeps none of them.
  std::vector<std::string> take_frame_log();
  const std::vector<DashLoggedFrame>& frames() const { return frames_; }
  std::vector<DashLoggedFrame> frames_from_device(uint8_t type) const;
  size_t frame_count() const { return frame_count_; }  // every frame, kept or not
  size_t logins_accepted() const { return logins_accepted_; }
  size_t logins_refused() const { return logins_refused_; }
  size_t connections() const { return connections_; }
  // Faults of the device's protocol discipline, in time order; see DashJudge. A message before
  // the login's answer is also refused with status 5, not acted on, and its connection closed.
  // Each is also a "FINDING ..." line of the frame log.
  const std::vector<DashFinding>& findings() const { return judge_.findings(); }
  size_t finding_count() const { return judge_.finding_count(); }  // kept or not
  // A logged-in connection is open.
  bool device_online() const;

  // What the service holds now, for a server that watches its memory and for tests.
  struct Footprint {
    size_t sessions = 0;        // open connections
    size_t buffered_input = 0;  // bytes of incomplete frames, all connections
    size_t held_output = 0;     // bytes held back by stalls, all connections
    size_t pending_work = 0;    // timeline entries
    size_t judged = 0;          // connections the judge follows
    size_t judged_clients = 0;  // client addresses the judge remembers
    size_t log_lines = 0;       // kept frame-log lines
    size_t frames = 0;          // kept parsed frames
    size_t findings = 0;        // kept findings
  };
  Footprint footprint() const;

 private:
  using Timeline = std::multimap<DashTimeUs, std::function<void(DashTimeUs)>>;
  // One open connection; erased when it closes.
  struct Session {
    dash::FrameReader reader;
    bool logged_in = false;
    DashTimeUs stall_until = 0;
    DashTimeUs last_frame = 0;  // when the latest whole frame (or the open) came
    std::vector<std::pair<std::string, std::string>> held;  // bytes and their log text
    // The session's own timeline entries, dropped with it.
    Timeline::iterator ping_event;
    Timeline::iterator idle_event;
    // The server closes once the held bytes are out (its last answer was held by a stall).
    std::optional<std::string> close_after_release;
  };

  Timeline::iterator schedule(DashTimeUs at, std::function<void(DashTimeUs)> work);
  void handle(uint64_t conn, Session& s, const dash::Frame& f, DashTimeUs sent, DashTimeUs now);
  void handle_login(uint64_t conn, Session& s, const dash::Frame& f, DashTimeUs now);
  void handle_hardware(uint64_t conn, const dash::Frame& f, DashTimeUs now);
  void store(int pin, const std::string& value, DashTimeUs now);
  void schedule_ping(uint64_t conn, DashTimeUs now);
  void schedule_idle_check(uint64_t conn, DashTimeUs at);
  // Closes after the answer just sent: at once, or when a stall lets it out.
  void close_after_answer(uint64_t conn, DashTimeUs now, const std::string& reason);
  void apply(const DashInjection& injection, DashTimeUs now);
  // Sends a frame (logged as described) or raw bytes (logged with `note`).
  void send_frame(uint64_t conn, const std::string& bytes, DashTimeUs now);
  void send_raw(uint64_t conn, const std::string& bytes, const std::string& note, DashTimeUs now);
  void deliver(uint64_t conn, const std::string& bytes, const std::string& text, DashTimeUs now);
  void release(uint64_t conn, DashTimeUs now);
  // `reason`, when given, follows the log line ("conn#3 closed by server: login refused").
  void close_by_server(uint64_t conn, DashTimeUs now, const std::string& reason = "");
  // Forgets a closed connection: its session, its timeline entries, the judge's record.
  void forget(uint64_t conn, DashTimeUs now);
  void log(DashTimeUs now, const std::string& text);
  uint16_t next_id();
  uint64_t target() const;  // connection that operator writes and injections act on; 0: none
  Session* find(uint64_t conn);

  DashPeerOptions options_;
  size_t history_;  // options_.history as the service was made
  DashJudge judge_;
  DashServiceLink* link_ = nullptr;
  std::map<uint64_t, Session> sessions_;
  uint64_t current_ = 0;  // newest logged-in connection
  Timeline timeline_;
  std::map<int, std::string> values_;
  std::string terminal_;
  std::string terminal_line_;  // the terminal log's unfinished line (terminal_lines)
  std::set<int> held_writes_;  // pins written while no device was logged in
  std::map<std::string, std::string> profile_;
  std::vector<std::string> log_;
  std::vector<DashLoggedFrame> frames_;
  std::function<void(const std::string&)> sink_;
  size_t frame_count_ = 0;
  uint16_t id_counter_ = 0;
  size_t logins_accepted_ = 0;
  size_t logins_refused_ = 0;
  size_t connections_ = 0;
};

}  // namespace sim
