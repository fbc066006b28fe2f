// The C and C++ runtime pieces that the chip's firmware needs, without exceptions: the allocation
// operators over malloc, and a halt wherever the library would throw or a pure virtual function
// is called. Without these, the library's throwing versions would bring in the whole unwinder.
#include <cstdlib>
#include <functional>
#include <new>

#include "target/runtime.h"

namespace {

[[noreturn]] void outOfMemory() {
  target_halt("out of memory");
}

void* allocate(std::size_t size) {
  void* p = malloc(size != 0 ? size : 1);
  if (p == nullptr) outOfMemory();
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return malloc(size != 0 ? size : 1);
}
void operator delete(void* p) noexcept {
  free(p);
}
void operator delete[](void* p) noexcept {
  free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  free(p);
}

extern "C" {

[[noreturn]] void __cxa_pure_virtual() {
  target_halt("pure virtual call");
}

// A failed assertion inside the C library (its number conversions check themselves) halts; the
// library's own version would print through stdio and bring all of it in.
void __assert_func(const char* /*file*/, int /*line*/, const char* /*function*/,
                   const char* /*expression*/) {
  target_halt("assertion failed");
}

// The firmware never ends, so its static objects are never destroyed: their destructors are not
// registered (which would take a table in RAM for nothing).
int __aeabi_atexit(void* /*object*/, void (* /*destructor*/)(void*), void* /*dso*/) {
  return 0;
}
}

// Where the library would throw, the chip halts.
namespace std {
void __throw_bad_exception() {
  target_halt("bad exception");
}
void __throw_bad_alloc() {
  outOfMemory();
}
void __throw_bad_array_new_length() {
  outOfMemory();
}
void __throw_bad_cast() {
  target_halt("bad cast");
}
void __throw_bad_typeid() {
  target_halt("bad typeid");
}
void __throw_logic_error(const char*) {
  target_halt("logic error");
}
void __throw_domain_error(const char*) {
  target_halt("domain error");
}
void __throw_invalid_argument(const char*) {
  target_halt("invalid argument");
}
void __throw_length_error(const char*) {
  target_halt("length error");
}
void __throw_out_of_range(const char*) {
  target_halt("out of range");
}
void __throw_out_of_range_fmt(const char*, ...) {
  target_halt("out of range");
}
void __throw_runtime_error(const char*) {
  target_halt("runtime error");
}
void __throw_range_error(const char*) {
  target_halt("range error");
}
void __throw_overflow_error(const char*) {
  target_halt("overflow error");
}
void __throw_underflow_error(const char*) {
  target_halt("underflow error");
}
void __throw_bad_function_call() {
  target_halt("empty function called");
}
}  // namespace std
