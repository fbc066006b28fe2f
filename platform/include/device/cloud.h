// Device platform: cloud processing and events, device identity.
#pragma once

#include <cstdint>

// Cloud-event publish flags, one byte.
typedef uint8_t PublishFlags;
constexpr PublishFlags PUBLIC = 0;
constexpr PublishFlags PRIVATE = 1;

// The pending outcome of a publish. It fails at once when the cloud is not connected;
// otherwise it completes later, while the platform's processing step runs.
class PublishResult {
 public:
  explicit PublishResult(int32_t handle) : handle_(handle) {}
  bool isDone() const;
  bool isSucceeded() const;
  // The value the cloud reported on success.
  bool result() const;

 private:
  [[maybe_unused]] int32_t handle_;  // a backend whose publishes never complete needs none
};

class CloudConnection {
 public:
  // Checks in the application watchdog and runs one pass of cloud work.
  void process();
  bool connected();
  PublishResult publish(const char* name, const char* data, int ttl, PublishFlags flags);
};

extern CloudConnection Cloud;

// The platform's processing step; run by a caller that waits for the cloud.
void system_process();

class SystemServices {
 public:
  // The device identifier as text; valid for the whole run.
  const char* deviceID();
  // The application has halted for good. The device OS keeps up its own work and, where the
  // deployment sets a halt restart, restarts the device that long after this call.
  [[noreturn]] void halt();
};

extern SystemServices System;
