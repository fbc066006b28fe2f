// Device platform: clock, delays and the wall-clock minute.
#pragma once

#include <cstdint>

// Milliseconds since start-up; wraps after 2^32 ms (about 49.7 days).
uint32_t millis();
// Microseconds since start-up; wraps after 2^32 us (about 71.6 minutes).
uint32_t micros();
// Blocks for `ms` milliseconds; the platform does its own background work meanwhile.
void delay(uint32_t ms);
// Busy-waits for `us` microseconds.
void delayMicroseconds(uint32_t us);

// Wall-clock time of the device.
class TimeClass {
 public:
  // Minute of the hour, 0 to 59.
  int minute();
};

extern TimeClass Time;
