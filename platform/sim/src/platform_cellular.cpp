// The cellular modem's signal report on the simulated device, and the modem object itself
// (name resolution lives with the network, in resolve.cpp).
#include "device/net.h"
#include "sim/device.h"
#include "sim/heap_probe.h"

CellularModem Cellular;

CellularSignal CellularModem::RSSI() {
  const sim::PlatformCall platform_call;
  sim::SimDevice& d = sim::device();
  d.spend(d.cost().signal_query_us);
  const sim::DeviceProfile& p = d.profile();
  return CellularSignal(p.signal_strength_raw, p.signal_quality_raw);
}
