// Dash handler binding: the request record, the handler types, the do-nothing defaults, the
// application's named handlers and hooks, and the two 128-slot tables fixed at link time.
//
// How a handler is bound. The client library defines every name declared below as a weak alias
// of a do-nothing function: DashWidgetRead0..127 and DashWidgetReadDefault of DashWidgetRead,
// DashWidgetWrite0..127, DashWidgetWriteDefault and the DashWidgetWriteInternalPin* hooks of
// DashWidgetWrite, DashOnConnected and DashOnDisconnected of DashNoOpCbk. The application binds
// a handler by defining a function of that exact name and signature, for example
//
//     void DashWidgetWrite1(DashReq& request, const DashParam& param) { ... }
//
// Its ordinary (strong) definition replaces the weak alias when the program is linked, so the
// tables hold its address; there is no registration at run time. A slot left alone still holds
// the address of DashWidgetRead or DashWidgetWrite, which is how the dispatch tells an unbound
// slot and calls the fallback (DashWidgetReadDefault / DashWidgetWriteDefault) instead.
//
// The defaults have C linkage so that the aliases can name them. A linker does not pull a member
// out of a static library to replace a weak definition: the object file that defines handlers
// must be linked for another reason (a direct source of the executable, or an object of which
// something else is referenced).
#pragma once

#include <cstdint>

#include "Dash/DashParam.h"

// The virtual pin a handler is called for (0 for the internal-command hooks).
struct DashReq {
  uint8_t pin;
};

typedef void (*WidgetReadHandler)(DashReq& request);
typedef void (*WidgetWriteHandler)(DashReq& request, const DashParam& param);

// The do-nothing defaults.
extern "C" {
void DashWidgetRead(DashReq& request);
void DashWidgetWrite(DashReq& request, const DashParam& param);
void DashNoOpCbk();
}

// Called for a pin whose slot holds no handler of its own (also for pins 128 and above).
void DashWidgetReadDefault(DashReq& request);
void DashWidgetWriteDefault(DashReq& request, const DashParam& param);

// Internal-command hooks; `request.pin` is 0 and the list holds the values after the name.
void DashWidgetWriteInternalPinRTC(DashReq& request, const DashParam& param);
void DashWidgetWriteInternalPinUTC(DashReq& request, const DashParam& param);
void DashWidgetWriteInternalPinOTA(DashReq& request, const DashParam& param);
void DashWidgetWriteInternalPinACON(DashReq& request, const DashParam& param);
void DashWidgetWriteInternalPinADIS(DashReq& request, const DashParam& param);
void DashWidgetWriteInternalPinMETA(DashReq& request, const DashParam& param);

// Whether the application owns a physical pin. The server's mode changes ("pm") and writes
// ("dw", "aw") leave an owned pin untouched and are answered as an illegal command; reads are
// not affected. Unless the application defines it, it owns no pin.
bool DashPinOwned(uint8_t pin);

// Connection hooks: after each successful login, and when the engine drops the connection.
void DashOnConnected();
void DashOnDisconnected();

// Applies X to every virtual pin number that has a slot, 0 to 127.
// clang-format off
#define DASH_FOR_EACH_PIN(X) \
  X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) \
  X(17) X(18) X(19) X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(29) X(30) X(31) \
  X(32) X(33) X(34) X(35) X(36) X(37) X(38) X(39) X(40) X(41) X(42) X(43) X(44) X(45) X(46) \
  X(47) X(48) X(49) X(50) X(51) X(52) X(53) X(54) X(55) X(56) X(57) X(58) X(59) X(60) X(61) \
  X(62) X(63) X(64) X(65) X(66) X(67) X(68) X(69) X(70) X(71) X(72) X(73) X(74) X(75) X(76) \
  X(77) X(78) X(79) X(80) X(81) X(82) X(83) X(84) X(85) X(86) X(87) X(88) X(89) X(90) X(91) \
  X(92) X(93) X(94) X(95) X(96) X(97) X(98) X(99) X(100) X(101) X(102) X(103) X(104) X(105) \
  X(106) X(107) X(108) X(109) X(110) X(111) X(112) X(113) X(114) X(115) X(116) X(117) X(118) \
  X(119) X(120) X(121) X(122) X(123) X(124) X(125) X(126) X(127)
// clang-format on

#define DASH_DECLARE_PIN_HANDLERS(n)        \
  void DashWidgetRead##n(DashReq& request); \
  void DashWidgetWrite##n(DashReq& request, const DashParam& param);
DASH_FOR_EACH_PIN(DASH_DECLARE_PIN_HANDLERS)
#undef DASH_DECLARE_PIN_HANDLERS

constexpr uint8_t DASH_VIRTUAL_PINS = 128;

// Entry n is DashWidgetReadn / DashWidgetWriten.
extern const WidgetReadHandler DashReadHandlerVector[DASH_VIRTUAL_PINS];
extern const WidgetWriteHandler DashWriteHandlerVector[DASH_VIRTUAL_PINS];

// The table entry for pins 0 to 127; null for 128 and above.
WidgetReadHandler GetReadHandler(uint8_t pin);
WidgetWriteHandler GetWriteHandler(uint8_t pin);
