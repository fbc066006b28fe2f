// Start-up and the main loop: the sampling state machine, one state per pass of loop().
#include <cstdio>

#include "DashSimpleDevice.h"
#include "deployment_config.h"
#include "device/platform.h"
#include "sampler_app.h"
#include "sampler_globals.h"

namespace {

constexpr uint16_t kDashPort = 80;
constexpr int kWaterFilterFillReadings = 51;

const char* stateName(State s) {
  return s < kStateCount ? stateNames[s] : "";
}

// The start condition of a cycle in IDLE_STATE: a scheduled start, or the operator's request.
bool startConditionHolds() {
  return (ml_to_collect > 0 && check_sample_interval() && depth >= static_cast<float>(threshold) &&
          check_sample_number()) ||
         (ml_to_collect > 0 && sample_now);
}

}  // namespace

void setup() {
  Serial.begin(115200);
  while (!Serial) {
  }
  Serial.setTimeout(10);

  pinMode(AUX_OUTPUT_PIN, OUTPUT);
  pinMode(STEP_PIN1, OUTPUT);
  pinMode(DIR_PIN1, OUTPUT);
  pinMode(STEPEN_PIN1, OUTPUT);
  // Disabled (HIGH) until a phase pumps: the wait for the first login has no limit, and an
  // output starts LOW, which would hold the driver's coils energised all that time.
  digitalWrite(STEPEN_PIN1, HIGH);
  pinMode(WATER_PIN, INPUT_PULLUP);

  stepper1.setMaxSpeed(1200);

  Dash.begin(auth, SAMPLER_DASH_HOST, kDashPort);
  Dash.virtualWrite(2, "clr");
  Dash.virtualWrite(2, "WiFi connected\n");
  Dash.syncVirtual(1);

  for (int i = 0; i < kWaterFilterFillReadings; ++i) {
    waterMean = static_cast<uint32_t>(meanFilter.AddValue(digitalRead(WATER_PIN)));
  }

  state = PURGE_STATE;  // the purge enables the driver itself
  sample_interval_ms = static_cast<uint32_t>(sample_interval_min) * 60000u;
}

void loop() {
  Dash.run();

  if (state >= ERROR_STATE && state <= REPORTING_STATE && oldState != state) {
    printStateTransition();
  }

  switch (state) {
    case ERROR_STATE:
      Dash.virtualWrite(2, "Halted in error state\n");
      // For good: only a restart leaves it. The device OS keeps its own work running, and
      // restarts the device after the deployment's halt restart if one is set.
      System.halt();
    case IDLE_STATE:
      if (startConditionHolds()) state = PRIME_STATE;
      break;
    case PRIME_STATE:
      state = primeSystem() ? SAMPLE_STATE : ERROR_STATE;
      break;
    case SAMPLE_STATE:
      state = collectSample() ? PURGE_STATE : ERROR_STATE;
      break;
    case PURGE_STATE:
      state = purgeSystem() ? REPORTING_STATE : ERROR_STATE;
      break;
    case REPORTING_STATE:
      if (reportingData()) {
        sample_now = false;
        state = IDLE_STATE;
      } else {
        state = ERROR_STATE;
      }
      break;
    default:  // INITIALIZATION_STATE or an unknown value: nothing to do
      break;
  }

  levelTelemetryCycle();
}

void printStateTransition() {
  char text[40];
  // The longest, "From Initialize to Reporting", fits.
  (void)snprintf(text, sizeof text, "From %s to %s", stateName(oldState), stateName(state));
  oldState = state;
  Serial.println(text);
  Dash.virtualWrite(2, text);
  Dash.virtualWrite(2, "\n");
}

bool check_sample_interval() {
  currentMillis = millis();
  return currentMillis - old_sample_millis >= sample_interval_ms;
}

bool check_sample_number() {
  const uint32_t volumeAfterNext = sample_number * static_cast<uint32_t>(ml_to_collect);
  return static_cast<float>(sample_bottle_mL) >= static_cast<float>(volumeAfterNext);
}
