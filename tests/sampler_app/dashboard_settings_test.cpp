// Each setting pin of the operator's dashboard, end to end: the operator writes a value, the
// firmware stores it, echoes it on its own pin and logs it on the terminal pin.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Dash/DashHandlers.h"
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
  int32_t echoed;                // the value kept, echoed on its own pin
  std::string log;               // the line on the terminal pin
  std::function<bool()> stored;  // the firmware holds the value where it reads it
};

void PrintTo(const SettingCase& c, std::ostream* os) {
  *os << "V" << c.pin << " = " << c.value;
}

// The firmware's own setup and loop on the device's thread, logged in to a Dash server.
class DashboardRun : public FirmwareTest {
 protected:
  DashboardRun() : peer_(PeerOptions()) {}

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

class DashboardSetting : public DashboardRun, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(DashboardSetting, IsStoredEchoedAndLogged) {
  const SettingCase& c = GetParam();
  peer_.operator_write(15'000'000u, c.pin, c.value);
  runner_->run_until(20'000'000u);

  EXPECT_TRUE(c.stored());
  EXPECT_EQ(peer_.service().value(c.echo_pin),
            std::optional<std::string>(std::to_string(c.echoed)));
  EXPECT_NE(peer_.service().terminal().find(c.log), std::string::npos)
      << peer_.service().terminal();
}

INSTANTIATE_TEST_SUITE_P(
    EverySettingPin, DashboardSetting,
    ::testing::Values(
        SettingCase{1, 250, 12, 250, "ml_to_collect set to: 250 mL\n",
                    [] { return ml_to_collect == 250; }},
        SettingCase{3, 45, 13, 45, "sample interval set to: 45 min\n",
                    [] { return sample_interval_min == 45 && sample_interval_ms == 2700000u; }},
        // The longest interval the millisecond counter holds is 71582.79 minutes: beyond it the
        // interval saturates instead of wrapping (71583 minutes wrapped to 12.7 s).
        SettingCase{3, 71582, 13, 71582, "sample interval set to: 71582 min\n",
                    [] { return sample_interval_ms == 4294920000u; }},
        SettingCase{
            3, 71583, 13, 71582, "sample interval set to: 71582 min\n",
            [] { return sample_interval_ms == UINT32_MAX && sample_interval_min == 71582; }},
        SettingCase{3, 2147483647, 13, 71582, "sample interval set to: 71582 min\n",
                    [] { return sample_interval_ms == UINT32_MAX; }},
        SettingCase{3, -5, 13, 0, "sample interval set to: 0 min\n",
                    [] { return sample_interval_ms == 0 && sample_interval_min == 0; }},
        SettingCase{4, 20, 14, 20, "threshold set to: 20 cm\n", [] { return threshold == 20; }},
        SettingCase{5, 900, 15, 900, "sample_bottle_mL set to: 900 mL\n",
                    [] { return sample_bottle_mL == 900; }}));

// V9 = 0 withdraws a request that is still waiting (here for a volume): no cycle starts. The
// same request left standing starts one.
TEST_F(DashboardRun, ARequestWithdrawnBeforeItStartsRunsNoCycle) {
  const auto primed = [this] {
    const std::vector<std::string> lines = TransitionLines();
    return std::find(lines.begin(), lines.end(), "From Idle to Priming") != lines.end();
  };
  peer_.operator_write(15'000'000u, 9, 1);
  peer_.operator_write(16'000'000u, 9, 0);
  peer_.operator_write(17'000'000u, 1, 20);
  runner_->run_until(22'000'000u);
  EXPECT_EQ(ml_to_collect, 20);
  EXPECT_FALSE(primed());

  peer_.operator_write(25'000'000u, 9, 1);
  runner_->run_until(28'000'000u);
  EXPECT_TRUE(primed());
}

// The pins the sampler drives or reads are its own; a server may set pin 7 and any other.
TEST(DashboardPins, TheSamplersPinsAreOwnedAndTheRestAreFree) {
  for (uint8_t pin : {STEPEN_PIN1, DIR_PIN1, WATER_PIN, STEP_PIN1, VOLT_PIN, uint8_t{19}}) {
    EXPECT_TRUE(DashPinOwned(pin)) << int{pin};
  }
  for (uint8_t pin : {uint8_t{0}, uint8_t{1}, AUX_OUTPUT_PIN, uint8_t{6}, uint8_t{18}}) {
    EXPECT_FALSE(DashPinOwned(pin)) << int{pin};
  }
}

}  // namespace
}  // namespace sampler_test
