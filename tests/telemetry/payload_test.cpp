// The two payload encodings, the value text and the timestamp text, byte for byte, and the
// refusal of a payload that does not fit its block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "TmConstants.h"
#include "TmPayload.h"

namespace {

// Feeds hand-made dots to the payload encoders and compares the text they write with literals,
// with no device or network involved. The helpers json, text and valueText each hand an encoder a
// local block and return its content as a std::string, so the tables can compare whole payloads.
// The fixture further down keeps one block with guard bytes behind it instead, so that tests at
// the size limit also notice a write past the end.
constexpr char kToken[] = "DEVT-Test0123456789abcdefghijklmnop";

// Value takes the context before the value; here the value comes first so that the optional parts
// can be left out. A null context and zero seconds make both encoders omit those parts.
Value dot(const char* label, float value, const char* context = nullptr, uint32_t seconds = 0,
          uint32_t millis = 0) {
  return Value{label, context, value, seconds, millis};
}

std::string json(const std::vector<Value>& dots) {
  char out[MAX_BUFFER_SIZE];
  // EXPECT rather than ASSERT, since a fatal assertion cannot stand in a function that returns a
  // value. After a failure the block is still returned and compared.
  EXPECT_TRUE(tmBuildJsonBody(out, sizeof out, dots.data(), static_cast<int>(dots.size())));
  return out;
}

std::string text(const std::vector<Value>& dots, const char* label = "LABEL",
                 const char* name = "NAME") {
  char out[MAX_BUFFER_SIZE];
  EXPECT_TRUE(tmBuildTextPayload(out, sizeof out, "TOKEN", label, name, dots.data(),
                                 static_cast<int>(dots.size())));
  return out;
}

std::string valueText(float value) {
  char out[TM_VALUE_TEXT_SIZE];
  tmValueText(out, value);
  return out;
}

// The text has six significant digits, as with %g: 99999.95 rounds up to 100000. The exponent form
// starts at 1e+06 and below 0.0001, so 0.00001234 becomes 1.234e-05.
TEST(TmValueText, MatchesShortestGeneralFormatTable) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {12.5f, "12.5"},
      {123.456f, "123.456"},
      {3.14159265f, "3.14159"},
      {-71.0f, "-71"},
      {99999.95f, "100000"},
      {1000000.0f, "1e+06"},
      {1234567.0f, "1.23457e+06"},
      {0.0001f, "0.0001"},
      {0.00001234f, "1.234e-05"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {ERROR_VALUE, "-3.40282e+08"},
      {-std::numeric_limits<float>::max(), "-3.40282e+38"},
      {-std::numeric_limits<float>::denorm_min(), "-1.4013e-45"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valueText(c.value), c.text) << "value " << c.value;
  }
  EXPECT_EQ(valueText(std::nanf("")), "nan");
}

// The longest form is a sign, seven characters of mantissa and four of exponent: -1.17549e-38 has
// 1 + 7 + 4 = 12.
TEST(TmValueText, NeverLongerThanTwelveCharacters) {
  const float samples[] = {-1.17549435e-38f, -3.40282347e+38f, -1.23456789e-10f, -123456.7f};
  for (float v : samples) EXPECT_LE(valueText(v).size(), 12u) << v;
}

// Only the milliseconds modulo 1000 are written, padded to three digits, and nothing carries into
// the seconds: 1234 ms gives 234, and 4294967295 ms after second 1 gives "1" and "295". Zero
// seconds means no timestamp, whatever the milliseconds.
TEST(TmTimestampText, SecondsThenExactlyThreeMillisecondDigits) {
  struct Case {
    uint32_t seconds, millis;
    const char* text;  // null: no timestamp
  };
  const Case cases[] = {
      {0, 0, nullptr},
      {0, 42, nullptr},
      {1700000000, 0, "1700000000000"},
      {1700000000, 5, "1700000000005"},
      {1700000000, 45, "1700000000045"},
      {1700000000, 123, "1700000000123"},
      {1700000000, 1234, "1700000000234"},
      {4294967295u, 999, "4294967295999"},
      {1, 4294967295u, "1295"},
  };
  for (const Case& c : cases) {
    char out[TM_TIMESTAMP_TEXT_SIZE];
    const bool has = tmTimestampText(out, c.seconds, c.millis);
    EXPECT_EQ(has, c.text != nullptr) << c.seconds << " s " << c.millis << " ms";
    // Without a timestamp the output must still be a terminated, empty string.
    EXPECT_STREQ(out, c.text != nullptr ? c.text : "");
  }
}

