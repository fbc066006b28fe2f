// Each setting pin of the operator's dashboard, end to end: the operator writes a value, the
// firmware stores it, echoes it on its own pin and logs it on the terminal pin.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "deployment_config.h"
#include "firmware_fixture.h"
#include "sim/peers/dash_peer.h"
#include "sim/runner.h"

namespace sampler_test {
namespace {

const IPAddress kDashIp(192, 0, 2, 80);

struct SettingCase {
  int pin;
  int32_t value;
  int echo_pin;
  std::string log;               // the line on the terminal pin
  std::function<bool()> stored;  // the firmware holds the value where it reads it
};

void PrintTo(const SettingCase& c, std::ostream* os) {
  *os << "V" << c.pin << " = " << c.value;
}

class DashboardSetting : public FirmwareTest, public ::testing::WithParamInterface<SettingCase> {
 protected:
  DashboardSetting() : peer_(PeerOptions()) {}

  static sim::DashPeerOptions PeerOptions() {
    sim::DashPeerOptions o;
    o.token = SAMPLER_DASH_AUTH;
    return o;
  }

  void SetUp() override {
    FirmwareTest::SetUp();
    peer_.attach(SAMPLER_DASH_HOST, kDashIp);
    sim::Firmware fw;
    fw.static_init = [] { sampler_static_init(); };
    fw.setup = [] { setup(); };
    fw.loop = [] { loop(); };
    runner_ = std::make_unique<sim::FirmwareRunner>(fw);
    runner_->power_on();
  }

  sim::DashPeer peer_;
  std::unique_ptr<sim::FirmwareRunner> runner_;
};

TEST_P(DashboardSetting, IsStoredEchoedAndLogged) {
  const SettingCase& c = GetParam();
  peer_.operator_write(15'000'000u, c.pin, c.value);
  runner_->run_until(20'000'000u);

  EXPECT_TRUE(c.stored());
  EXPECT_EQ(peer_.service().value(c.echo_pin), std::optional<std::string>(std::to_string(c.value)));
  EXPECT_NE(peer_.service().terminal().find(c.log), std::string::npos)
      << peer_.service().terminal();
}

INSTANTIATE_TEST_SUITE_P(
    EverySettingPin, DashboardSetting,
    ::testing::Values(
        SettingCase{1, 250, 12, "ml_to_collect set to: 250 mL\n",
                    [] { return ml_to_collect == 250; }},
        SettingCase{3, 30, 13, "sample interval set to: 30 min\n",
                    [] { return sample_interval_min == 30 && sample_interval_ms == 1800000u; }},
        SettingCase{4, 20, 14, "threshold set to: 20 cm\n", [] { return threshold == 20; }},
        SettingCase{5, 900, 15, "sample_bottle_mL set to: 900 mL\n",
                    [] { return sample_bottle_mL == 900; }}));

}  // namespace
}  // namespace sampler_test
