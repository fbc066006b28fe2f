// The most heap the firmware may hold at once, from the sizes of its own types: everything its
// design allocates, all live together. Built for the host, so the sizes are the host's.
#include "TmConstants.h"
#include "TmProtocolHandler.h"
#include "TmTcp.h"
#include "TmTypes.h"
#include "heap_report.h"

namespace sim::run {

namespace {
// The Dash client's buffer for a redirect's host name, made on the first redirect.
constexpr uint64_t kDashRedirectBlock = 32;
}  // namespace

HeapLimit firmware_heap_limit(const std::string& device_id) {
  HeapLimit l;
  auto part = [&](const char* what, uint64_t bytes) {
    l.parts.push_back({what, bytes});
    l.bytes += bytes;
  };
  // Start-up, kept for the run: the Telemetry client's handler, its device-label copy, dot
  // block, transport and context table.
  part("Telemetry handler (TmProtocolHandler)", sizeof(TmProtocolHandler));
  part("device-label copy", device_id.size() + 1);
  part("dot block (MAX_VALUES Value)", MAX_VALUES * sizeof(Value));
  part("transport (TmTCP)", sizeof(TmTCP));
  part("context table (MAX_VALUES ContextTm)", MAX_VALUES * sizeof(ContextTm));
  // During a send, given back before it returns.
  part("payload block (MAX_BUFFER_SIZE)", MAX_BUFFER_SIZE);
  part("flags object (TmFlags)", sizeof(TmFlags));
  part("answer block (MAX_BUFFER_SIZE)", MAX_BUFFER_SIZE);
  // From the first redirect on, never given back.
  part("Dash redirect host buffer", kDashRedirectBlock);
  return l;
}

}  // namespace sim::run
