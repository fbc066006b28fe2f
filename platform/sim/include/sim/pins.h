// Simulated pins: modes, output levels, input sources, and a trace of every change with its time.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/clock.h"
#include "sim/world_port.h"

namespace sim {

struct PinEvent {
  TimeUs at;
  uint16_t pin;
  uint8_t level;  // kind Level: the new level; kind Mode: the PinMode value; kind Analog: 0
  enum Kind : uint8_t { Level, Mode, Analog } kind;
  uint32_t analog;  // kind Analog: the PWM value; otherwise 0

  bool operator==(const PinEvent& o) const {
    return at == o.at && pin == o.pin && level == o.level && kind == o.kind && analog == o.analog;
  }
};

// Pins 0..kPins-1; calls on other pin numbers do nothing and read 0. After reset every pin is an
// INPUT at LOW with no input source set.
class PinBank {
 public:
  static constexpr uint16_t kPins = 256;

  PinBank() { reset(); }

  // Forgets modes, levels, inputs, counters and the trace, and detaches the world.
  void reset();
  void set_world(WorldPort* world) { world_ = world; }
  WorldPort* world() const { return world_; }

  // Firmware side (called by the platform functions).
  void mode(uint16_t pin, uint8_t mode, TimeUs now);
  void write(uint16_t pin, uint8_t level, TimeUs now);
  int read(uint16_t pin, TimeUs now);
  int analog_read(uint16_t pin, TimeUs now);
  void analog_write(uint16_t pin, uint32_t value, TimeUs now);

  // Test side: fixed input values, used for pins the world does not drive.
  void set_digital_input(uint16_t pin, uint8_t level);
  void set_analog_input(uint16_t pin, int count);
  void clear_inputs();

  // Inspection side (tests, reports).
  uint8_t mode_of(uint16_t pin) const;
  uint8_t level_of(uint16_t pin) const;
  // Every pinMode call, every level change and every analog write, in time order. The first
  // write to a pin is always recorded; later writes of the level it already has are not.
  // Recording can be switched off for long runs.
  const std::vector<PinEvent>& trace() const { return trace_; }
  void set_trace_enabled(bool on) { trace_enabled_ = on; }
  void clear_trace() { trace_.clear(); }
  // Rising edges (LOW to HIGH writes) counted per pin since reset, also while the trace is off.
  uint64_t rising_edges(uint16_t pin) const;

 private:
  static constexpr int16_t kNoInput = -1;

  void record(TimeUs at, uint16_t pin, uint8_t level, PinEvent::Kind kind, uint32_t analog) {
    if (trace_enabled_) trace_.push_back(PinEvent{at, pin, level, kind, analog});
  }

  WorldPort* world_ = nullptr;
  uint8_t modes_[kPins] = {};
  uint8_t levels_[kPins] = {};
  bool written_[kPins] = {};
  int16_t digital_in_[kPins] = {};
  int16_t analog_in_[kPins] = {};
  uint64_t rising_[kPins] = {};
  bool trace_enabled_ = true;
  std::vector<PinEvent> trace_;
};

}  // namespace sim
