// Sensing and signal conditioning: battery voltage and water level.
#include <cstddef>

#include "device/platform.h"
#include "sampler_app.h"
#include "sampler_globals.h"

namespace {

constexpr uint32_t kLevelReadingPauseMs = 10;
// The input sees a tenth of the battery, trimmed. 10.125 is exact in float, so the float product
// below is the double product rounded to float.
constexpr float kBatteryDivider = 10.125f;
static_assert(static_cast<double>(kBatteryDivider) == 10.0 * 1.0125, "divider exact in float");

// The ADC input's calibration curve, highest power first.
constexpr float kCurve[] = {-1.6e-14f, 1.18171e-10f, -3.01211691e-07f, 0.001109019271794f,
                            0.034143524634089f};

}  // namespace

// Read on every iteration of the sample phase, so the curve is evaluated in single precision by
// Horner's rule: the chip's FPU has no double precision, and the double form with two pow()
// calls cost about 17,000 instructions an iteration, five times the phase's step budget, which
// slowed the pump. The result matches the double form rounded to float within a few ulp.
double ReadVoltage(uint8_t pin) {
  const int32_t counts = analogRead(pin);
  if (counts < 1 || counts > 4095) return 0;
  const float x = static_cast<float>(counts);
  float volts = kCurve[0];
  for (size_t i = 1; i < sizeof kCurve / sizeof kCurve[0]; ++i) volts = volts * x + kCurve[i];
  return volts;
}

void updateBatteryVoltage() {
  const float reading = static_cast<float>(ReadVoltage(VOLT_PIN));
  const float mean = voltFilter.AddValue(reading);
  battVolt = mean * kBatteryDivider;
}

void measureLevel() {
  // The bound is read on every pass; the array's size caps it whatever NUMSAMPLES holds.
  for (int32_t i = 0; i < NUMSAMPLES && i < kMeasurementCapacity; ++i) {
    v = analogRead(sensorPin);
    measurements[i] = static_cast<float>(v);
    delay(kLevelReadingPauseMs);
  }
  const int count =
      static_cast<int>(NUMSAMPLES < kMeasurementCapacity ? NUMSAMPLES : kMeasurementCapacity);
  smoothed = stats.median(measurements, count);
  smoothedCV = stats.CV(measurements, count);
  depth = static_cast<float>(static_cast<double>(smoothed) * -0.0394 + 81.848);
}
