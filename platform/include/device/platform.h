// The device platform: everything the firmware may call. Nothing in the firmware knows which
// backend implements it.
#pragma once

#include "device/cloud.h"
#include "device/net.h"
#include "device/pins.h"
#include "device/serial.h"
#include "device/time.h"
