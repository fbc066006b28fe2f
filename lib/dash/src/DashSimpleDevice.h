// The Dash client's global objects: the transport and the engine bound to it.
#pragma once

#include "DashDevice.h"

// Made at start-up, the transport first; `Dash` holds a reference to `_dashTransport` for the
// whole run. The application calls Dash.begin once in its setup and Dash.run in its loop.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the client's name
extern DashTransportTcp _dashTransport;
extern DashDevice Dash;
