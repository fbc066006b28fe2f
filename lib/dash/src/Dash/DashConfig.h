// Dash client configuration: time base, timing constants, limits and profile texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/platform.h"

// Unsigned 32-bit milliseconds; every elapsed time is an unsigned difference, so it survives the
// counter's wrap after about 49.7 days.
typedef uint32_t millis_time_t;

inline millis_time_t DashMillis() {
  return millis();
}
inline void DashDelay(millis_time_t ms) {
  delay(ms);
}
// One pass of the platform's own work; the engine yields with it at the start of every run.
inline void DashYield() {
  Cloud.process();
}

// Idle time in seconds after which a ping is sent. Also announced in the device profile.
#ifndef DASH_HEARTBEAT
#define DASH_HEARTBEAT 10
#endif

// Login answer timeout and least spacing of pings.
#ifndef DASH_TIMEOUT_MS
#define DASH_TIMEOUT_MS 3000UL
#endif

// Largest message body accepted from the server. Also announced in the device profile.
#ifndef DASH_MAX_READBYTES
#define DASH_MAX_READBYTES 1024
#endif

// Largest single transport write, and the pause after each one.
#ifndef DASH_SEND_CHUNK
#define DASH_SEND_CHUNK 1024
#endif
#ifndef DASH_SEND_THROTTLE
#define DASH_SEND_THROTTLE 0
#endif

// Throttled messages per second.
#ifndef DASH_MSG_LIMIT
#define DASH_MSG_LIMIT 15
#endif

// Capacity of the parameter list that carries an outgoing virtual-pin write.
#ifndef DASH_MAX_SENDBYTES
#define DASH_MAX_SENDBYTES 1024
#endif

#ifndef DASH_VERSION
#define DASH_VERSION "0.6.4"
#endif

#ifndef DASH_INFO_DEVICE
#define DASH_INFO_DEVICE "Cellular"
#endif

// "Mmm dd yyyy hh:mm:ss". Host builds set a fixed value (see lib/dash/CMakeLists.txt) so that the
// profile bytes are the same on every build; a firmware image takes the compiler's date and time.
#ifndef DASH_BUILD_DATETIME
#define DASH_BUILD_DATETIME __DATE__ " " __TIME__
#endif

#define DASH_STRINGIFY_(x) #x
#define DASH_STRINGIFY(x) DASH_STRINGIFY_(x)

// Longest silence (no input) before the connection is dropped: 19000 ms.
constexpr millis_time_t DASH_HEARTBEAT_TIMEOUT_MS = 1000UL * DASH_HEARTBEAT + 3 * DASH_TIMEOUT_MS;
// How long one connect() call runs the engine: 9000 ms.
constexpr millis_time_t DASH_CONNECT_WAIT_MS = 3 * DASH_TIMEOUT_MS;
// Least time between connection attempts; begin and a redirect back-date the timestamps by it.
constexpr millis_time_t DASH_RECONNECT_PAUSE_MS = 5000;
// Least spacing of throttled messages: 1000 / 15 = 66 ms.
constexpr millis_time_t DASH_THROTTLE_MS = 1000 / DASH_MSG_LIMIT;
// Wait at the start of begin.
constexpr millis_time_t DASH_SETTLE_MS = 3000;
