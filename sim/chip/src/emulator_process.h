// The emulator's process: started in a process group of its own, so that a terminal's Ctrl-C
// (SIGINT) or a SIGTERM to the simulator's group reaches the simulator alone, which then stops
// the emulator itself; and never outliving its run, however the run ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace sim::chip {

class Confinement;

class EmulatorProcess {
 public:
  // How long a stopped emulator is given to end on SIGTERM before it is killed.
  static constexpr std::chrono::milliseconds kStopWait{2000};

  EmulatorProcess() = default;
  ~EmulatorProcess() { stop(); }
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  // Starts `args` (args[0] the program's full path) in `folder`, confined, with standard input
  // from `in` and standard output and error to `out`. The emulator is killed if the simulator
  // dies first (a parent-death signal, which follows the calling thread: the run's own). Throws
  // ChipStopped when it cannot fork.
  void start(const std::vector<std::string>& args, const std::string& folder,
             const Confinement& confined, int in, int out);

  // True once the emulator has ended on its own, with how it ended in `how` ("exit code 1").
  bool ended(std::string& how);
  // Waits at most kStopWait for the emulator to end on its own (its end of the link closed),
  // then stops it: how it ended.
  std::string finish();
  // Asks the emulator's group to end (SIGTERM), waits at most kStopWait, then kills the group
  // (SIGKILL) and reaps the emulator. Does nothing once it is reaped.
  void stop();

  pid_t pid() const { return pid_; }

 private:
  // Waits until the emulator ended or `limit` passed; true when it ended (and is reaped).
  bool wait_for_end(std::chrono::milliseconds limit);

  pid_t pid_ = -1;  // the emulator and its process group, until reaped
  int status_ = 0;  // how it ended, once reaped
};

}  // namespace sim::chip
