// With no handler bound, every slot, fallback and hook is the library's do-nothing default:
// commands for them are taken without a reply and without touching the connection.
#include <gtest/gtest.h>

#include <string>

#include "DashDevice.h"
#include "dash_fixture.h"
#include "dash_test_server.h"

namespace dash_test {
namespace {

TEST(DashDefaultTables, EverySlotHoldsTheDoNothingDefault) {
  for (int pin = 0; pin < 128; ++pin) {
    EXPECT_EQ(GetReadHandler(static_cast<uint8_t>(pin)), &DashWidgetRead) << pin;
    EXPECT_EQ(GetWriteHandler(static_cast<uint8_t>(pin)), &DashWidgetWrite) << pin;
  }
  for (int pin = 128; pin < 256; ++pin) {
    EXPECT_EQ(GetReadHandler(static_cast<uint8_t>(pin)), nullptr) << pin;
    EXPECT_EQ(GetWriteHandler(static_cast<uint8_t>(pin)), nullptr) << pin;
  }
}

using DashUnbound = DashFixture;

TEST_F(DashUnbound, CommandsForUnboundNamesAreTakenSilently) {
  LogIn();
  const size_t sent = server.frames.size();
  const std::string commands[] = {
      Frame(DASH_CMD_HARDWARE, 10, List({"vw", "9", "1"})),
      Frame(DASH_CMD_HARDWARE, 11, List({"vw", "130", "1"})),
      Frame(DASH_CMD_HARDWARE, 12, List({"vr", "3"})),
      Frame(DASH_CMD_HARDWARE, 13, List({"vr", "250"})),
      Frame(DASH_CMD_INTERNAL, 14, List({"rtc", "1781258400"})),
      Frame(DASH_CMD_INTERNAL, 15, "acon"),
      Frame(DASH_CMD_INTERNAL, 16, List({"meta", "x"})),
  };
  for (const std::string& c : commands) server.send(c);
  RunFor(500);
  EXPECT_EQ(server.frames.size(), sent) << "nothing is sent back";
  EXPECT_TRUE(server.device_close_times.empty());
  EXPECT_EQ(dash->state, DashState::CONNECTED);
}

}  // namespace
}  // namespace dash_test
