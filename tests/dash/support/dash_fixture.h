// Test fixture for the Dash client: a fresh simulated device, the scripted test server on the
// in-memory network, and a Dash engine of the test's own, all driven in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DashDevice.h"
#include "dash_test_server.h"
#include "sim/device.h"

namespace dash_test {

constexpr char kToken[] = "0123456789abcdef0123456789ABCDEF";  // 32 characters
constexpr char kHost[] = "dash.sampler.test";
constexpr uint16_t kPort = 80;
inline IPAddress ServerIp() {
  return IPAddress(192, 0, 2, 10);
}

// The engine of the running test, for handlers that write back.
extern DashDevice* g_dash;

// The values of a list, walked as a handler walks them.
std::vector<std::string> Values(const DashParam& param);

class DashFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static sim::TimeUs Now() { return sim::device().clock().now(); }
  static constexpr sim::TimeUs Ms(uint64_t ms) { return ms * 1000; }

  // Runs the engine as a main loop does: run(), then 1 ms of the application's own work.
  void RunFor(uint64_t ms);
  void RunUntil(sim::TimeUs t);
  // Runs until pred() holds, at most `max_ms`; returns whether it held.
  bool RunUntil(const std::function<bool()>& pred, uint64_t max_ms);
  // Configures the engine (as begin does, without its settle wait) and runs it until logged in.
  void LogIn();
  // Time the server answered the newest login (with no link latency, the device has it then).
  sim::TimeUs login_time = 0;
  // The device as it powers on; a test may change it in its constructor.
  sim::DeviceProfile profile;

  sim::Network& net() { return sim::device().net(); }
  sim::LinkConfig& link() { return net().link(ServerIp(), kPort); }

  TestServer server;
  std::unique_ptr<DashTransportTcp> transport;
  std::unique_ptr<DashDevice> dash;
};

}  // namespace dash_test
