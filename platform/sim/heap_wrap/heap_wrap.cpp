// The allocator wrappers of the heap probe. The link options of the target sim_heap_wrap
// (GNU ld --wrap) send every call of these functions made by the program's own objects here;
// each forwards to the real allocator (the C library's, or the sanitizer's in a sanitized
// build) and tells the probe. Calls made inside shared libraries are not wrapped, which
// matters not: the firmware calls the allocator directly.
#include <cstddef>
#include <new>

#include "sim/heap_probe.h"

namespace probe = sim::heap_probe_detail;

// The linker pairs __wrap_<symbol> with __real_<symbol>: these names cannot be other.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {

void* __real_malloc(size_t n);
void* __real_calloc(size_t count, size_t n);
void* __real_realloc(void* p, size_t n);
void __real_free(void* p);

void* __real__Znwm(size_t n);
void* __real__Znam(size_t n);
void* __real__ZnwmRKSt9nothrow_t(size_t n, const std::nothrow_t& t);
void* __real__ZnamRKSt9nothrow_t(size_t n, const std::nothrow_t& t);
void* __real__ZnwmSt11align_val_t(size_t n, std::align_val_t a);
void* __real__ZnamSt11align_val_t(size_t n, std::align_val_t a);
void* __real__ZnwmSt11align_val_tRKSt9nothrow_t(size_t n, std::align_val_t a,
                                                const std::nothrow_t& t);
void* __real__ZnamSt11align_val_tRKSt9nothrow_t(size_t n, std::align_val_t a,
                                                const std::nothrow_t& t);

void __real__ZdlPv(void* p);
void __real__ZdaPv(void* p);
void __real__ZdlPvm(void* p, size_t n);
void __real__ZdaPvm(void* p, size_t n);
void __real__ZdlPvRKSt9nothrow_t(void* p, const std::nothrow_t& t);
void __real__ZdaPvRKSt9nothrow_t(void* p, const std::nothrow_t& t);
void __real__ZdlPvSt11align_val_t(void* p, std::align_val_t a);
void __real__ZdaPvSt11align_val_t(void* p, std::align_val_t a);
void __real__ZdlPvmSt11align_val_t(void* p, size_t n, std::align_val_t a);
void __real__ZdaPvmSt11align_val_t(void* p, size_t n, std::align_val_t a);
void __real__ZdlPvSt11align_val_tRKSt9nothrow_t(void* p, std::align_val_t a,
                                                const std::nothrow_t& t);
void __real__ZdaPvSt11align_val_tRKSt9nothrow_t(void* p, std::align_val_t a,
                                                const std::nothrow_t& t);

}  // extern "C"

namespace {

// Whether the block is the firmware's is decided before the real call, as the caller stood.
template <typename Take>
void* taken(size_t n, Take take) {
  const bool firmware = probe::counting();
  void* p = take();
  if (firmware && p != nullptr) probe::took(p, n);
  return p;
}

[[maybe_unused]] const bool kInstalled = (probe::installed(), true);

}  // namespace

extern "C" {

void* __wrap_malloc(size_t n) {
  return taken(n, [&] { return __real_malloc(n); });
}

void* __wrap_calloc(size_t count, size_t n) {
  // An overflowing product fails in the real calloc, which then takes nothing.
  return taken(count * n, [&] { return __real_calloc(count, n); });
}

void* __wrap_realloc(void* p, size_t n) {
  const bool firmware = probe::counting();
  probe::giving_back(p);
  void* q = __real_realloc(p, n);
  if (firmware && q != nullptr) probe::took(q, n);
  return q;
}

void __wrap_free(void* p) {
  probe::giving_back(p);
  __real_free(p);
}

void* __wrap__Znwm(size_t n) {
  return taken(n, [&] { return __real__Znwm(n); });
}
void* __wrap__Znam(size_t n) {
  return taken(n, [&] { return __real__Znam(n); });
}
void* __wrap__ZnwmRKSt9nothrow_t(size_t n, const std::nothrow_t& t) {
  return taken(n, [&] { return __real__ZnwmRKSt9nothrow_t(n, t); });
}
void* __wrap__ZnamRKSt9nothrow_t(size_t n, const std::nothrow_t& t) {
  return taken(n, [&] { return __real__ZnamRKSt9nothrow_t(n, t); });
}
void* __wrap__ZnwmSt11align_val_t(size_t n, std::align_val_t a) {
  return taken(n, [&] { return __real__ZnwmSt11align_val_t(n, a); });
}
void* __wrap__ZnamSt11align_val_t(size_t n, std::align_val_t a) {
  return taken(n, [&] { return __real__ZnamSt11align_val_t(n, a); });
}
void* __wrap__ZnwmSt11align_val_tRKSt9nothrow_t(size_t n, std::align_val_t a,
                                                const std::nothrow_t& t) {
  return taken(n, [&] { return __real__ZnwmSt11align_val_tRKSt9nothrow_t(n, a, t); });
}
void* __wrap__ZnamSt11align_val_tRKSt9nothrow_t(size_t n, std::align_val_t a,
                                                const std::nothrow_t& t) {
  return taken(n, [&] { return __real__ZnamSt11align_val_tRKSt9nothrow_t(n, a, t); });
}

void __wrap__ZdlPv(void* p) {
  probe::giving_back(p);
  __real__ZdlPv(p);
}
void __wrap__ZdaPv(void* p) {
  probe::giving_back(p);
  __real__ZdaPv(p);
}
void __wrap__ZdlPvm(void* p, size_t n) {
  probe::giving_back(p);
  __real__ZdlPvm(p, n);
}
void __wrap__ZdaPvm(void* p, size_t n) {
  probe::giving_back(p);
  __real__ZdaPvm(p, n);
}
void __wrap__ZdlPvRKSt9nothrow_t(void* p, const std::nothrow_t& t) {
  probe::giving_back(p);
  __real__ZdlPvRKSt9nothrow_t(p, t);
}
void __wrap__ZdaPvRKSt9nothrow_t(void* p, const std::nothrow_t& t) {
  probe::giving_back(p);
  __real__ZdaPvRKSt9nothrow_t(p, t);
}
void __wrap__ZdlPvSt11align_val_t(void* p, std::align_val_t a) {
  probe::giving_back(p);
  __real__ZdlPvSt11align_val_t(p, a);
}
void __wrap__ZdaPvSt11align_val_t(void* p, std::align_val_t a) {
  probe::giving_back(p);
  __real__ZdaPvSt11align_val_t(p, a);
}
void __wrap__ZdlPvmSt11align_val_t(void* p, size_t n, std::align_val_t a) {
  probe::giving_back(p);
  __real__ZdlPvmSt11align_val_t(p, n, a);
}
void __wrap__ZdaPvmSt11align_val_t(void* p, size_t n, std::align_val_t a) {
  probe::giving_back(p);
  __real__ZdaPvmSt11align_val_t(p, n, a);
}
void __wrap__ZdlPvSt11align_val_tRKSt9nothrow_t(void* p, std::align_val_t a,
                                                const std::nothrow_t& t) {
  probe::giving_back(p);
  __real__ZdlPvSt11align_val_tRKSt9nothrow_t(p, a, t);
}
void __wrap__ZdaPvSt11align_val_tRKSt9nothrow_t(void* p, std::align_val_t a,
                                                const std::nothrow_t& t) {
  probe::giving_back(p);
  __real__ZdaPvSt11align_val_tRKSt9nothrow_t(p, a, t);
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
