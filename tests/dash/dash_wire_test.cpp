// The Dash wire format: header layout, command and sub-command constants, and the bytes of the
// device-information profile.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>

#include "Dash/DashProtocolDefs.h"
#include "DashDevice.h"

namespace {

// Fixes the bytes the client and server exchange by comparing the library's structures and
// constants with literal values. One test examines the header in memory, two cover name codes and
// numeric codes, and the last two check the profile block and the build date that ends it. The
// tests share no state and run no engine. A failure here means that the layout or a constant no
// longer matches the format these tests expect.
TEST(DashWire, HeaderIsFivePackedBytesInNetworkOrder) {
  EXPECT_EQ(sizeof(DashHeader), 5u);
  EXPECT_EQ(offsetof(DashHeader, type), 0u);
  EXPECT_EQ(offsetof(DashHeader, msg_id), 1u);
  EXPECT_EQ(offsetof(DashHeader, length), 3u);

  DashHeader h;
  h.type = DASH_CMD_HARDWARE;
  h.msg_id = DashHtons(0x1234);
  h.length = DashHtons(8);
  unsigned char raw[5];
  // Copying the raw storage shows the real byte order, which reading the fields back would hide.
  memcpy(raw, &h, sizeof(raw));
  EXPECT_EQ(raw[0], 0x14);
  EXPECT_EQ(raw[1], 0x12);
  EXPECT_EQ(raw[2], 0x34);
  EXPECT_EQ(raw[3], 0x00);
  EXPECT_EQ(raw[4], 0x08);
  EXPECT_EQ(DashNtohs(h.msg_id), 0x1234);
}

TEST(DashWire, ShortNamesCompareWithTheFirstBytesReadLittleEndian) {
  struct Case {
    const char* text;
    uint32_t code;
    // Bytes read for the code: 2 for pin commands, 4 for internal names, where a three-letter name
    // such as "rtc" takes a zero as its fourth byte.
    size_t width;
  };
  const Case cases[] = {
      {"pm", DASH_HW_PM, 2},      {"dr", DASH_HW_DR, 2},      {"dw", DASH_HW_DW, 2},
      {"ar", DASH_HW_AR, 2},      {"aw", DASH_HW_AW, 2},      {"vr", DASH_HW_VR, 2},
      {"vw", DASH_HW_VW, 2},      {"rtc", DASH_INT_RTC, 4},   {"utc", DASH_INT_UTC, 4},
      {"ota", DASH_INT_OTA, 4},   {"acon", DASH_INT_ACON, 4}, {"adis", DASH_INT_ADIS, 4},
      {"meta", DASH_INT_META, 4},
  };
  for (const Case& c : cases) {
    unsigned char bytes[4] = {0, 0, 0, 0};
    memcpy(bytes, c.text, strlen(c.text));
    uint32_t le = 0;
    // The first character lands in the lowest byte: 'v' (0x76) and 'w' (0x77) give 0x7776.
    for (size_t i = 0; i < c.width; ++i) le |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    EXPECT_EQ(le, c.code) << c.text;
  }
  EXPECT_EQ(DASH_HW_VW, 0x7776);
}

// The test server uses 0, 6 and 29 as bare numbers, so a change to those codes has to be made
// there too.
TEST(DashWire, CommandAndStatusCodes) {
  EXPECT_EQ(DASH_CMD_RESPONSE, 0);
  EXPECT_EQ(DASH_CMD_PING, 6);
  EXPECT_EQ(DASH_CMD_BRIDGE, 15);
  EXPECT_EQ(DASH_CMD_HARDWARE_SYNC, 16);
  EXPECT_EQ(DASH_CMD_INTERNAL, 17);
  EXPECT_EQ(DASH_CMD_HARDWARE, 20);
  EXPECT_EQ(DASH_CMD_HW_LOGIN, 29);
  EXPECT_EQ(DASH_CMD_REDIRECT, 41);
  EXPECT_EQ(DASH_CMD_DEBUG_PRINT, 55);
  EXPECT_EQ(DASH_SUCCESS, 200);
  EXPECT_EQ(DASH_NOT_AUTHENTICATED, 5);
  EXPECT_EQ(DASH_INVALID_TOKEN, 9);
}

TEST(DashWire, ProfileIsSeventyThreeBytesOfKeysAndValues) {
  using Api = DashApi<DashDevice>;
  // 8 bytes of "dashinf" with its NUL, 73 of profile and two closing NULs make 83.
  EXPECT_EQ(sizeof(Api::profile), 83u);
  EXPECT_EQ(std::string(Api::profile, 8), std::string("dashinf\0", 8));
  ASSERT_EQ(Api::kProfileLength, 73u);

  const std::string sent(Api::profile + Api::kProfileOffset, Api::kProfileLength);
  // The keys and values up to "build" take 52 bytes; the 20-character date and its NUL bring the
  // total to 73.
  const std::string expected = std::string(
                                   "ver\0"
                                   "0.6.4\0"
                                   "h-beat\0"
                                   "10\0"
                                   "buff-in\0"
                                   "1024\0"
                                   "dev\0"
                                   "Cellular\0"
                                   "build\0",
                                   52) +
                               DASH_BUILD_DATETIME + std::string(1, '\0');
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(Api::profile[81], '\0');
  EXPECT_EQ(Api::profile[82], '\0');
}

TEST(DashWire, BuildDateHasTheCompilerDateLayout) {
  // "Mmm dd yyyy hh:mm:ss": English month, day padded with a space, 24-hour time.
  const std::string dt = DASH_BUILD_DATETIME;
  ASSERT_EQ(dt.size(), 20u);
  const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // The position must be a multiple of 3, so a match across two months, such as "anF" at 1, is
  // refused.
  EXPECT_EQ(months.find(dt.substr(0, 3)) % 3, 0u) << dt;
  // Needed beside the check above: npos is itself divisible by 3 for 32-bit and 64-bit sizes, so
  // an unknown month would pass there.
  EXPECT_NE(months.find(dt.substr(0, 3)), std::string::npos) << dt;
  EXPECT_TRUE(dt[4] == ' ' || isdigit(static_cast<unsigned char>(dt[4]))) << dt;
  for (size_t i : {5u, 7u, 8u, 9u, 10u, 12u, 13u, 15u, 16u, 18u, 19u}) {
    EXPECT_TRUE(isdigit(static_cast<unsigned char>(dt[i]))) << dt << " at " << i;
  }
  for (size_t i : {3u, 6u, 11u}) EXPECT_EQ(dt[i], ' ') << dt;
  EXPECT_EQ(dt[14], ':');
  EXPECT_EQ(dt[17], ':');
}

}  // namespace
