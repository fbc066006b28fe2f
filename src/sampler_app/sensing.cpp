// Sensing and signal conditioning: battery voltage and water level.
#include <cmath>

#include "device/platform.h"
#include "sampler_app.h"
#include "sampler_globals.h"

namespace {

constexpr uint32_t kLevelReadingPauseMs = 10;
constexpr double kBatteryDivider = 10.0 * 1.0125;  // the input sees a tenth of the battery, trimmed

}  // namespace

double ReadVoltage(uint8_t pin) {
  const double x = analogRead(pin);
  if (x < 1 || x > 4095) return 0;
  // Calibration curve of the ADC input, terms added from left to right.
  return -1.6e-14 * std::pow(x, 4) + 1.18171e-10 * std::pow(x, 3) - 3.01211691e-07 * (x * x) +
         0.001109019271794 * x + 0.034143524634089;
}

void updateBatteryVoltage() {
  const float reading = static_cast<float>(ReadVoltage(VOLT_PIN));
  const float mean = voltFilter.AddValue(reading);
  battVolt = static_cast<float>(static_cast<double>(mean) * kBatteryDivider);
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
