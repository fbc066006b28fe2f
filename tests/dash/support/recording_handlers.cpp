// The handlers bound by the client test binary. Pins 1 and 9 have write handlers, pin 5 a read
// handler; both fallbacks, three internal hooks and both connection hooks are bound too, and the
// application owns physical pin kOwnedPin. Every other name keeps the library's default.
#include "recording_handlers.h"

#include "dash_fixture.h"
#include "sim/device.h"

namespace dash_test {

std::vector<HandlerCall> handler_calls;
int connected_calls = 0;
int disconnected_calls = 0;
std::map<std::string, std::function<void(DashReq&, const DashParam&)>> handler_actions;

void ResetHandlers() {
  handler_calls.clear();
  handler_actions.clear();
  connected_calls = 0;
  disconnected_calls = 0;
}

namespace {

void Record(const char* what, DashReq& request, const DashParam& param) {
  handler_calls.push_back(HandlerCall{what, request.pin, Values(param), param.getLength(),
                                      sim::device().clock().now()});
  auto action = handler_actions.find(what);
  if (action != handler_actions.end() && action->second) action->second(request, param);
}

void Record(const char* what, DashReq& request) {
  static char none[1] = {0};
  Record(what, request, DashParam(none, 0));
}

}  // namespace

}  // namespace dash_test

using dash_test::Record;

void DashWidgetWrite1(DashReq& request, const DashParam& param) {
  Record("write", request, param);
}
void DashWidgetWrite9(DashReq& request, const DashParam& param) {
  Record("write", request, param);
}
void DashWidgetRead5(DashReq& request) {
  Record("read", request);
}
void DashWidgetWriteDefault(DashReq& request, const DashParam& param) {
  Record("write_default", request, param);
}
void DashWidgetReadDefault(DashReq& request) {
  Record("read_default", request);
}
void DashWidgetWriteInternalPinRTC(DashReq& request, const DashParam& param) {
  Record("rtc", request, param);
}
void DashWidgetWriteInternalPinACON(DashReq& request, const DashParam& param) {
  Record("acon", request, param);
}
void DashWidgetWriteInternalPinMETA(DashReq& request, const DashParam& param) {
  Record("meta", request, param);
}
void DashOnConnected() {
  ++dash_test::connected_calls;
}
void DashOnDisconnected() {
  ++dash_test::disconnected_calls;
}
bool DashPinOwned(uint8_t pin) {
  return pin == dash_test::kOwnedPin;
}
