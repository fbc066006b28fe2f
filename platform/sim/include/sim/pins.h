// Simulated pins: modes, output levels, and a trace of every output change with its time.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/clock.h"
#include "sim/world_port.h"

namespace sim {

struct PinEvent {
  TimeUs at;
  uint16_t pin;
  uint8_t level;  // for kind Mode: the PinMode value
  enum Kind : uint8_t { Level, Mode, Analog } kind;
  uint32_t analog;  // for kind Analog: the PWM value
};

class PinBank {
 public:
  static constexpr uint16_t kPins = 256;

  void reset();
  void set_world(WorldPort* world) { world_ = world; }

  // Firmware side (called by the platform functions).
  void mode(uint16_t pin, uint8_t mode, TimeUs now);
  void write(uint16_t pin, uint8_t level, TimeUs now);
  int read(uint16_t pin, TimeUs now);
  int analog_read(uint16_t pin, TimeUs now);
  void analog_write(uint16_t pin, uint32_t value, TimeUs now);

  // Inspection side (tests, reports).
  uint8_t mode_of(uint16_t pin) const;
  uint8_t level_of(uint16_t pin) const;
  // Every mode change, level change and analog write, in time order. Repeated writes of the
  // same level are not recorded. Recording can be switched off for long runs.
  const std::vector<PinEvent>& trace() const { return trace_; }
  void set_trace_enabled(bool on) { trace_enabled_ = on; }
  void clear_trace() { trace_.clear(); }
  // Rising edges counted per pin since reset (kept even when the trace is off).
  uint64_t rising_edges(uint16_t pin) const;

 private:
  WorldPort* world_ = nullptr;
  uint8_t modes_[kPins] = {};
  uint8_t levels_[kPins] = {};
  uint64_t rising_[kPins] = {};
  bool trace_enabled_ = true;
  std::vector<PinEvent> trace_;
};

}  // namespace sim
