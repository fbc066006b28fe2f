# Deployment settings of the firmware build. They are compiled into the firmware through a
# generated header, so no secret or host name is written in the firmware's source. Override any
# of them at configure time (cmake -DSAMPLER_DASH_AUTH=...) for a real deployment.
set(SAMPLER_DASH_AUTH "devAuthTokenForSimulation0123456" CACHE STRING
    "Dash authentication token, 32 characters")
set(SAMPLER_DASH_HOST "dash.sampler.test" CACHE STRING "Dash cloud server host name")
set(SAMPLER_TELEMETRY_TOKEN "DEVT-Sim0123456789abcdefghijklmnopq" CACHE STRING
    "Telemetry account token, 35 characters")
set(SAMPLER_TELEMETRY_HOST "telemetry.sampler.test" CACHE STRING "Telemetry API server host name")
set(SAMPLER_TELEMETRY_FALLBACK_IP "192,0,2,90" CACHE STRING
    "Telemetry server address used when its name does not resolve (four octets, commas)")

set(SAMPLER_HALT_RESTART_S "0" CACHE STRING
    "Seconds after a halt in the error state at which the device OS restarts the device; 0: never")

string(LENGTH "${SAMPLER_DASH_AUTH}" _auth_len)
if(NOT _auth_len EQUAL 32)
  message(FATAL_ERROR "SAMPLER_DASH_AUTH must have 32 characters, has ${_auth_len}")
endif()
string(LENGTH "${SAMPLER_TELEMETRY_TOKEN}" _tok_len)
if(NOT _tok_len EQUAL 35)
  message(FATAL_ERROR "SAMPLER_TELEMETRY_TOKEN must have 35 characters, has ${_tok_len}")
endif()

if(NOT SAMPLER_HALT_RESTART_S MATCHES "^[0-9]+$" OR
   (NOT SAMPLER_HALT_RESTART_S EQUAL 0 AND
    (SAMPLER_HALT_RESTART_S LESS 60 OR SAMPLER_HALT_RESTART_S GREATER 2592000)))
  message(FATAL_ERROR
    "SAMPLER_HALT_RESTART_S must be 0 (never) or 60..2592000 seconds, is ${SAMPLER_HALT_RESTART_S}")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/deployment_config.h.in
               ${CMAKE_BINARY_DIR}/generated/deployment_config.h @ONLY)
