// The sampler's global variables: settings the operator changes from the dashboard, results of
// the last cycle and the sensing results. One instance each, read and written by name.
#pragma once

#include <cstdint>

#include "MeanFilter.h"
#include "SampleStats.h"
#include "StepperMotor.h"
#include "Telemetry.h"
#include "sampler_state.h"

// Pins.
constexpr uint8_t WATER_PIN = 4;
constexpr uint8_t DIR_PIN1 = 3;
constexpr uint8_t STEP_PIN1 = 5;
constexpr uint8_t STEPEN_PIN1 = 2;
constexpr uint8_t VOLT_PIN = 17;
constexpr uint8_t AUX_OUTPUT_PIN = 7;      // configured as an output at start, never driven
constexpr uint8_t motorInterfaceType = 1;  // step/direction driver
extern uint8_t sensorPin;

constexpr int32_t kMeasurementCapacity = 100;

// State machine.
extern State state;
extern State oldState;

// Settings (changed by the operator) and cycle bookkeeping.
extern int32_t ml_to_collect;
extern int32_t sample_interval_min;
extern uint32_t sample_interval_ms;
extern int32_t threshold;
extern int32_t sample_bottle_mL;
extern bool sample_now;
extern uint32_t sample_number;
extern uint32_t old_sample_millis;

// Pump.
extern uint32_t stepperSpeed;
extern float volCal1;
extern uint32_t maxprimeMillis;
extern uint32_t maxsampleMillis;
extern uint32_t maxpurgeMillis;
extern uint32_t primeMillis;
extern uint32_t sampleMillis;
extern uint32_t purgeMillis;
extern uint32_t startMillis;
extern uint32_t currentMillis;
extern uint32_t sampleSteps;
extern uint32_t sampleStepsPerge;

// Sensing.
extern uint32_t waterMean;
extern float battVolt;
extern int32_t NUMSAMPLES;
extern float measurements[kMeasurementCapacity];
extern int32_t v;
extern float smoothed;
extern float smoothedCV;
extern float depth;
extern float rssi;
extern int32_t Time_old;

// Deployment secrets, from the build's configuration.
extern const char auth[33];
extern const char TOKEN[36];

// Global objects, made at start-up in this order (after the Dash client's own objects).
extern Telemetry telemetry;
extern StepperMotor stepper1;
extern MeanFilter<int32_t> meanFilter;  // the chip's 32-bit long
extern MeanFilter<float> voltFilter;
extern SampleStats stats;
