// The Dash engine's frame reader and command dispatch under a byte stream from the server, cut
// at points the fuzzer chooses, interleaved with the application's own writes, time passing,
// closes and failed writes. The engine is the real DashProtocol on an in-memory pipe; bound
// handlers walk their lists and write back, so the engine's re-entry is exercised too.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Dash/DashHandlers.h"
#include "Dash/DashProtocol.h"
#include "dash_fuzz_transport.h"
#include "sim/device.h"

namespace {

constexpr char kToken[] = "0123456789abcdef0123456789ABCDEF";
constexpr char kHost[] = "dash.fuzz.test";
constexpr size_t kMaxSteps = 256;

fuzz::FuzzDash* g_dash = nullptr;

// A pin's values as text, for the echo.
std::string FirstValue(const DashParam& param) {
  DashParam::iterator it = param.begin();
  return it < param.end() ? std::string(it.asStr()) : std::string();
}

}  // namespace

// Handlers as an application binds them: walk the values, write back (inside the handler the
// engine's throttle waits without reading input).
void DashWidgetWrite1(DashReq& request, const DashParam& param) {
  fuzz::CheckWalk(param);
  if (request.pin != 1) fuzz::Fail("handler 1 called for another pin");
  g_dash->virtualWrite(12, param.asInt());
  g_dash->virtualWrite(2, FirstValue(param).c_str());
}
void DashWidgetWrite3(DashReq& /*request*/, const DashParam& param) {
  fuzz::CheckWalk(param);
  g_dash->virtualWrite(13, static_cast<float>(param.asInt()) / 7.0f);
}
void DashWidgetRead4(DashReq& /*request*/) {
  g_dash->virtualWrite(4, 42);
}
void DashWidgetWriteDefault(DashReq& /*request*/, const DashParam& param) {
  fuzz::CheckWalk(param);
}
void DashWidgetWriteInternalPinRTC(DashReq& request, const DashParam& param) {
  if (request.pin != 0) fuzz::Fail("an internal hook with a pin");
  fuzz::CheckWalk(param);
}
void DashWidgetWriteInternalPinMETA(DashReq& /*request*/, const DashParam& param) {
  fuzz::CheckWalk(param);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::DeviceProfile profile;
  profile.cost.process_us = 1000;  // a throttle wait takes tens of engine passes, not thousands
  sim::reset_device(profile);

  FuzzedDataProvider in(data, size);
  fuzz::FuzzTransport pipe;
  fuzz::FuzzDash dash(pipe);
  g_dash = &dash;

  // How the server answers logins: 200, 4, 9, another status, or not at all.
  static const int kLoginAnswers[] = {DASH_SUCCESS, DASH_ALREADY_REGISTERED, DASH_INVALID_TOKEN,
                                      DASH_NOT_AUTHENTICATED, -1};
  pipe.login_answer = in.PickValueInArray(kLoginAnswers);
  dash.config(kToken, kHost, 80);
  for (int i = 0; i < 3 && dash.state != DashState::CONNECTED; ++i) {
    DashDelay(1);
    dash.run();
  }

  for (size_t step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<uint8_t>(0, 11)) {
      case 0:
      case 1:
      case 2:
      case 3: {  // a piece of the stream arrives, then the main loop runs the engine
        const size_t n = in.ConsumeIntegralInRange<size_t>(1, 1100);
        pipe.arrive(in.ConsumeBytes<uint8_t>(n));
        dash.run();
        break;
      }
      case 4: {  // a piece that arrives while a read is waiting for more
        const size_t n = in.ConsumeIntegralInRange<size_t>(1, 1100);
        pipe.arriveDuringRead(in.ConsumeBytes<uint8_t>(n));
        break;
      }
      case 5:  // time passes: heartbeats, timeouts, reconnect pauses
        DashDelay(in.ConsumeIntegralInRange<uint32_t>(0, 25000));
        dash.run();
        break;
      case 6:  // the application writes from its main loop (the throttle runs the engine)
        dash.virtualWrite(in.ConsumeIntegralInRange<int>(-2, 300), in.ConsumeIntegral<int>());
        break;
      case 7:
        dash.virtualWrite(2, in.ConsumeRandomLengthString(1100).c_str());
        break;
      case 8:
        dash.syncVirtual(in.ConsumeIntegral<int>());
        break;
      case 9:
        pipe.peerClose();
        dash.run();
        break;
      case 10:
        if (in.ConsumeBool()) {
          pipe.fail_next_write = true;
        } else {
          pipe.short_next_write = true;
        }
        break;
      default:
        pipe.refuse_connect = in.ConsumeBool();
        dash.run();
        break;
    }
    if (dash.nesting != 0) fuzz::Fail("a run left its nesting count raised");
    if (dash.msgIdOutOverride != 0) fuzz::Fail("a handled command's id outlived it");
  }
  // Whatever is left is read as the engine would.
  for (int i = 0; i < 4; ++i) dash.run();

  g_dash = nullptr;
  return 0;
}
