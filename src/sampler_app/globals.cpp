// Definitions of the sampler's globals and the start-up construction of its objects.
#include <cstring>
#include <new>
#include <utility>

#include "DashSimpleDevice.h"
#include "TmHttp.h"
#include "TmTcp.h"
#include "TmUdp.h"
#include "deployment_config.h"
#include "sampler_app.h"
#include "sampler_globals.h"

const char stateNames[kStateCount][kStateNameSize] = {
    "Initialize", "Error", "Idle", "Priming", "Sampling", "Purging", "Reporting",
};

// Every scalar global with its power-on value, listed once: the definitions below and the
// re-initialisation of a simulated restart both come from this list.
#define SAMPLER_SCALARS(X)                     \
  X(uint8_t, sensorPin, 19)                    \
  X(State, state, INITIALIZATION_STATE)        \
  X(State, oldState, INITIALIZATION_STATE)     \
  X(int32_t, ml_to_collect, 0)                 \
  X(int32_t, sample_interval_min, 30)          \
  X(uint32_t, sample_interval_ms, 0)           \
  X(int32_t, threshold, 5)                     \
  X(int32_t, sample_bottle_mL, 3600)           \
  X(bool, sample_now, false)                   \
  X(uint32_t, sample_number, 1)                \
  X(uint32_t, old_sample_millis, 0)            \
  X(uint32_t, stepperSpeed, 1000)              \
  X(float, volCal1, 0.008259777f)              \
  X(uint32_t, maxprimeMillis, 30000)           \
  X(uint32_t, maxsampleMillis, 120000)         \
  X(uint32_t, maxpurgeMillis, 60000)           \
  X(uint32_t, primeMillis, 0)                  \
  X(uint32_t, sampleMillis, 0)                 \
  X(uint32_t, purgeMillis, 0)                  \
  X(uint32_t, startMillis, 0)                  \
  X(uint32_t, currentMillis, 0)                \
  X(uint32_t, sampleSteps, 5000)               \
  X(uint32_t, sampleStepsPerge, 0)             \
  X(uint32_t, waterMean, 0)                    \
  X(float, battVolt, 0.0f)                     \
  X(int32_t, NUMSAMPLES, kMeasurementCapacity) \
  X(int32_t, v, 0)                             \
  X(float, smoothed, 0.0f)                     \
  X(float, smoothedCV, 0.0f)                   \
  X(float, depth, 0.0f)                        \
  X(float, rssi, 0.0f)                         \
  X(int32_t, Time_old, 0)

#define SAMPLER_DEFINE(type, name, init) type name = init;
SAMPLER_SCALARS(SAMPLER_DEFINE)
#undef SAMPLER_DEFINE

float measurements[kMeasurementCapacity] = {};

const char auth[33] = SAMPLER_DASH_AUTH;
const char TOKEN[36] = SAMPLER_TELEMETRY_TOKEN;

// Global objects, in start-up order (the Dash client's objects come first, from its library).
Telemetry telemetry(TOKEN, TM_TCP);
StepperMotor stepper1(motorInterfaceType, STEP_PIN1, DIR_PIN1, 4, 5, true);
MeanFilter<int32_t> meanFilter(25);
MeanFilter<float> voltFilter(50);
SampleStats stats;

namespace {

// Destroys an object and constructs it again in place, as a restart's static initialisation does.
template <typename T, typename... Args>
void remake(T& object, Args&&... args) {
  object.~T();
  new (&object) T(std::forward<Args>(args)...);
}

}  // namespace

void sampler_static_init() {
  remake(_dashTransport);
  remake(Dash, _dashTransport);
  remake(telemetry, TOKEN, TM_TCP);
  remake(stepper1, motorInterfaceType, STEP_PIN1, DIR_PIN1, 4, 5, true);
  remake(meanFilter, 25);
  remake(voltFilter, 50);
  remake(stats);
  remake(_client_tcp_tm);
  remake(_client_http_tm);
  remake(_client_udp_tm);

#define SAMPLER_RESET(type, name, init) name = init;
  SAMPLER_SCALARS(SAMPLER_RESET)
#undef SAMPLER_RESET
  std::memset(measurements, 0, sizeof measurements);
}
