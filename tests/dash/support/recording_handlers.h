// Handlers and hooks bound by the client test binary: each records its call and may run an
// action that a test sets (for example, writes back through the engine).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Dash/DashHandlers.h"
#include "sim/clock.h"

namespace dash_test {

struct HandlerCall {
  std::string what;  // "write", "read", "write_default", "read_default", "rtc", "acon", "meta"
  uint8_t pin;
  std::vector<std::string> values;
  size_t length;  // of the list handed to a write handler or hook
  sim::TimeUs at;
};

extern std::vector<HandlerCall> handler_calls;
extern int connected_calls;
extern int disconnected_calls;
// Run after recording, keyed by HandlerCall::what.
extern std::map<std::string, std::function<void(DashReq&, const DashParam&)>> handler_actions;

void ResetHandlers();

// The physical pin this binary's application owns: the server may read it, not set it.
constexpr uint8_t kOwnedPin = 12;

}  // namespace dash_test
