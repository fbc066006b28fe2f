// Telemetry client: protocol constants, buffer sizes, the missing-value marker and the server.
#pragma once

#include <cstdint>

#include "TmTypes.h"
#include "deployment_config.h"

constexpr char USER_AGENT[] = "TelemetryDevice/3.2";
constexpr int TELEMETRY_HTTP_PORT = 80;
constexpr int TELEMETRY_TCP_PORT = 9012;  // plain-TCP text protocol, and UDP datagrams

// Capacity of the dot buffer and of the facade's context table.
constexpr uint8_t MAX_VALUES = 10;
// Size of one send's payload block and of a transport's answer buffer (699 bytes + NUL).
constexpr int MAX_BUFFER_SIZE = 700;

// Stands for a missing value in the results of get and getMultipleValues. It is
// -340282336.0f (bits 0xCDA2425F), deliberately exponent 8, not the largest float.
constexpr float ERROR_VALUE = -3.4028235e+8f;

// The Telemetry API server of this deployment.
constexpr TmServer TM_DEFAULT_SERVER = SAMPLER_TELEMETRY_HOST;
