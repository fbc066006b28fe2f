// The firmware runner: power-on, the application thread and stopping at a virtual time.
#include "sim/runner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "fiber.h"
#include "platform_call_hook.h"
#include "sim/device.h"
#include "sim/heap_probe.h"

namespace sim {

namespace {

// The run_until in progress, if any. A stop event acts only when it belongs to this run and
// fires on that run's application thread; fired anywhere else (the clock advanced from the
// host thread, a later run) it does nothing.
uint64_t g_last_run_id = 0;
uint64_t g_active_run_id = 0;

void require_host_thread(const char* what) {
  if (detail::Fiber::current() != nullptr) {
    (void)std::fprintf(stderr, "sim: FirmwareRunner::%s called from the application thread\n",
                       what);
    std::abort();
  }
}

}  // namespace

namespace detail {

void look_for_stall(StallWatch& watch) {
  const TimeUs now = watch.clock->now();
  if (now != watch.at) {
    watch.at = now;
    watch.still = 0;
    return;
  }
  if (++watch.still < watch.looks) return;
  watch.stalled = true;
  watch.fiber->yield();  // for good: a stalled thread is never resumed
}

}  // namespace detail

struct FirmwareRunner::Impl {
  Firmware fw;
  size_t stack_bytes = 0;
  std::unique_ptr<detail::Fiber> fiber;  // the application thread of this power-on
  bool powered = false;
  bool in_setup = true;
  uint64_t passes = 0;
  size_t old_high_water = 0;  // deepest use of the threads abandoned so far
  uint64_t stall_limit = kDefaultStallLimit;
  detail::StallWatch watch;
  std::optional<Stall> stall;
  // What ended the application thread: an exception thrown by host code running on it (a world
  // or peer callback), handed to the caller of run_until.
  std::exception_ptr failure;

  // The application thread: setup once, then loop forever with the platform's work between
  // passes. It returns only when an exception ends it; a restart abandons it.
  static void app_thread(void* arg) {
    Impl* self = static_cast<Impl*>(arg);
    try {
      if (self->fw.setup) self->fw.setup();
      self->in_setup = false;
      SimDevice& d = device();  // one device per process, made afresh in place
      // A plain function (the firmware's own loop) is called directly rather than through its
      // wrapper: this is the hottest call of a run.
      void (*const* plain_loop)() = self->fw.loop.target<void (*)()>();
      void (*const direct)() = plain_loop != nullptr ? *plain_loop : nullptr;
      for (;;) {
        if (direct != nullptr) {
          direct();
        } else if (self->fw.loop) {
          self->fw.loop();
        }
        ++self->passes;
        heap_probe::pass_end(d.clock().now());
        const PlatformCall platform;  // the platform's own work between passes
        d.spend(std::max<uint32_t>(d.cost().loop_overhead_us, 1));
      }
    } catch (...) {
      self->failure = std::current_exception();
    }
  }

  void drop_fiber() {
    if (!fiber) return;
    if (fiber->started()) {
      old_high_water = std::max(old_high_water, fiber->stack_high_water());
      detail::Fiber::abandon(std::move(fiber));
    }
    fiber.reset();
  }
};

FirmwareRunner::FirmwareRunner(Firmware fw, size_t stack_bytes) : impl_(std::make_unique<Impl>()) {
  impl_->fw = std::move(fw);
  impl_->stack_bytes = stack_bytes;
  heap_probe::reset();
}

FirmwareRunner::~FirmwareRunner() {
  impl_->drop_fiber();
}

void FirmwareRunner::power_on() {
  require_host_thread("power_on");
  impl_->drop_fiber();
  impl_->powered = true;
  impl_->in_setup = true;
  impl_->passes = 0;
  impl_->failure = nullptr;
  impl_->stall.reset();
  impl_->fiber =
      std::make_unique<detail::Fiber>(impl_->stack_bytes, &Impl::app_thread, impl_.get());
  // Looks enough that the calls between the first and the last make more than the limit.
  const uint64_t looks =
      (impl_->stall_limit + detail::kStallLookEvery - 1) / detail::kStallLookEvery;
  impl_->watch = detail::StallWatch{&device().clock(), impl_->fiber.get(), looks};
  heap_probe::power_on(device().clock().now());
  const heap_probe::FirmwareRuns firmware(true);
  if (impl_->fw.static_init) impl_->fw.static_init();
}

void FirmwareRunner::restart() {
  require_host_thread("restart");
  power_on();
}

bool FirmwareRunner::run_until(TimeUs t) {
  require_host_thread("run_until");
  if (!impl_->powered) return false;
  SimDevice& d = device();
  if (d.clock().now() >= t) return true;
  const uint64_t id = ++g_last_run_id;
  detail::Fiber* fiber = impl_->fiber.get();
  d.scheduler().at(t, [id, fiber] {
    if (g_active_run_id == id && detail::Fiber::current() == fiber) fiber->yield();
  });
  g_active_run_id = id;
  detail::watch_platform_calls(&impl_->watch);
  {
    const heap_probe::FirmwareRuns firmware(false);
    fiber->resume();
  }
  detail::watch_platform_calls(nullptr);
  g_active_run_id = 0;
  if (impl_->watch.stalled) {
    // Its stop event stays queued but can no longer act; the thread is abandoned at the next
    // power-on.
    impl_->powered = false;
    impl_->stall = Stall{impl_->watch.at, impl_->watch.looks * detail::kStallLookEvery + 1};
    return false;
  }
  if (fiber->finished()) {
    // The thread died; its stop event stays queued but can no longer act.
    impl_->powered = false;
    std::exception_ptr failure = std::exchange(impl_->failure, nullptr);
    if (failure) std::rethrow_exception(failure);
    return false;
  }
  return true;
}

bool FirmwareRunner::powered() const {
  return impl_->powered;
}

uint64_t FirmwareRunner::loop_passes() const {
  return impl_->passes;
}

bool FirmwareRunner::in_setup() const {
  return impl_->in_setup;
}

size_t FirmwareRunner::stack_high_water() const {
  const size_t now = impl_->fiber ? impl_->fiber->stack_high_water() : 0;
  return std::max(now, impl_->old_high_water);
}

size_t FirmwareRunner::stack_size() const {
  return impl_->stack_bytes;
}

std::optional<FirmwareRunner::Stall> FirmwareRunner::stalled() const {
  return impl_->stall;
}

void FirmwareRunner::set_stall_limit(uint64_t calls) {
  impl_->stall_limit = std::max<uint64_t>(calls, 1);
}

uint64_t FirmwareRunner::stall_limit() const {
  return impl_->stall_limit;
}

}  // namespace sim
