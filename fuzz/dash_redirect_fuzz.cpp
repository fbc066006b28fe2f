// The Dash redirect: a logged-in engine receives a redirect message whose body is the fuzzer's
// bytes. The new endpoint must be the first value cut to 31 characters and the port the second
// value cut to 16 bits (80 without one); an empty body drops the connection; an oversized one
// drops it unread. The engine then connects to the new endpoint.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Dash/DashProtocol.h"
#include "dash_fuzz_transport.h"
#include "sim/device.h"

namespace {

constexpr char kToken[] = "0123456789abcdef0123456789ABCDEF";
constexpr char kHost[] = "dash.fuzz.test";

// The endpoint the body names, worked out without the engine's code.
struct Endpoint {
  std::string host;
  uint16_t port;
};

Endpoint Expected(const uint8_t* body, size_t len) {
  size_t first = 0;
  while (first < len && body[first] != 0) ++first;
  Endpoint e{std::string(reinterpret_cast<const char*>(body), first < 31 ? first : 31), 80};
  if (first + 1 < len) {
    // The second value ends at its NUL or at the end of the body.
    std::string second;
    for (size_t i = first + 1; i < len && body[i] != 0; ++i) second += static_cast<char>(body[i]);
    long v = strtol(second.c_str(), nullptr, 10);
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    e.port = static_cast<uint16_t>(static_cast<int>(v));
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1100) return -1;  // past the largest body there is nothing new to learn
  sim::reset_device();
  fuzz::FuzzTransport pipe;
  fuzz::FuzzDash dash(pipe);
  dash.config(kToken, kHost, 80);
  for (int i = 0; i < 3 && dash.state != DashState::CONNECTED; ++i) {
    DashDelay(1);
    dash.run();
  }
  if (dash.state != DashState::CONNECTED) fuzz::Fail("no login");

  std::vector<uint8_t> frame = {DASH_CMD_REDIRECT, 0x12, 0x34, static_cast<uint8_t>(size >> 8),
                                static_cast<uint8_t>(size & 0xFF)};
  frame.insert(frame.end(), data, data + size);
  pipe.arrive(frame);
  const bool usable = dash.run();

  // No host (an empty body, or an empty first value) is a protocol error: the connection
  // closes and the endpoint stays.
  if (size == 0 || (size <= DASH_MAX_READBYTES && data[0] == 0)) {
    if (usable || pipe.connected()) fuzz::Fail("a redirect without a host kept the connection");
    if (pipe.host() != kHost) fuzz::Fail("a redirect without a host moved the device");
    return 0;
  }
  if (size > DASH_MAX_READBYTES) {
    if (dash.state != DashState::CONNECTING || pipe.connected()) {
      fuzz::Fail("an oversized redirect kept the connection");
    }
    if (pipe.host() != kHost) fuzz::Fail("an oversized redirect moved the device");
    return 0;
  }
  if (!usable || dash.state != DashState::CONNECTING) fuzz::Fail("a redirect was not followed");
  const Endpoint want = Expected(data, size);
  if (pipe.host() == nullptr || want.host != pipe.host()) fuzz::Fail("redirected to another host");
  if (want.port != pipe.port) fuzz::Fail("redirected to another port");

  // The timestamps are back-dated by the reconnect pause: within the next millisecond the engine
  // connects to the new endpoint.
  const size_t connects = pipe.connects;
  DashDelay(1);
  dash.run();
  if (pipe.connects != connects + 1) fuzz::Fail("no connection right after the redirect");
  return 0;
}
