// The operator's dashboard: write handlers of the setting pins and the end-of-cycle report.
#include "DashSimpleDevice.h"
#include "sampler_app.h"
#include "sampler_globals.h"

namespace {

constexpr uint32_t kMsPerMinute = 60000;
constexpr uint32_t kMaxIntervalMs = UINT32_MAX;

// Integer to float and back, as the volume setting is stored; clamped so the conversion back
// stays inside the 32-bit range (2147483647 becomes 2147483648.0f, which does not fit).
int32_t throughFloat(int32_t value) {
  const float f = static_cast<float>(value);
  if (f >= 2147483648.0f) return INT32_MAX;
  return static_cast<int32_t>(f);
}

// One echo line on the log pin: label, value, unit.
void echo(const char* label, int32_t value, const char* unit) {
  Dash.virtualWrite(2, label);
  Dash.virtualWrite(2, static_cast<int>(value));
  Dash.virtualWrite(2, unit);
}

}  // namespace

// The pins the sampler drives or reads: the pump driver's enable, direction and step, the water
// sensor, and the battery and level inputs. A server's mode change or write on one of them could
// run the pump outside every limit or falsify a reading, so the Dash client refuses those.
bool DashPinOwned(uint8_t pin) {
  return pin == STEPEN_PIN1 || pin == DIR_PIN1 || pin == WATER_PIN || pin == STEP_PIN1 ||
         pin == VOLT_PIN || pin == sensorPin;
}

void DashWidgetWrite1(DashReq& request, const DashParam& param) {
  (void)request;
  ml_to_collect = throughFloat(param.asInt());
  Dash.virtualWrite(12, static_cast<int>(ml_to_collect));
  echo("ml_to_collect set to: ", ml_to_collect, " mL\n");
}

void DashWidgetWrite3(DashReq& request, const DashParam& param) {
  (void)request;
  // Minutes to milliseconds in 32 bits would wrap: 71583 min (a pause of some 50 days) became a
  // 12.7 s interval. The interval saturates at the longest the millisecond counter can hold, a
  // negative one at none, and the echo gives the whole minutes kept.
  const int32_t value = param.asInt();
  if (value <= 0) {
    sample_interval_min = 0;
    sample_interval_ms = 0;
  } else if (static_cast<uint32_t>(value) > kMaxIntervalMs / kMsPerMinute) {
    sample_interval_ms = kMaxIntervalMs;
    sample_interval_min = static_cast<int32_t>(kMaxIntervalMs / kMsPerMinute);
  } else {
    sample_interval_min = value;
    sample_interval_ms = static_cast<uint32_t>(value) * kMsPerMinute;
  }
  Dash.virtualWrite(13, static_cast<int>(sample_interval_min));
  echo("sample interval set to: ", sample_interval_min, " min\n");
}

void DashWidgetWrite4(DashReq& request, const DashParam& param) {
  (void)request;
  const int32_t value = param.asInt();
  threshold = value;
  Dash.virtualWrite(14, static_cast<int>(value));
  echo("threshold set to: ", threshold, " cm\n");
}

void DashWidgetWrite5(DashReq& request, const DashParam& param) {
  (void)request;
  const int32_t value = param.asInt();
  sample_bottle_mL = value;
  Dash.virtualWrite(15, static_cast<int>(value));
  echo("sample_bottle_mL set to: ", sample_bottle_mL, " mL\n");
}

void DashWidgetWrite9(DashReq& request, const DashParam& param) {
  (void)request;
  sample_now = param.asInt() != 0;
}

bool reportingData() {
  Dash.virtualWrite(10, static_cast<float>(sampleSteps) * volCal1);
  Dash.virtualWrite(12, static_cast<int>(ml_to_collect));
  Dash.virtualWrite(13, static_cast<float>(primeMillis) / 1000.0f);
  Dash.virtualWrite(18, static_cast<float>(sampleMillis) / 1000.0f);
  Dash.virtualWrite(16, static_cast<float>(purgeMillis) / 1000.0f);
  Dash.virtualWrite(17, depth);
  return true;
}
