// The USB console: line ends, the time of each line, number printing and readiness.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "device/serial.h"
#include "device/time.h"
#include "device_fixture.h"

namespace {

using sim::ConsoleLine;
using sim::TimeUs;
using sim_test::FreshDevice;

// Checks what the simulated console records when code prints through Serial: the raw bytes, the
// finished lines with their times, the unfinished rest and readiness. Tests write through Serial
// and read back through console(). The clock moves 2 us for a call and 1 us for a character, so
// expected times are plain sums. Text piles up until a reset, so the tables of cases reset the
// device before each row.
class ConsoleTest : public FreshDevice {
 protected:
  void SetUp() override {
    // The costs must be in profile_ before the base SetUp runs, since that hands the profile to
    // the reset.
    profile_.cost.console_call_us = 2;
    profile_.cost.console_char_us = 1;
    FreshDevice::SetUp();
  }
  const sim::Console& console() { return dev().console(); }
};

TEST_F(ConsoleTest, PrintlnEndsLinesWithCrLfAndLinesCarryTheTimeOfTheirEnd) {
  const TimeUs t0 = now();
  Serial.print("From Idle");      // 2 + 9
  delay(5);                       // the line is not complete yet
  Serial.println(" to Priming");  // 2 + 11 + 2
  Serial.println("second");       // 2 + 6 + 2
  EXPECT_EQ(console().raw(), "From Idle to Priming\r\nsecond\r\n");
  // A line is stamped once its LF is out, so the first print and the delay count towards the first
  // line: 11 + 5000 + 15 = 5026 us after t0. The second ends 10 us later.
  const std::vector<ConsoleLine> expected = {{t0 + 11 + 5000 + 15, "From Idle to Priming"},
                                             {t0 + 11 + 5000 + 15 + 10, "second"}};
  EXPECT_EQ(console().lines(), expected);
  EXPECT_EQ(console().partial(), "");
  // The console's calls took 36 us of it; the delay is no console time, nor network time.
  EXPECT_EQ(dev().call_time().console_us, 11u + 15u + 10u);
  EXPECT_EQ(dev().call_time().network_us, 0u);
}

TEST_F(ConsoleTest, LineEndsInsideTextAndLoneCarriageReturns) {
  struct Case {
    const char* written;
    std::vector<std::string> lines;
    std::string partial;
  };
  const Case cases[] = {
      {"a\nb\n", {"a", "b"}, ""},    // bare LF ends a line
      {"a\r\nb", {"a"}, "b"},        // CR LF inside text
      {"a\rb\r\n", {"a\rb"}, ""},    // a CR not before LF stays
      {"\r\n\r\n", {"", ""}, ""},    // empty lines
      {"no end\r", {}, "no end\r"},  // CR waiting for its LF
  };
  for (const Case& c : cases) {
    reset_with(profile_);
    Serial.print(c.written);
    std::vector<std::string> texts;
    for (const ConsoleLine& l : console().lines()) texts.push_back(l.text);
    EXPECT_EQ(texts, c.lines) << c.written;
    EXPECT_EQ(console().partial(), c.partial) << c.written;
    EXPECT_EQ(console().raw(), c.written);
  }
}

TEST_F(ConsoleTest, CrThenLfInSeparateCallsIsOneLineEnd) {
  // The CR has to be held over to the next call; settled at the end of print(), it would leave
  // "x\r" as the text.
  Serial.print("x\r");
  Serial.write(static_cast<uint8_t>('\n'));
  ASSERT_EQ(console().lines().size(), 1u);
  EXPECT_EQ(console().lines()[0].text, "x");
}

TEST_F(ConsoleTest, PrintsNumbersAndCharactersInDecimalText) {
  struct Case {
    // Holding the call in a function lets each row pick its overload by the type of its literal,
    // and run only after the row's reset.
    std::function<size_t()> print;
    std::string text;
  };
  const Case cases[] = {
      {[] { return Serial.print(-42); }, "-42"},
      {[] { return Serial.print(0); }, "0"},
      {[] { return Serial.print(INT_MIN); }, "-2147483648"},
      {[] { return Serial.print(4294967295u); }, "4294967295"},
      {[] { return Serial.print(-1234567L); }, "-1234567"},
      {[] { return Serial.print(3000000000UL); }, "3000000000"},
      {[] { return Serial.print('Z'); }, "Z"},
      {[] { return Serial.println(7); }, "7\r\n"},
      {[] { return Serial.println(7u); }, "7\r\n"},
      {[] { return Serial.println(-7L); }, "-7\r\n"},
      {[] { return Serial.println(7UL); }, "7\r\n"},
      {[] { return Serial.println('c'); }, "c\r\n"},
      {[] { return Serial.println(); }, "\r\n"},
      {[] {
         const uint8_t bytes[] = {'o', 'k'};
         return Serial.write(bytes, 2);
       },
       "ok"},
  };
  for (const Case& c : cases) {
    reset_with(profile_);
    const size_t n = c.print();
    EXPECT_EQ(console().raw(), c.text);
    // The returned count includes the line end: println(7) gives 3 for "7\r\n".
    EXPECT_EQ(n, c.text.size()) << c.text;
  }
}

TEST_F(ConsoleTest, ListenerSeesEachCompletedLine) {
  std::vector<ConsoleLine> heard;
  dev().console().set_line_listener([&heard](const ConsoleLine& l) { heard.push_back(l); });
  Serial.print("half");
  EXPECT_TRUE(heard.empty());
  Serial.println(" done");
  Serial.println("next");
  // The listener gets the same text and time that lines() stores, so "half done" is heard once and
  // whole.
  EXPECT_EQ(heard, console().lines());
  EXPECT_EQ(heard.size(), 2u);
}

TEST_F(ConsoleTest, ReadyOnlyAfterBeginAndWhileThePortIsEnabled) {
  EXPECT_FALSE(static_cast<bool>(Serial));  // not begun
  Serial.begin(115200);
  EXPECT_TRUE(static_cast<bool>(Serial));
  Serial.setTimeout(10);
  EXPECT_EQ(console().timeout_ms(), 10u);

  sim::DeviceProfile p = profile_;
  // With the port disabled, begin() alone does not make Serial ready; set_ready(true) then does,
  // with no second begin().
  p.console_ready = false;
  reset_with(p);
  Serial.begin(115200);
  EXPECT_FALSE(static_cast<bool>(Serial));
  dev().console().set_ready(true);
  EXPECT_TRUE(static_cast<bool>(Serial));
}

}  // namespace
