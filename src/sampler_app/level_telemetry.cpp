// The level telemetry cycle: on each even minute not yet handled, measure the level and the
// signal and send them to the Telemetry service.
#include "device/platform.h"
#include "sampler_app.h"
#include "sampler_globals.h"

void levelTelemetryCycle() {
  // One reading for both checks: a minute that ends between two readings would let the cycle
  // of an even minute already handled run again in the odd minute after it.
  const int32_t minute = Time.minute();
  if (minute % 2 != 0) return;
  if (minute == Time_old) return;

  measureLevel();

  const CellularSignal signal = Cellular.RSSI();
  rssi = signal.getQuality();
  const float strength = signal.getStrength();

  telemetry.add("Level_cm", depth);
  telemetry.add("Rssi", rssi);
  telemetry.add("SigS", strength);
  telemetry.send();

  // The minute in which the cycle ended: a send that runs into the next minute stores that one.
  Time_old = Time.minute();
}
