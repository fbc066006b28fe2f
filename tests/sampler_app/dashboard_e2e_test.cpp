// The sampler driven from the operator's dashboard, end to end: the firmware's own setup and
// loop on the device's thread, the Dash client, and the Dash server peer on the simulated
// network.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deployment_config.h"
#include "firmware_fixture.h"
#include "sim/peers/dash_peer.h"
#include "sim/runner.h"

namespace sampler_test {
namespace {

using PinWrite = std::pair<std::string, std::string>;  // virtual pin, value
const IPAddress kDashIp(192, 0, 2, 80);

class Dashboard : public FirmwareTest {
 protected:
  Dashboard() : peer_(PeerOptions()) {}

  static sim::DashPeerOptions PeerOptions() {
    sim::DashPeerOptions o;
    o.token = SAMPLER_DASH_AUTH;
    return o;
  }

  void SetUp() override {
    FirmwareTest::SetUp();
    world.wet_after_steps = 3000;
    peer_.attach(SAMPLER_DASH_HOST, kDashIp);
    sim::Firmware fw;
    fw.static_init = [] { sampler_static_init(); };
    fw.setup = [] { setup(); };
    fw.loop = [] { loop(); };
    runner_ = std::make_unique<sim::FirmwareRunner>(fw);
    runner_->power_on();
  }

  void RunUntilSecond(uint64_t s) { runner_->run_until(s * 1'000'000u); }
  void OperatorWrites(uint64_t at_s, int pin, int32_t value) {
    peer_.operator_write(at_s * 1'000'000u, pin, value);
  }

  // Every virtual-pin write the device sent, in order.
  std::vector<PinWrite> DeviceWrites() {
    std::vector<PinWrite> out;
    for (const auto& f : peer_.service().frames_from_device(20 /* hardware */)) {
      const auto values = sim::dash::split(f.frame.body);
      if (values.size() == 3 && values[0] == "vw") out.emplace_back(values[1], values[2]);
    }
    return out;
  }

  // True when `expected` appears in `writes` in this order (other writes may come between).
  static bool InOrder(const std::vector<PinWrite>& writes, const std::vector<PinWrite>& expected) {
    size_t next = 0;
    for (const auto& w : writes) {
      if (next < expected.size() && w == expected[next]) ++next;
    }
    return next == expected.size();
  }

  sim::DashPeer peer_;
  std::unique_ptr<sim::FirmwareRunner> runner_;
};

TEST_F(Dashboard, OperatorSetsAVolumeAndRequestsASample) {
  OperatorWrites(15, 1, 250);
  OperatorWrites(16, 9, 1);
  RunUntilSecond(100);

  const std::vector<PinWrite> expected = {
      {"2", "clr"},
      {"2", "WiFi connected\n"},
      {"2", "From Initialize to Purging"},
      {"2", "\n"},
      {"2", "From Reporting to Idle"},
      {"12", "250"},
      {"2", "ml_to_collect set to: "},
      {"2", "250"},
      {"2", " mL\n"},
      {"2", "From Idle to Priming"},
      {"2", "From Priming to Sampling"},
      {"2", "From Sampling to Purging"},
      {"2", "From Purging to Reporting"},
      {"10", "249.999"},
      {"12", "250"},
      {"2", "From Reporting to Idle"},
  };
  EXPECT_TRUE(InOrder(DeviceWrites(), expected));
  EXPECT_EQ(peer_.service().value(10), std::optional<std::string>("249.999"));
  EXPECT_EQ(peer_.service().value(12), std::optional<std::string>("250"));
  EXPECT_NE(peer_.service().terminal().find("ml_to_collect set to: 250 mL\n"), std::string::npos);
  EXPECT_EQ(state, IDLE_STATE);
  EXPECT_EQ(sample_number, 2u);
  EXPECT_FALSE(sample_now);
}

TEST_F(Dashboard, StartUpReportWritesItsSixPinsInOrderAndFormat) {
  // Power-on at 10:02: the level cycle of that even minute runs at the end of the start-up
  // purge's pass, so the report carries a measured depth (1000 counts: 42.448 cm), not 0.
  sim::device().set_wall_clock(sim::device().profile().wall_clock_start_s + 120);
  RunUntilSecond(30);
  ASSERT_EQ(state, IDLE_STATE);

  const std::vector<PinWrite> writes = DeviceWrites();
  const std::vector<PinWrite> entry = {{"2", "From Purging to Reporting"}, {"2", "\n"}};
  const auto at = std::search(writes.begin(), writes.end(), entry.begin(), entry.end());
  ASSERT_NE(at, writes.end());
  const std::vector<PinWrite> report(at + 2, writes.end());
  ASSERT_GE(report.size(), 7u);

  // The purge time in seconds with three decimals: 5000 steps at 1000 steps/s, a little more.
  char purge[16];
  std::snprintf(purge, sizeof purge, "%.3f", static_cast<double>(purgeMillis) / 1000.0);
  EXPECT_GE(purgeMillis, 5000u);
  EXPECT_LT(purgeMillis, 6000u);

  const std::vector<PinWrite> expected = {
      {"10", "41.299"},  // 5000 steps of the start-up purge's initial count, in mL
      {"12", "0"},       // no volume set yet
      {"13", "0.000"},   // no prime has run
      {"18", "0.000"},   // no sample has run
      {"16", purge},
      {"17", "42.448"},  // the depth of the level cycle
      {"2", "From Reporting to Idle"},
  };
  EXPECT_EQ(std::vector<PinWrite>(report.begin(), report.begin() + 7), expected);
}

TEST_F(Dashboard, RestartRestoresOnlyTheVolume) {
  OperatorWrites(15, 1, 250);
  OperatorWrites(16, 4, 20);
  RunUntilSecond(20);
  ASSERT_EQ(ml_to_collect, 250);
  ASSERT_EQ(threshold, 20);

  // The device restarts: its sockets drop, its globals start over, the server keeps its values.
  sim::device().net().close_device_sockets();
  runner_->restart();
  RunUntilSecond(21);
  EXPECT_EQ(ml_to_collect, 0) << "still in setup's settle time";
  RunUntilSecond(40);
  EXPECT_EQ(ml_to_collect, 250) << "restored by the start-up sync";
  EXPECT_EQ(threshold, 5) << "back to its compiled default";
  EXPECT_EQ(peer_.service().logins_accepted(), 2u);
}

}  // namespace
}  // namespace sampler_test
