// Definitions of the Dash client's global objects, in the order they must be made.
#include "DashSimpleDevice.h"

DashTransportTcp _dashTransport;
DashDevice Dash(_dashTransport);
