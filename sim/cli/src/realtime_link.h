// The device's link to real servers during a real-time run: the services given on the command
// line go over real sockets, every other name to the in-memory network and its in-process
// peers, and virtual time follows the wall clock.
#pragma once

#include <memory>
#include <string>

#include "run_record.h"
#include "sim/cli/realtime.h"

namespace sim::cli {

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

  // The real servers and the traffic the device had with each, for summary.json ("realtime").
  Json summary() const;
  // The same as lines of summary.txt.
  std::string summary_text() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::cli
