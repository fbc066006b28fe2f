// Command dispatch: hardware sub-commands, the handler tables and their fallbacks, physical pin
// commands and their replies, and internal commands, as received from the server.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "DashDevice.h"
#include "dash_fixture.h"
#include "dash_test_server.h"
#include "recording_handlers.h"
#include "sim/device.h"

namespace dash_test {
namespace {

// Two different bytes, 01 02, so a reply with the id's bytes swapped would differ from the
// expected frame. It also lies far above the device's own counter, which stands at 2 after a
// login.
constexpr uint16_t kId = 0x0102;

// One handler call as the recorder should have noted it. `what` tells a bound handler ("write")
// from the fallback ("write_default"), and `pin` is the number the handler was given, after
// reduction to eight bits. The internal hooks record pin 0.
struct Expected {
  std::string what;
  int pin;
  std::vector<std::string> values;
};

// One message and everything it may cause. Leaving `calls` or `reply` empty is itself an
// expectation: the test then requires that no handler ran, or that nothing was sent.
struct DispatchCase {
  const char* name;
  uint8_t type;
  std::string body;
  std::vector<Expected> calls;
  std::string reply;  // the whole reply frame, or empty for none
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DispatchCase. The body is shown in hex because the NUL separators would not be visible in text.
void PrintTo(const DispatchCase& c, std::ostream* os) {
  *os << c.name << " (" << Hex(c.body) << ")";
}

// The rows rely on the fixture: pin 4 reads 1, pin 19 reads 4095 and pin 12 belongs to the
// application. Pin numbers keep their low eight bits, so 257 becomes 1, -1 becomes 255 and 268
// becomes 12. Incomplete commands are dropped in silence before other checks: "zz" is refused only
// when a pin follows, and "dw" on pin 12 only when a value follows.
std::vector<DispatchCase> HardwareCases() {
  const uint8_t hw = DASH_CMD_HARDWARE;
  return {
      {"vw to a bound slot", hw, List({"vw", "9", "1"}), {{"write", 9, {"1"}}}, ""},
      {"vw with a NUL after the value",
       hw,
       List({"vw", "9", "1"}) + '\0',
       {{"write", 9, {"1"}}},
       ""},
      {"vw with several values",
       hw,
       List({"vw", "9", "a", "", "c"}),
       {{"write", 9, {"a", "", "c"}}},
       ""},
      {"vw ending with the pin", hw, List({"vw", "9"}), {{"write", 9, {}}}, ""},
      {"vw ending with the pin and its NUL",
       hw,
       List({"vw", "9", ""}).substr(0, 5),
       {{"write", 9, {}}},
       ""},
      {"vw to an unbound slot", hw, List({"vw", "7", "5"}), {{"write_default", 7, {"5"}}}, ""},
      {"vw to pin 130", hw, List({"vw", "130", "5"}), {{"write_default", 130, {"5"}}}, ""},
      {"vw to pin 257 is pin 1", hw, List({"vw", "257", "250"}), {{"write", 1, {"250"}}}, ""},
      {"vw to pin -1 is pin 255", hw, List({"vw", "-1", "x"}), {{"write_default", 255, {"x"}}}, ""},
      {"only the first two letters count", hw, List({"vwx", "9", "4"}), {{"write", 9, {"4"}}}, ""},
      {"bridge is a hardware command",
       DASH_CMD_BRIDGE,
       List({"vw", "9", "6"}),
       {{"write", 9, {"6"}}},
       ""},
      {"vr to a bound slot", hw, List({"vr", "5"}), {{"read", 5, {}}}, ""},
      {"vr to an unbound slot", hw, List({"vr", "6"}), {{"read_default", 6, {}}}, ""},
      {"vr to pin 200", hw, List({"vr", "200"}), {{"read_default", 200, {}}}, ""},
      {"dr", hw, List({"dr", "4"}), {}, Frame(hw, kId, List({"dw", "4", "1"}))},
      {"dr of a low pin", hw, List({"dr", "8"}), {}, Frame(hw, kId, List({"dw", "8", "0"}))},
      {"ar", hw, List({"ar", "19"}), {}, Frame(hw, kId, List({"aw", "19", "4095"}))},
      {"unknown sub-command", hw, List({"zz", "3"}), {}, Response(kId, DASH_ILLEGAL_COMMAND)},
      {"unknown sub-command on a bridge",
       DASH_CMD_BRIDGE,
       List({"xy", "3", "1"}),
       {},
       Response(kId, DASH_ILLEGAL_COMMAND)},
      {"unknown sub-command without a pin", hw, "zz", {}, ""},
      {"vw without a pin", hw, "vw", {}, ""},
      {"dr without a pin", hw, List({"dr", ""}).substr(0, 3), {}, ""},
      {"one letter", hw, "v", {}, ""},
      {"empty body", hw, "", {}, ""},
      {"dw without a value", hw, List({"dw", "7"}), {}, ""},
      {"aw without a value", hw, List({"aw", "7"}), {}, ""},
      {"pm", hw, List({"pm", "7", "out"}), {}, ""},
      // A pin the application owns keeps its mode and level; reads still answer.
      {"dw on an owned pin", hw, List({"dw", "12", "1"}), {}, Response(kId, DASH_ILLEGAL_COMMAND)},
      {"aw on an owned pin", hw, List({"aw", "12", "9"}), {}, Response(kId, DASH_ILLEGAL_COMMAND)},
      {"dw on pin 268 is the owned pin 12",
       hw,
       List({"dw", "268", "0"}),
       {},
       Response(kId, DASH_ILLEGAL_COMMAND)},
      {"pm of an owned pin", hw, List({"pm", "12", "in"}), {}, Response(kId, DASH_ILLEGAL_COMMAND)},
      {"dw without a value on an owned pin", hw, List({"dw", "12"}), {}, ""},
      {"dr of an owned pin", hw, List({"dr", "12"}), {}, Frame(hw, kId, List({"dw", "12", "0"}))},
  };
}

// Starts every test logged in, with an empty call record. TEST_F tests may share this
// parameterised fixture as long as they do not call GetParam().
class DashDispatch : public DashFixture, public ::testing::WithParamInterface<DispatchCase> {
 protected:
  void SetUp() override {
    DashFixture::SetUp();
    ResetHandlers();
    sim::device().pins().set_digital_input(4, 1);
    sim::device().pins().set_analog_input(19, 4095);
    LogIn();
    // Done after the login, so that a hook called while connecting does not count as a call of the
    // test's own message.
    handler_calls.clear();
    // The login and the profile lie below this index and stay out of Sent().
    sent_before = server.frames.size();
  }
  void TearDown() override {
    ResetHandlers();
    DashFixture::TearDown();
  }
  // Sends one message and lets the device handle it.
  void Deliver(const std::string& bytes) {
    server.send(bytes);
    // Well beyond the 66 ms between paced messages, so an unexpected message held back by the
    // throttle would still show up.
    RunFor(200);
  }
  // Counts from the end of SetUp, not from the last Deliver(): after several messages it returns
  // the replies to all of them.
  std::vector<Received> Sent() const {
    return std::vector<Received>(server.frames.begin() + sent_before, server.frames.end());
  }
  // An index and not an iterator, because `frames` grows and may reallocate.
  size_t sent_before = 0;
};

TEST_P(DashDispatch, ReachesTheRightHandlerAndRepliesAsSpecified) {
  const DispatchCase& c = GetParam();
  const uint16_t counter = dash->msgIdOut;
  Deliver(Frame(c.type, kId, c.body));

  // Must stop the test on a mismatch, since the loop below indexes handler_calls by the size of
  // c.calls.
  ASSERT_EQ(handler_calls.size(), c.calls.size()) << c.name;
  for (size_t i = 0; i < c.calls.size(); ++i) {
    EXPECT_EQ(handler_calls[i].what, c.calls[i].what) << c.name;
    EXPECT_EQ(handler_calls[i].pin, c.calls[i].pin) << c.name;
    EXPECT_EQ(handler_calls[i].values, c.calls[i].values) << c.name;
    // A list without values must also have length 0, which tells it from a buffer that holds only
    // separators.
    if (c.calls[i].values.empty()) {
      EXPECT_EQ(handler_calls[i].length, 0u) << c.name;
    }
  }
  const std::vector<Received> sent = Sent();
  if (c.reply.empty()) {
    EXPECT_TRUE(sent.empty()) << c.name << ": sent " << (sent.empty() ? "" : Hex(sent[0].raw));
  } else {
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(Hex(sent[0].raw), Hex(c.reply)) << c.name;
  }
  // A reply that drew a fresh id would move the counter, for example from 2 to 3.
  EXPECT_EQ(dash->msgIdOut, counter) << c.name << ": replies bear the request's id";
  EXPECT_TRUE(server.device_close_times.empty()) << c.name << ": the connection must stay";
}

// gtest builds the table while registering tests, before any SetUp, so the rows can use constants
// and frame helpers but no state of the simulated device.
INSTANTIATE_TEST_SUITE_P(Hardware, DashDispatch, ::testing::ValuesIn(HardwareCases()));

// Names act as keys of up to four characters: "metadata" still reaches meta, while "rtcx" differs
// from "rtc" in its fourth. An unbound hook and an unknown name look alike from here, with neither
// a recorded call nor a reply.
std::vector<DispatchCase> InternalCases() {
  const uint8_t in = DASH_CMD_INTERNAL;
  return {
      {"rtc with a value", in, List({"rtc", "1781258400"}), {{"rtc", 0, {"1781258400"}}}, ""},
      {"rtc without its NUL", in, "rtc", {{"rtc", 0, {}}}, ""},
      {"rtc with its NUL", in, List({"rtc", ""}).substr(0, 4), {{"rtc", 0, {}}}, ""},
      {"acon", in, "acon", {{"acon", 0, {}}}, ""},
      {"acon with values", in, List({"acon", "x", "y"}), {{"acon", 0, {"x", "y"}}}, ""},
      {"meta", in, List({"meta", "k"}), {{"meta", 0, {"k"}}}, ""},
      {"a longer name starting with meta",
       in,
       List({"metadata", "k", "v"}),
       {{"meta", 0, {"k", "v"}}},
       ""},
      {"utc reaches its own (unbound) hook", in, List({"utc", "5"}), {}, ""},
      {"ota reaches its own (unbound) hook", in, List({"ota", "u"}), {}, ""},
      {"adis reaches its own (unbound) hook", in, "adis", {}, ""},
      {"rtcx is not rtc", in, List({"rtcx", "1"}), {}, ""},
      {"unknown name", in, List({"xyz", "1"}), {}, ""},
      {"two letters", in, "ac", {}, ""},
      {"one letter", in, "r", {}, ""},
      {"empty", in, "", {}, ""},
  };
}

INSTANTIATE_TEST_SUITE_P(Internal, DashDispatch, ::testing::ValuesIn(InternalCases()));

using DashPins = DashDispatch;

// The alias gives these tests a suite name of their own, apart from the parameterised
// DashDispatch.
TEST_F(DashPins, DigitalAndAnalogWritesDriveThePins) {
  sim::PinBank& pins = sim::device().pins();
  Deliver(Frame(DASH_CMD_HARDWARE, kId, List({"dw", "7", "1"})));
  EXPECT_EQ(pins.mode_of(7), OUTPUT);
  EXPECT_EQ(pins.level_of(7), HIGH);
  Deliver(Frame(DASH_CMD_HARDWARE, kId, List({"dw", "7", "0"})));
  EXPECT_EQ(pins.level_of(7), LOW);
  Deliver(Frame(DASH_CMD_HARDWARE, kId, List({"dw", "263", "5"})));  // pin 7 again
  EXPECT_EQ(pins.level_of(7), HIGH);
  // Back to LOW first: the HIGH left by the command before would otherwise hide a "-1" that had no
  // effect.
  Deliver(Frame(DASH_CMD_HARDWARE, kId, List({"dw", "7", "0"})));
  Deliver(Frame(DASH_CMD_HARDWARE, kId, List({"dw", "7", "-1"})));  // any value but 0 is HIGH
  EXPECT_EQ(pins.level_of(7), HIGH);

  // With the trace emptied, its last event can only come from the "aw" that follows.
  pins.clear_trace();
  Deliver(Frame(DASH_CMD_HARDWARE, kId, List({"aw", "6", "128"})));
  EXPECT_EQ(pins.mode_of(6), OUTPUT);
  ASSERT_FALSE(pins.trace().empty());
  EXPECT_EQ(pins.trace().back().kind, sim::PinEvent::Analog);
  EXPECT_EQ(pins.trace().back().pin, 6);
  EXPECT_EQ(pins.trace().back().analog, 128u);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(DashPins, PinModesAreSetPairByPair) {
  sim::PinBank& pins = sim::device().pins();
  pins.clear_trace();
  // Seven values make three pairs, 7/out, 4/in and 5/pwm, and leave the 6 without a partner.
  Deliver(Frame(DASH_CMD_HARDWARE, kId, List({"pm", "7", "out", "4", "in", "5", "pwm", "6"})));
  EXPECT_EQ(pins.mode_of(7), OUTPUT);
  EXPECT_EQ(pins.mode_of(4), INPUT);
  EXPECT_EQ(pins.mode_of(5), OUTPUT);
  // Pin 6 has no mode; "xyz" is no mode: neither is touched.
  Deliver(Frame(DASH_CMD_HARDWARE, kId, List({"pm", "3", "xyz"})));
  std::vector<uint16_t> touched;
  for (const sim::PinEvent& e : pins.trace()) {
    if (e.kind == sim::PinEvent::Mode) touched.push_back(e.pin);
  }
  // The order matters as well: modes are applied in the order of the pairs in the message.
  EXPECT_EQ(touched, (std::vector<uint16_t>{7, 4, 5}));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(DashPins, AnOwnedPinKeepsItsModeAndLevelWhileTheOthersChange) {
  sim::PinBank& pins = sim::device().pins();
  // Set directly and before the trace is cleared, so these two events do not count among the
  // touched pins.
  pinMode(kOwnedPin, OUTPUT);
  digitalWrite(kOwnedPin, HIGH);
  pins.clear_trace();
  // The owned pin stands in the middle to show that its pair is skipped while the pair after it is
  // still applied.
  Deliver(Frame(DASH_CMD_HARDWARE, kId, List({"pm", "7", "out", "12", "in", "6", "in"})));
  Deliver(Frame(DASH_CMD_HARDWARE, kId, List({"dw", "12", "0"})));
  Deliver(Frame(DASH_CMD_HARDWARE, kId, List({"aw", "12", "200"})));

  std::vector<uint16_t> touched;
  // Takes events of every kind, so a level or analog write to pin 12 would be caught as well as a
  // mode change.
  for (const sim::PinEvent& e : pins.trace()) touched.push_back(e.pin);
  EXPECT_EQ(touched, (std::vector<uint16_t>{7, 6})) << "only the pins the application leaves free";
  EXPECT_EQ(pins.mode_of(kOwnedPin), OUTPUT);
  EXPECT_EQ(pins.level_of(kOwnedPin), HIGH);
  // One refusal a command, each with the command's id.
  const std::vector<Received> sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (const Received& r : sent) {
    EXPECT_EQ(r.type, DASH_CMD_RESPONSE);
    EXPECT_EQ(r.id, kId);
    // A response has no body; its length field carries the status code.
    EXPECT_EQ(r.length, DASH_ILLEGAL_COMMAND);
  }
}

TEST(DashHandlerTables, BoundSlotsHoldTheApplicationsHandlers) {
  EXPECT_EQ(GetWriteHandler(9), &DashWidgetWrite9);
  EXPECT_NE(GetWriteHandler(9), &DashWidgetWrite);
  EXPECT_EQ(GetWriteHandler(1), &DashWidgetWrite1);
  EXPECT_EQ(GetReadHandler(5), &DashWidgetRead5);
  // Slot 8 lies beside a bound slot, and 127 and 0 are the ends of the tables. From 128 on the
  // lookup gives null, and dispatch then uses the default handler, as the "vr to pin 200" row
  // shows.
  EXPECT_EQ(GetWriteHandler(8), &DashWidgetWrite);
  EXPECT_EQ(GetWriteHandler(127), &DashWidgetWrite);
  EXPECT_EQ(GetReadHandler(0), &DashWidgetRead);
  EXPECT_EQ(GetReadHandler(128), nullptr);
  EXPECT_EQ(GetWriteHandler(255), nullptr);
  EXPECT_EQ(GetWriteHandler(9), DashWriteHandlerVector[9]);
}

}  // namespace
}  // namespace dash_test
