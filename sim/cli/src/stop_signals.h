// SIGINT and SIGTERM as a request to stop: a long job (a run, a plan's pool) polls the flag and
// ends cleanly, its output saying where it stopped.
#pragma once

#include <signal.h>

#include <array>
#include <csignal>

namespace sim::cli {

// The signal that asks a run to stop, set by the handler and read by the run loop after each
// slice of virtual time. A second one ends the process as usual (SA_RESETHAND).
inline volatile std::sig_atomic_t stop_signal = 0;

// C linkage, as a signal handler should have. It only sets the flag.
extern "C" inline void on_stop_signal(int sig) {
  stop_signal = sig;
}

// SIGINT and SIGTERM stop the run at its next slice while this lives; the handlers before it
// come back after. A signal the process was started ignoring (a background job's SIGINT)
// stays ignored.
class StopOnSignals {
 public:
  StopOnSignals() {
    stop_signal = 0;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    for (size_t i = 0; i < kSignals.size(); ++i) {
      sigaction(kSignals[i], nullptr, &old_[i]);
      if (old_[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &sa, nullptr);
    }
  }
  ~StopOnSignals() {
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &old_[i], nullptr);
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  static constexpr std::array<int, 2> kSignals = {SIGINT, SIGTERM};
  std::array<struct sigaction, 2> old_{};
};

}  // namespace sim::cli
