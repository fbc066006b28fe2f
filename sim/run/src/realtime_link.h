// The device's link to real servers during a real-time run: the services given on the command
// line go over real sockets, every other name to the in-memory network and its in-process
// peers, and virtual time follows the wall clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/record/run_record.h"
#include "sim/run/realtime.h"

namespace sim::run {

// The run keeps its record in the record's terms.
using namespace sim::record;

// The Telemetry text requests the device made over TCP, one request and its answer per
// connection, judged as the device read them: answered OK (the answer's status field, up to
// the first '|' or line end, is "OK"), failed (an error or a garbled answer) or unanswered
// (nothing read). A connection on which the device wrote nothing is no request.
class TextSends {
 public:
  struct Counts {
    uint32_t ok = 0;
    uint32_t failed = 0;
    uint32_t unanswered = 0;
  };

  void wrote(int32_t conn, size_t n);
  void read(int32_t conn, const uint8_t* data, size_t n);
  void closed(int32_t conn);

  // The closed connections, and the open ones as they stand.
  Counts counts() const;

 private:
  struct Exchange {
    bool requested = false;
    std::string answer;  // its first bytes: enough for the status field
  };
  static void count(const Exchange& x, Counts& c);

  std::map<int32_t, Exchange> open_;
  Counts closed_;
};

class RealtimeLink {
 public:
  // Call after the device was reset and before the firmware powers on: installs the socket
  // backend for the run. The destructor restores the in-memory network.
  explicit RealtimeLink(const RealtimeSettings& settings);
  ~RealtimeLink();
  RealtimeLink(const RealtimeLink&) = delete;
  RealtimeLink& operator=(const RealtimeLink&) = delete;

  // From now on virtual time does not run ahead of the wall clock.
  void start_pacing();

  // Told of each pin write the device reads from a real Dash server, in the frame log's words
  // ("HARDWARE id=9 vw|1|250"): the operator's settings as the device received them.
  void on_dash_write(std::function<void(const std::string&)> told);

  // The real servers and the traffic the device had with each, for summary.json ("realtime").
  Json summary() const;
  // The same as lines of summary.txt.
  std::string summary_text() const;

  // While the device waits for its first login to a real Dash server: what it has had of the
  // server so far ("not logged in to the Dash server at H:P after 30s: 4 connections, 4 refused
  // or failed, no frame read"); nothing once a login was accepted, or without a real Dash server.
  std::optional<std::string> login_wait(TimeUs waited_us) const;

  // What the real servers' traffic says of the run, as findings that fail it: the device never
  // logged in to the real Dash server or one it was redirected to (`in_setup`: it was still in
  // setup at the end, and no login answer it read accepted it), a server sent faster than the
  // device read and was held back at the receive window, or the device was sent to more
  // addresses than the backend reaches.
  struct Finding {
    std::string kind;
    std::string message;
  };
  std::vector<Finding> findings(bool in_setup) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::run