// The context is copied as it stands between braces of its own, after the timestamp. No dots still
// counts as success and leaves just the opening brace.
TEST(TmJsonBody, EncodesDotsInOrderWithValueTimestampContext) {
  struct Case {
    std::vector<Value> dots;
    const char* body;
  };
  const std::vector<Case> cases = {
      {{dot("Level_cm", 12.5f)}, R"({"Level_cm":{"value":12.5}})"},
      {{dot("Level_cm", 12.5f), dot("Rssi", -71.0f)},
       R"({"Level_cm":{"value":12.5},"Rssi":{"value":-71}})"},
      {{dot("Level_cm", 12.5f, "CONTEXT_TEXT", 1700000000, 42)},
       R"({"Level_cm":{"value":12.5,"timestamp":1700000000042,"context": {CONTEXT_TEXT}}})"},
      {{dot("Level_cm", 12.5f, nullptr, 1700000000, 0), dot("Rssi", -71.0f, "CONTEXT_TEXT")},
       R"({"Level_cm":{"value":12.5,"timestamp":1700000000000},"Rssi":{"value":-71,"context": {CONTEXT_TEXT}}})"},
      {{dot("L", 1.0f, nullptr, 0, 42)}, R"({"L":{"value":1}})"},
      {{dot("L", 1.0f, nullptr, 1700000000, 1234)},
       R"({"L":{"value":1,"timestamp":1700000000234}})"},
      {{dot("L", std::nanf(""))}, R"({"L":{"value":nan}})"},
      {{}, "{"},
  };
  for (const Case& c : cases) EXPECT_EQ(json(c.dots), c.body);
}

// Here the context, marked by $, precedes the timestamp, marked by @: the reverse of the JSON
// order. With no dots the text stops at "=>", without "|end".
TEST(TmTextPayload, EncodesHeaderThenDotsWithValueContextTimestamp) {
  struct Case {
    std::vector<Value> dots;
    const char* payload;
  };
  const std::vector<Case> cases = {
      {{dot("Level_cm", 123.456f), dot("Rssi", 37.5f), dot("SigS", 50.0f)},
       "TelemetryDevice/3.2|POST|TOKEN|LABEL:NAME=>Level_cm:123.456,Rssi:37.5,SigS:50|end"},
      {{dot("Level_cm", 12.5f, "CONTEXT_TEXT", 1700000000, 42)},
       "TelemetryDevice/3.2|POST|TOKEN|LABEL:NAME=>Level_cm:12.5$CONTEXT_TEXT@1700000000042|end"},
      {{dot("Level_cm", 12.5f, nullptr, 1700000000, 0), dot("Rssi", -71.0f, "CONTEXT_TEXT")},
       "TelemetryDevice/3.2|POST|TOKEN|LABEL:NAME=>Level_cm:12.5@1700000000000,"
       "Rssi:-71$CONTEXT_TEXT|end"},
      {{dot("L", 1.0f, nullptr, 0, 42)}, "TelemetryDevice/3.2|POST|TOKEN|LABEL:NAME=>L:1|end"},
      {{dot("L", 2.0f, nullptr, 1700000000, 5)},
       "TelemetryDevice/3.2|POST|TOKEN|LABEL:NAME=>L:2@1700000000005|end"},
      {{}, "TelemetryDevice/3.2|POST|TOKEN|LABEL:NAME=>"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.dots), c.payload);
}

