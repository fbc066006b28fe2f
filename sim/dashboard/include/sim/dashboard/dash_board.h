// The operator's dashboard for a Dash server on real sockets, with whatever device is logged in
// to it: the device's pins, terminal and online state for the pages, and the pages' writes for
// the server. The server's own thread hands both over between two rounds of its loop
// (take_writes, update); the pages' requests come from the web server's threads. A Dash server
// has no run: no speed and no end to ask for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/dashboard/console_source.h"

namespace sim::dashboard {

class DashBoard : public ConsoleSource {
 public:
  // --- the web server's threads ---
  // Queued for the Dash server's next round; refused (409) once it is closing.
  std::optional<Refusal> write_pin(const PinWrite& w) override;
  std::optional<Refusal> set_speed(const scenario::Speed& s) override;    // 404
  std::optional<Refusal> end_run() override;                              // 404
  std::optional<Refusal> act(const scenario::ConsoleAction& a) override;  // 404
  std::variant<std::string, Refusal> saved_scenario() override;           // 404
  bool over() const override;
  bool wait_newer(const Cursor& c, std::chrono::milliseconds timeout) override;
  bool wait_started(std::chrono::milliseconds) override { return true; }
  std::string message(Cursor& c) override;
  std::string older_lines(uint64_t before, size_t count) override;

  // --- the Dash server's thread ---
  // The writes the pages asked for since the last call, in the order they came.
  std::vector<PinWrite> take_writes();
  // What the server holds now: its pin values, its terminal text and whether a device is
  // logged in. Published to the pages when any of it changed.
  void update(const std::map<int, std::string>& values, const std::string& terminal, bool online);
  // The server is stopping: pages are told nothing more, writes are refused.
  void close();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t version_ = 1;
  std::vector<PinWrite> queued_;
  bool closed_ = false;
  std::map<int, std::string> pins_;  // the shown ones
  std::string terminal_text_;
  TerminalLines terminal_;
  bool online_ = false;
};

}  // namespace sim::dashboard
