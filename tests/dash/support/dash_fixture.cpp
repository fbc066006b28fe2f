// The Dash client test fixture.
#include "dash_fixture.h"

namespace dash_test {

DashDevice* g_dash = nullptr;

std::vector<std::string> Values(const DashParam& param) {
  std::vector<std::string> out;
  for (DashParam::iterator it = param.begin(); it < param.end(); ++it) out.emplace_back(it.asStr());
  return out;
}

void DashFixture::SetUp() {
  sim::reset_device(profile);
  net().add_host(kHost, ServerIp());
  net().listen_tcp(ServerIp(), kPort, &server);
  // Bytes arrive when written, so frame times at the server are the device's send times.
  link().latency_us = 0;
  transport = std::make_unique<DashTransportTcp>();
  dash = std::make_unique<DashDevice>(*transport);
  g_dash = dash.get();
}

void DashFixture::TearDown() {
  g_dash = nullptr;
  dash.reset();
  transport.reset();
  sim::reset_device();
}

void DashFixture::RunUntil(sim::TimeUs t) {
  while (Now() < t) {
    dash->run();
    sim::device().clock().advance(1000);
  }
}

void DashFixture::RunFor(uint64_t ms) {
  RunUntil(Now() + Ms(ms));
}

bool DashFixture::RunUntil(const std::function<bool()>& pred, uint64_t max_ms) {
  const sim::TimeUs end = Now() + Ms(max_ms);
  while (!pred()) {
    if (Now() >= end) return false;
    dash->run();
    sim::device().clock().advance(1000);
  }
  return true;
}

void DashFixture::LogIn() {
  dash->config(kToken, kHost, kPort);
  const size_t before = server.of_type(29).size();
  ASSERT_TRUE(RunUntil([&] { return dash->state == DashState::CONNECTED; }, 10000))
      << "no login within 10 s";
  ASSERT_EQ(server.of_type(29).size(), before + 1);
  login_time = server.of_type(29).back().at;
  // Let the profile go out (it waits for the 66 ms throttle).
  RunFor(100);
}

}  // namespace dash_test
