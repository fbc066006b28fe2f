// Cloud processing, cloud events and device identity on the simulated device.
#include "device/cloud.h"
#include "device/time.h"
#include "sim/device.h"
#include "sim/heap_probe.h"

CloudConnection Cloud;
SystemServices System;

namespace {

// The record behind a publish handle, or nullptr for a handle of an earlier run.
const sim::PublishedEvent* find_event(int32_t handle) {
  const auto& events = sim::device().cloud().events;
  if (handle < 0 || static_cast<size_t>(handle) >= events.size()) return nullptr;
  return &events[static_cast<size_t>(handle)];
}

}  // namespace

void CloudConnection::process() {
  const sim::PlatformCall platform_call;
  sim::SimDevice& d = sim::device();
  ++d.cloud().process_calls;
  d.spend(d.cost().process_us);
}

void system_process() {
  const sim::PlatformCall platform_call;
  sim::SimDevice& d = sim::device();
  ++d.cloud().system_process_calls;
  d.spend(d.cost().process_us);
}

bool CloudConnection::connected() {
  const sim::PlatformCall platform_call;
  sim::SimDevice& d = sim::device();
  d.spend(d.cost().net_call_us);
  return d.cloud().connected;
}

// Fails at once when the cloud is not connected. Otherwise the result completes after the
// publish latency, successfully when publishes succeed and the cloud is still connected then.
PublishResult CloudConnection::publish(const char* name, const char* data, int ttl,
                                       PublishFlags flags) {
  const sim::PlatformCall platform_call;
  sim::SimDevice& d = sim::device();
  d.spend(d.cost().net_call_us);
  sim::CloudState& cloud = d.cloud();
  const auto handle = static_cast<int32_t>(cloud.events.size());
  const bool accepted = cloud.connected;
  cloud.events.push_back(sim::PublishedEvent{d.clock().now(), name != nullptr ? name : "",
                                             data != nullptr ? data : "", ttl, flags, !accepted,
                                             false});
  if (accepted) {
    // A device reset clears the scheduler, so a completion never reaches a later run; the
    // index check is only a guard.
    d.scheduler().at(d.clock().now() + cloud.publish_latency_us, [handle] {
      sim::CloudState& c = sim::device().cloud();
      if (static_cast<size_t>(handle) >= c.events.size()) return;
      sim::PublishedEvent& ev = c.events[static_cast<size_t>(handle)];
      ev.done = true;
      ev.delivered = c.publish_succeeds && c.connected;
    });
  }
  return PublishResult(handle);
}

bool PublishResult::isDone() const {
  const sim::PlatformCall platform_call;
  const sim::PublishedEvent* ev = find_event(handle_);
  return ev == nullptr || ev->done;
}

bool PublishResult::isSucceeded() const {
  const sim::PlatformCall platform_call;
  const sim::PublishedEvent* ev = find_event(handle_);
  return ev != nullptr && ev->done && ev->delivered;
}

// The cloud's answer to a delivered event: true.
bool PublishResult::result() const {
  const sim::PlatformCall platform_call;
  return isSucceeded();
}

const char* SystemServices::deviceID() {
  const sim::PlatformCall platform_call;
  return sim::device().device_id();
}

// The run restarts the device when its halt restart falls due; until then the device OS waits.
void SystemServices::halt() {
  {
    const sim::PlatformCall platform_call;
    sim::device().application_halted();
  }
  for (;;) delay(1000);
}
