// What a console's web server serves: the state its pages follow and the operator's requests.
// A live simulated run is one source (ConsoleModel); a Dash server on real sockets, with
// whatever device is logged in to it, is another (DashBoard). Both keep the device's terminal
// as lines (TerminalLines) and follow each page with a cursor of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "sim/dashboard/requests.h"
#include "sim/scenario/speed.h"

namespace sim::dashboard {

// The dashboard's outputs that the page shows: V10 last sample (mL), the echoes V12 to V15 of
// the inputs, V16 to V18 the last sample's report figures.
inline constexpr int kShownPins[] = {10, 12, 13, 14, 15, 16, 17, 18};

class ConsoleSource {
 public:
  // Where a page is in the published state.
  struct Cursor {
    bool fresh = true;
    uint64_t version = 0;
    uint64_t terminal_seen = 0;                                      // lines, counted over the run
    std::map<std::string, std::pair<uint64_t, size_t>> series_seen;  // epoch, points
    uint64_t cycles_seen = 0;  // changes to the sampling cycles
    bool saw_end = false;      // the last message told the run is over: nothing more will come
  };

  virtual ~ConsoleSource() = default;

  // The operator's requests, from the web server's threads; a refusal changes nothing.
  virtual std::optional<Refusal> write_pin(const PinWrite& w) = 0;
  virtual std::optional<Refusal> set_speed(const scenario::Speed& s) = 0;
  virtual std::optional<Refusal> end_run() = 0;
  // The console's actions on the run (a storm, a fault, a restart); 404 where there is no run.
  virtual std::optional<Refusal> act(const scenario::ConsoleAction& a) = 0;
  // The scenario that replays the run as driven so far (see scenario_as_run()), or 404.
  virtual std::variant<std::string, Refusal> saved_scenario() = 0;
  // Nothing more will be published.
  virtual bool over() const = 0;

  // Waits until the published state is newer than the cursor's, or `timeout`; true if it is.
  virtual bool wait_newer(const Cursor& c, std::chrono::milliseconds timeout) = 0;
  // Waits until there is a first state to publish, or `timeout`; true if there is.
  virtual bool wait_started(std::chrono::milliseconds timeout) = 0;
  // One message bringing a page at `c` up to date (all of it for a fresh cursor); moves `c`.
  virtual std::string message(Cursor& c) = 0;
  // Terminal lines before line `before` (counted over the run), at most `count`, for a page's
  // "load older": {"first", "lines", "oldest"}, "oldest" the first line still kept.
  virtual std::string older_lines(uint64_t before, size_t count) = 0;
  // The whole state, as a fresh page gets it.
  std::string state_json() {
    Cursor fresh;
    return message(fresh);
  }
};

// The device's terminal log as lines, its newest kLines kept, from the server's whole text as
// it grows, is trimmed at the front, or is cleared by the device. A page is sent the newest
// kPageLines at most and asks for older ones as the operator scrolls back ("load older").
class TerminalLines {
 public:
  static constexpr size_t kLines = 20000;
  static constexpr size_t kPageLines = 2000;

  // The server's terminal text now.
  void take(const std::string& terminal);
  // {"reset", "lines", "first", "oldest", "partial"}: the lines a page that has seen `seen`
  // lacks (the newest kPageLines for a fresh page, or one that lacks more); moves `seen`.
  nlohmann::json json(bool fresh, uint64_t& seen) const;
  // {"first", "lines", "oldest"}: the kept lines before `before`, at most `count` of them.
  nlohmann::json older(uint64_t before, size_t count) const;
  uint64_t total() const { return total_; }

 private:
  std::deque<std::string> lines_;
  uint64_t total_ = 0;
  std::string partial_;
  size_t size_seen_ = 0;
  std::string tail_seen_;
};

}  // namespace sim::dashboard