TEST(TmTextPayload, CarriesTenDotsInTheOrderAdded) {
  const char* labels[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  std::vector<Value> dots;
  // Each value equals its dot's position, so a lost, repeated or swapped dot changes the expected
  // text.
  for (int i = 0; i < 10; ++i) dots.push_back(dot(labels[i], static_cast<float>(i)));
  EXPECT_EQ(text(dots, "dev", "dev"),
            "TelemetryDevice/3.2|POST|TOKEN|dev:dev=>a:0,b:1,c:2,d:3,e:4,f:5,g:6,h:7,i:8,j:9|end");
  EXPECT_EQ(json(dots),
            R"({"a":{"value":0},"b":{"value":1},"c":{"value":2},"d":{"value":3},"e":{"value":4},)"
            R"("f":{"value":5},"g":{"value":6},"h":{"value":7},"i":{"value":8},"j":{"value":9}})");
}

// A payload block with guard bytes behind it: nothing may be written past the block.
class TmPayloadBlock : public ::testing::Test {
 protected:
  static constexpr size_t kGuard = 64;
  // The block itself is filled too, so it holds no NUL until an encoder writes one.
  TmPayloadBlock() { memset(block_, 0x5A, sizeof block_); }
  char* out() { return block_; }
  bool guardIntact() const {
    for (size_t i = MAX_BUFFER_SIZE; i < sizeof block_; ++i) {
      // 0x5A is below 0x80, so the comparison holds whether char is signed or not.
      if (block_[i] != 0x5A) return false;
    }
    return true;
  }
  char block_[MAX_BUFFER_SIZE + kGuard];
};

TEST_F(TmPayloadBlock, TextPayloadFillsTheBlockExactlyButNotOneByteMore) {
  const std::string head = "TelemetryDevice/3.2|POST|" + std::string(kToken) + "|dev:dev=>";
  // ":1" is the value text of the 1.0f that both dots carry.
  const std::string tail = ":1|end";
  // A label that makes the payload 699 bytes: with its NUL it fills the 700-byte block.
  std::string label(MAX_BUFFER_SIZE - 1 - head.size() - tail.size(), 'x');
  Value fits = dot(label.c_str(), 1.0f);
  ASSERT_TRUE(tmBuildTextPayload(out(), MAX_BUFFER_SIZE, kToken, "dev", "dev", &fits, 1));
  EXPECT_EQ(strlen(out()), static_cast<size_t>(MAX_BUFFER_SIZE - 1));
  EXPECT_EQ(std::string(out()), head + label + tail);

  label += 'x';
  // Appending may move the string's storage, so the longer dot takes a fresh c_str().
  Value too_long = dot(label.c_str(), 1.0f);
  EXPECT_FALSE(tmBuildTextPayload(out(), MAX_BUFFER_SIZE, kToken, "dev", "dev", &too_long, 1));
  // strnlen returns the full size when it finds no NUL, so a smaller result proves that the block
  // is still terminated after the refusal.
  EXPECT_LT(strnlen(out(), MAX_BUFFER_SIZE), static_cast<size_t>(MAX_BUFFER_SIZE));
  EXPECT_TRUE(guardIntact());
}

// One JSON dot takes 130 bytes here, so the sixth no longer fits in 700. A text dot takes 93
// bytes, and ten of them are too long as well.
TEST_F(TmPayloadBlock, JsonBodyOfTenLongDotsIsRefusedWithinTheBlock) {
  const std::string context(60, 'c');
  const char* labels[] = {"label_number_0", "label_number_1", "label_number_2", "label_number_3",
                          "label_number_4", "label_number_5", "label_number_6", "label_number_7",
                          "label_number_8", "label_number_9"};
  std::vector<Value> dots;
  for (const char* label : labels) dots.push_back(dot(label, -1.23456e-30f, context.c_str(), 1, 1));
  EXPECT_FALSE(tmBuildJsonBody(out(), MAX_BUFFER_SIZE, dots.data(), 10));
  EXPECT_TRUE(guardIntact());
  EXPECT_FALSE(tmBuildTextPayload(out(), MAX_BUFFER_SIZE, kToken, "dev", "dev", dots.data(), 10));
  EXPECT_TRUE(guardIntact());
}

TEST(TmErrorValue, IsTheExponentEightMarker) {
  uint32_t bits = 0;
  memcpy(&bits, &ERROR_VALUE, sizeof bits);
  // The bits stand for -10633823 * 32 = -340282336. In six digits this differs from the lowest
  // float only in the exponent, e+08 against e+38, so the two are easily confused.
  EXPECT_EQ(bits, 0xCDA2425Fu);
  EXPECT_EQ(ERROR_VALUE, -340282336.0f);
  EXPECT_NE(ERROR_VALUE, 0.0f);
  EXPECT_NE(ERROR_VALUE, -std::numeric_limits<float>::max());
}

}  // namespace
