// The sampler's state machine states and their log names.
#pragma once

#include <cstdint>

typedef uint8_t State;

enum : State {
  INITIALIZATION_STATE = 0,
  ERROR_STATE = 1,
  IDLE_STATE = 2,
  PRIME_STATE = 3,
  SAMPLE_STATE = 4,
  PURGE_STATE = 5,
  REPORTING_STATE = 6,
};

constexpr int kStateCount = 7;
constexpr int kStateNameSize = 14;

// Log name of each state, indexed by its value; NUL-padded rows.
extern const char stateNames[kStateCount][kStateNameSize];
