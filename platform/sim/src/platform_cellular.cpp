// The cellular modem's signal report on the simulated device, and the modem object itself
// (name resolution lives with the network, in resolve.cpp).
#include "device/net.h"
#include "sim/device.h"

CellularModem Cellular;

CellularSignal CellularModem::RSSI() {
  sim::SimDevice& d = sim::device();
  d.spend(d.cost().signal_query_us);
  const sim::DeviceProfile& p = d.profile();
  return CellularSignal(p.signal_strength_raw, p.signal_quality_raw);
}
