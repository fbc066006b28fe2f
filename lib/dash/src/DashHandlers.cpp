// The do-nothing defaults, the weak aliases through which the application's handlers are bound
// at link time (see Dash/DashHandlers.h), and the two handler tables.
#include "Dash/DashHandlers.h"

extern "C" {
// C linkage keeps these three names unmangled, which the alias strings below depend on: alias
// looks up a symbol by name, and its target must be defined in this same source file.
void DashWidgetRead(DashReq& /*request*/) {}
void DashWidgetWrite(DashReq& /*request*/, const DashParam& /*param*/) {}
void DashNoOpCbk() {}
}

// Being weak, an alias gives way to a strong definition of the same symbol without a
// duplicate-symbol error; with none linked in, calls land in the empty function.
#define DASH_WEAK_READ __attribute__((weak, alias("DashWidgetRead")))
#define DASH_WEAK_WRITE __attribute__((weak, alias("DashWidgetWrite")))
#define DASH_WEAK_CBK __attribute__((weak, alias("DashNoOpCbk")))

void DashWidgetReadDefault(DashReq& request) DASH_WEAK_READ;
void DashWidgetWriteDefault(DashReq& request, const DashParam& param) DASH_WEAK_WRITE;

void DashWidgetWriteInternalPinRTC(DashReq& request, const DashParam& param) DASH_WEAK_WRITE;
void DashWidgetWriteInternalPinUTC(DashReq& request, const DashParam& param) DASH_WEAK_WRITE;
void DashWidgetWriteInternalPinOTA(DashReq& request, const DashParam& param) DASH_WEAK_WRITE;
void DashWidgetWriteInternalPinACON(DashReq& request, const DashParam& param) DASH_WEAK_WRITE;
void DashWidgetWriteInternalPinADIS(DashReq& request, const DashParam& param) DASH_WEAK_WRITE;
void DashWidgetWriteInternalPinMETA(DashReq& request, const DashParam& param) DASH_WEAK_WRITE;

__attribute__((weak)) bool DashPinOwned(uint8_t /*pin*/) {
  return false;
}

void DashOnConnected() DASH_WEAK_CBK;
void DashOnDisconnected() DASH_WEAK_CBK;

// For n = 5 this declares DashWidgetRead5 and DashWidgetWrite5.
#define DASH_DEFINE_PIN_DEFAULTS(n)                        \
  void DashWidgetRead##n(DashReq& request) DASH_WEAK_READ; \
  void DashWidgetWrite##n(DashReq& request, const DashParam& param) DASH_WEAK_WRITE;
DASH_FOR_EACH_PIN(DASH_DEFINE_PIN_DEFAULTS)

#define DASH_READ_ENTRY(n) DashWidgetRead##n,
#define DASH_WRITE_ENTRY(n) DashWidgetWrite##n,

const WidgetReadHandler DashReadHandlerVector[DASH_VIRTUAL_PINS] = {
    DASH_FOR_EACH_PIN(DASH_READ_ENTRY)};
// Lookup is by pin number, so the pin list must ascend from 0 without gaps; a short list would
// leave null entries at the end.
const WidgetWriteHandler DashWriteHandlerVector[DASH_VIRTUAL_PINS] = {
    DASH_FOR_EACH_PIN(DASH_WRITE_ENTRY)};

// Null for a pin outside the table; a listed pin without an application handler still yields a
// callable function.
WidgetReadHandler GetReadHandler(uint8_t pin) {
  return pin < DASH_VIRTUAL_PINS ? DashReadHandlerVector[pin] : nullptr;
}

WidgetWriteHandler GetWriteHandler(uint8_t pin) {
  return pin < DASH_VIRTUAL_PINS ? DashWriteHandlerVector[pin] : nullptr;
}
