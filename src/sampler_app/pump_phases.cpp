// The three pump phases of a cycle: prime the intake line, pump the sample, purge the line.
// Each is a busy loop inside one pass of loop() that keeps the dashboard serviced.
#include "DashSimpleDevice.h"
#include "device/platform.h"
#include "sampler_app.h"
#include "sampler_globals.h"

namespace {

constexpr float kPurgeSpeed = -1000.0f;  // steps/s, fixed: not derived from stepperSpeed
constexpr uint32_t kPurgeLimitWithoutPrime = 45000;
constexpr uint32_t kPhasePauseMs = 50;

uint32_t elapsed() {
  return currentMillis - startMillis;
}

void startPhaseClock() {
  startMillis = millis();
  currentMillis = startMillis;
}

// A phase pumps with the driver enabled and the Dash link held from reconnecting: while the link
// is down, a connection attempt (name lookup and connect) would stall the pump past its limit.
void beginPumping() {
  digitalWrite(STEPEN_PIN1, LOW);
  Dash.holdConnecting(true);
}

// Whatever the outcome, the driver is disabled again, so a halted or idle device does not hold
// its coils energised, and the link may reconnect.
void endPumping() {
  stepper1.stop();
  digitalWrite(STEPEN_PIN1, HIGH);
  Dash.holdConnecting(false);
}

void readWaterPresence() {
  waterMean = static_cast<uint32_t>(meanFilter.AddValue(digitalRead(WATER_PIN)));
}

// Step count for a volume: truncated toward zero; none for a volume of 0 or less. A count
// beyond the 32-bit range saturates instead of overflowing the conversion.
uint32_t stepsForVolume(int32_t millilitres) {
  const float steps = static_cast<float>(millilitres) / volCal1;
  if (!(steps > 0.0f)) return 0;
  if (steps >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(steps);
}

}  // namespace

bool primeSystem() {
  beginPumping();
  startPhaseClock();
  readWaterPresence();
  while (waterMean != 0 && elapsed() < maxprimeMillis) {
    stepper1.setSpeed(static_cast<float>(stepperSpeed));
    stepper1.runSpeed();
    currentMillis = millis();
    readWaterPresence();
    Dash.run();
  }
  endPumping();
  delay(kPhasePauseMs);

  // A prime succeeds only when water reached the sensor within the limit: a line that stayed
  // dry until the limit has not been primed, however exactly the last reading hit the limit.
  if (waterMean != 0 || elapsed() > maxprimeMillis) return false;
  primeMillis = elapsed();
  return true;
}

bool collectSample() {
  beginPumping();
  startPhaseClock();
  sampleSteps = stepsForVolume(ml_to_collect);
  stepper1.setCurrentPosition(0);
  for (;;) {
    if (static_cast<uint32_t>(stepper1.currentPosition()) == sampleSteps) break;
    if (elapsed() >= maxsampleMillis) break;
    currentMillis = millis();
    stepper1.setSpeed(static_cast<float>(stepperSpeed));
    stepper1.runSpeed();
    updateBatteryVoltage();
    Dash.run();
  }
  endPumping();
  delay(kPhasePauseMs);

  if (elapsed() >= maxsampleMillis) return false;
  sampleMillis = elapsed();
  old_sample_millis = startMillis;
  ++sample_number;
  return true;
}

bool purgeSystem() {
  maxpurgeMillis = primeMillis > 1000 ? 2 * primeMillis : kPurgeLimitWithoutPrime;
  beginPumping();
  startPhaseClock();
  sampleStepsPerge = 0u - sampleSteps;
  stepper1.setCurrentPosition(0);
  for (;;) {
    if (static_cast<uint32_t>(stepper1.currentPosition()) == sampleStepsPerge) break;
    if (elapsed() >= maxpurgeMillis) break;
    currentMillis = millis();
    readWaterPresence();
    stepper1.setSpeed(kPurgeSpeed);
    stepper1.runSpeed();
    Dash.run();
  }
  endPumping();

  if (elapsed() > maxpurgeMillis) return false;
  purgeMillis = elapsed();
  return true;
}
