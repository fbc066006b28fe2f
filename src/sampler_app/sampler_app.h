// The sampler application's entry points, called by the device platform.
#pragma once

#include <cstdint>

// Re-runs the static initialisation of every firmware global, in start-up order, as a device
// restart would. The platform calls it before setup() on every power-on.
void sampler_static_init();

void setup();
void loop();

// Pump phases; each returns true on success.
bool primeSystem();
bool collectSample();
bool purgeSystem();

// Sensing.
double ReadVoltage(uint8_t pin);
void updateBatteryVoltage();
void measureLevel();

// State machine helpers.
void printStateTransition();
bool check_sample_interval();
bool check_sample_number();

// Dashboard report at the end of every cycle; always true.
bool reportingData();

// The level telemetry cycle, last step of every pass of loop().
void levelTelemetryCycle();
