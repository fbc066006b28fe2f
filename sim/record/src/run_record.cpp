// How a run's record names what stopped it.
#include "sim/record/run_record.h"

#include <csignal>

namespace sim::record {

std::string signal_name(int sig) {
  if (sig == SIGINT) return "SIGINT";
  if (sig == SIGTERM) return "SIGTERM";
  return "signal " + std::to_string(sig);
}

}  // namespace sim::record
