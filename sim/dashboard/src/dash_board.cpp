// The dashboard of a Dash server's logged-in device.
#include "sim/dashboard/dash_board.h"

#include <nlohmann/json.hpp>

namespace sim::dashboard {

// Keeps the last known pins, terminal text and online flag of a device for the pages, with one
// mutex over all that is shared. update() and close() raise version_ and wake the waiters; a
// page's thread alternates wait_newer() and message(), whose cursor remembers the version already
// given. Writes go the other way: write_pin() queues them until take_writes() collects them. Calls
// that concern a run are refused with 404.
std::optional<Refusal> DashBoard::write_pin(const PinWrite& w) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return Refusal{409, "the Dash server is stopping"};
  queued_.push_back(w);
  return std::nullopt;
}

std::optional<Refusal> DashBoard::set_speed(const scenario::Speed&) {
  return Refusal{404, "a Dash server has no run to set the speed of"};
}

std::optional<Refusal> DashBoard::end_run() {
  return Refusal{404, "a Dash server has no run to end"};
}

std::optional<Refusal> DashBoard::act(const scenario::ConsoleAction&) {
  return Refusal{404, "a Dash server has no run to act on"};
}

std::variant<std::string, Refusal> DashBoard::saved_scenario() {
  return Refusal{404, "a Dash server has no run to save"};
}

std::string DashBoard::older_lines(uint64_t before, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The replace handler matters: by default dump() throws on text that is not valid UTF-8.
  return terminal_.older(before, count)
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool DashBoard::over() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// False means the time ran out. A fresh cursor is served at once, whatever its version; one that
// has seen the end waits the whole timeout.
bool DashBoard::wait_newer(const Cursor& c, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return !c.saw_end && (c.fresh || version_ > c.version); });
}

std::string DashBoard::message(Cursor& c) {
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json pins = nlohmann::json::object();
  for (const auto& [pin, value] : pins_) pins[std::to_string(pin)] = value;
  const nlohmann::json m{{"server", "dash-server"},
                         {"device", {{"online", online_ ? 1 : 0}}},
                         {"pins", std::move(pins)},
                         {"terminal", terminal_.json(c.fresh, c.terminal_seen)}};
  // The cursor moves under the same lock that read the state, so no change can fall between the
  // two.
  c.fresh = false;
  c.version = version_;
  c.saw_end = closed_;
  return m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<PinWrite> DashBoard::take_writes() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PinWrite> writes;
  // The swap empties the queue and keeps the order; later writes wait for the next call.
  writes.swap(queued_);
  return writes;
}

void DashBoard::update(const std::map<int, std::string>& values, const std::string& terminal,
                       bool online) {
  std::map<int, std::string> shown;
  for (const int p : kShownPins) {
    const auto it = values.find(p);
    if (it != values.end()) shown.emplace(p, it->second);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a change the version stays, so no page is woken for nothing.
  if (shown == pins_ && online == online_ && terminal == terminal_text_) return;
  pins_ = std::move(shown);
  online_ = online;
  if (terminal != terminal_text_) {
    terminal_text_ = terminal;
    terminal_.take(terminal);
  }
  ++version_;
  changed_.notify_all();
}

void DashBoard::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  // Raised so that a page already up to date, say at version 7, wakes at 8 and learns of the end.
  ++version_;
  changed_.notify_all();
}

}  // namespace sim::dashboard
