// Name resolution of the simulated device's modem, through the installed socket backend.
#include "device/net.h"
#include "sim/heap_probe.h"
#include "sim/socket_backend.h"

IPAddress CellularModem::resolve(const char* host) {
  const sim::PlatformCall platform_call;
  return sim::socket_backend().resolve(host);
}
