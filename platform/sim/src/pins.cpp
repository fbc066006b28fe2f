// Simulated pins: levels, modes, input sources and the trace.
#include "sim/pins.h"

#include <algorithm>

#include "device/pins.h"

namespace sim {

namespace {
// Holds the state of the pins and carries it between the firmware and an optional world. Mode
// changes and writes are recorded with the caller's time, and the world hears of a level only
// while the pin is an output. Reads ask the world first, then the inputs set by hand, and a
// digital read falls back on the pin's mode last. Pin numbers from kPins up are ignored when set
// and give a low, zero or input result when read.
constexpr uint8_t kModeOutput = OUTPUT;
constexpr uint8_t kModePullup = INPUT_PULLUP;
constexpr int kAdcMax = 4095;
}  // namespace

void PinBank::reset() {
  world_ = nullptr;
  std::fill(std::begin(modes_), std::end(modes_), uint8_t{INPUT});
  std::fill(std::begin(levels_), std::end(levels_), uint8_t{LOW});
  std::fill(std::begin(written_), std::end(written_), false);
  std::fill(std::begin(rising_), std::end(rising_), uint64_t{0});
  clear_inputs();
  trace_enabled_ = true;
  trace_.clear();
}

void PinBank::clear_inputs() {
  std::fill(std::begin(digital_in_), std::end(digital_in_), kNoInput);
  std::fill(std::begin(analog_in_), std::end(analog_in_), kNoInput);
}

void PinBank::mode(uint16_t pin, uint8_t mode, TimeUs now) {
  if (pin >= kPins) return;
  // A level written while the pin was still an input reaches the world only here. After
  // write(HIGH) and then mode(OUTPUT), the world is told HIGH at the time of the mode change; a
  // repeated OUTPUT tells it nothing.
  const bool starts_driving = mode == kModeOutput && modes_[pin] != kModeOutput;
  modes_[pin] = mode;
  record(now, pin, mode, PinEvent::Mode, 0);
  if (starts_driving && world_ != nullptr) world_->output_changed(pin, levels_[pin], now);
}

void PinBank::write(uint16_t pin, uint8_t level, TimeUs now) {
  if (pin >= kPins) return;
  const uint8_t lvl = level != LOW ? HIGH : LOW;
  const bool changed = lvl != levels_[pin];
  // The first write after a reset is recorded even when it is LOW on a pin already LOW; later
  // writes of the same level leave no trace.
  if (!changed && written_[pin]) return;
  written_[pin] = true;
  levels_[pin] = lvl;
  record(now, pin, lvl, PinEvent::Level, 0);
  if (!changed) return;
  // Counted in every mode, unlike the report to the world, which needs an output.
  if (lvl == HIGH) ++rising_[pin];
  if (world_ != nullptr && modes_[pin] == kModeOutput) world_->output_changed(pin, lvl, now);
}

int PinBank::read(uint16_t pin, TimeUs now) {
  if (pin >= kPins) return LOW;
  if (world_ != nullptr) {
    const int v = world_->digital_input(pin, now);
    if (v != WorldPort::kNotDriven) return v != 0 ? HIGH : LOW;
  }
  if (digital_in_[pin] != kNoInput) return digital_in_[pin];
  if (modes_[pin] == kModePullup) return HIGH;
  if (modes_[pin] == kModeOutput) return levels_[pin];
  return LOW;
}

int PinBank::analog_read(uint16_t pin, TimeUs now) {
  if (pin >= kPins) return 0;
  int v = WorldPort::kNotDriven;
  if (world_ != nullptr) v = world_->analog_input(pin, now);
  // A hand-set count is used only when the world does not drive the pin; with neither, the reading
  // is 0.
  if (v == WorldPort::kNotDriven) v = analog_in_[pin] != kNoInput ? analog_in_[pin] : 0;
  return std::clamp(v, 0, kAdcMax);
}

void PinBank::analog_write(uint16_t pin, uint32_t value, TimeUs now) {
  if (pin >= kPins) return;
  record(now, pin, 0, PinEvent::Analog, value);
}

void PinBank::set_digital_input(uint16_t pin, uint8_t level) {
  if (pin < kPins) digital_in_[pin] = level != LOW ? HIGH : LOW;
}

void PinBank::set_analog_input(uint16_t pin, int count) {
  // Clamping comes before the cast, so a count of 70000 is stored as 4095 and does not wrap in 16
  // bits.
  if (pin < kPins) analog_in_[pin] = static_cast<int16_t>(std::clamp(count, 0, kAdcMax));
}

uint8_t PinBank::mode_of(uint16_t pin) const {
  return pin < kPins ? modes_[pin] : uint8_t{INPUT};
}

uint8_t PinBank::level_of(uint16_t pin) const {
  return pin < kPins ? levels_[pin] : LOW;
}

uint64_t PinBank::rising_edges(uint16_t pin) const {
  return pin < kPins ? rising_[pin] : 0;
}

}  // namespace sim
