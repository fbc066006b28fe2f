// The cloud of the linked chip: the host's simulated device cloud, its processing step and the
// events published there.
#include <cstring>

#include "chip_measures.h"
#include "device/cloud.h"
#include "device/time.h"
#include "link.h"

using chiplink::Op;

CloudConnection Cloud;
SystemServices System;

namespace {

// Bits of the host's kPublishState answer, tested separately: 3 means done and succeeded, with
// result() still false.
constexpr int32_t kDone = 1;
constexpr int32_t kSucceeded = 2;
constexpr int32_t kResult = 4;

// A negative handle has no publish on the host to ask about, so it reads as done but not
// succeeded, and a caller polling isDone() stops. Other handles cost a full link round trip per
// query.
int32_t state(int32_t handle) {
  return handle < 0 ? kDone : chiplink::value(Op::kPublishState, static_cast<uint32_t>(handle));
}

}  // namespace

bool PublishResult::isDone() const {
  return (state(handle_) & kDone) != 0;
}
bool PublishResult::isSucceeded() const {
  return (state(handle_) & kSucceeded) != 0;
}
bool PublishResult::result() const {
  return (state(handle_) & kResult) != 0;
}

void CloudConnection::process() {
  chip_measures::service_call();
  chiplink::post(Op::kCloudProcess);
  // A posted call brings back no host time, so its cost is added to the chip's clock here.
  chiplink::spend(chiplink::process_us());
}

bool CloudConnection::connected() {
  return chiplink::value(Op::kCloudConnected) != 0;
}

PublishResult CloudConnection::publish(const char* name, const char* data, int ttl,
                                       PublishFlags flags) {
  const char* n = name != nullptr ? name : "";
  const char* d = data != nullptr ? data : "";
  const size_t name_len = strlen(n) + 1;  // with its NUL, which ends the name on the host
  const size_t data_len = strlen(d);
  // An oversized request would make the link's append() halt the chip; refusing it here yields a
  // finished, failed publish instead.
  if (name_len + data_len > chiplink::kMaxPayload) return PublishResult(-1);
  chiplink::Call c;
  c.op = Op::kPublish;
  c.arg0 = static_cast<uint32_t>(ttl);
  c.arg1 = flags;
  c.payload = n;
  c.length = static_cast<uint32_t>(name_len);
  c.payload2 = d;
  c.length2 = static_cast<uint32_t>(data_len);
  return PublishResult(chiplink::call(c).value);
}

// Unlike process(), this does not count as a service call in chip_measures.
void system_process() {
  chiplink::post(Op::kSystemProcess);
  chiplink::spend(chiplink::process_us());
}

const char* SystemServices::deviceID() {
  return chiplink::device_id();
}

// The host's device OS keeps the halt restart: it restarts the chip when one falls due.
void SystemServices::halt() {
  chiplink::post(Op::kHalt);
  for (;;) delay(1000);
}
