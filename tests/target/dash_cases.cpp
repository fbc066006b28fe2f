// Portable cases of the Dash client: the header on the wire, the short command names, and the
// parameter lists built in a caller's buffer and walked in place.
#include <climits>
#include <cstdint>
#include <cstring>

#include "Dash/DashParam.h"
#include "Dash/DashProtocolDefs.h"
#include "DashDevice.h"
#include "portable_cases.h"
#include "vectors/number_texts.h"

namespace {

using portable::Result;

// Five bytes means the one-byte type and the two 16-bit fields lie without padding. Natural
// alignment would put a gap after type and make it six, and a copy from the wire would then shift
// msg_id and length.
void headerIsFiveBytesInNetworkOrder(Result& r) {
  PCHECK_INT(r, sizeof(DashHeader), 5);
  DashHeader h;
  h.type = DASH_CMD_HARDWARE;
  h.msg_id = DashHtons(0x1234);
  h.length = DashHtons(0x0108);
  const unsigned char want[5] = {0x14, 0x12, 0x34, 0x01, 0x08};
  PCHECK_BYTES(r, &h, sizeof h, want, sizeof want);
  PCHECK_INT(r, DashNtohs(h.msg_id), 0x1234);
  PCHECK_INT(r, DashNtohs(h.length), 0x0108);
  // A header read off the wire into any address, as the engine's receive buffer gives it.
  unsigned char raw[8] = {0xFF, 0x00, 0x11, 0xAB, 0xCD, 0x00, 0x02, 0x00};
  DashHeader in;
  // From offset 3 the bytes AB, CD 00, 02 00 land in type, msg_id and length. The copy needs no
  // alignment of its source, which a cast pointer would.
  memcpy(&in, raw + 3, sizeof in);
  PCHECK_INT(r, in.type, 0xAB);
  PCHECK_INT(r, DashNtohs(in.msg_id), 0xCD00);
  PCHECK_INT(r, DashNtohs(in.length), 0x0200);
}

// Each code must equal its name's bytes loaded as one number: "vw" is 0x76 0x77 in memory, so
// 0x7776 on a little-endian chip. A big-endian one would read 0x7677.
void shortNamesAreTheFirstBytesLittleEndian(Result& r) {
  struct Case {
    const char* text;
    uint32_t code;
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
    // A received body ("vw\0..." or "rtc\0...") read as a number of the chip's byte order.
    char body[8] = {};
    // The NUL is not copied: the zeroed body supplies the fourth byte of "rtc", while "acon" fills
    // all four itself.
    memcpy(body, c.text, strlen(c.text));
    uint32_t read = 0;
    if (c.width == 2) {
      uint16_t v16 = 0;
      memcpy(&v16, body, 2);
      read = v16;
    } else {
      memcpy(&read, body, 4);
    }
    PCHECK_INT(r, read, c.code);
  }
}

// Each value goes out as text with its own NUL: 3 bytes for "vw", 2 for "2" and 4 for "clr" make
// 9. In the expected literals \000 is written with three octal digits, because a shorter escape
// would swallow the digit that follows.
void listOfAVirtualWrite(Result& r) {
  char buf[32];
  DashParam p(buf, 0, sizeof buf);
  p.add("vw");
  p.add(2);
  p.add("clr");
  PCHECK_BYTES(r, p.getBuffer(), p.getLength(), "vw\0002\0clr", 9);
  char mixed[64];
  DashParam q(mixed, 0, sizeof mixed);
  char text[] = "on";
  q.add_multi("vw", 17, 0.5f, text, 9L);
  PCHECK_BYTES(r, q.getBuffer(), q.getLength(), "vw\00017\0000.500\0on\0009", 17);
}

// An int and a long of the same value must give the same text, and the extra byte in each length
// checks the closing NUL.
void numbersInAList(Result& r) {
  for (const vectors::IntText& v : vectors::kDashInt) {
    char buf[16];
    DashParam asInt(buf, 0, sizeof buf);
    asInt.add(static_cast<int>(v.value));
    PCHECK_BYTES(r, asInt.getBuffer(), asInt.getLength(), v.text, strlen(v.text) + 1);
    DashParam asLong(buf, 0, sizeof buf);
    asLong.add(static_cast<long>(v.value));
    PCHECK_BYTES(r, asLong.getBuffer(), asLong.getLength(), v.text, strlen(v.text) + 1);
  }
  for (const vectors::FloatText& v : vectors::kDashFloat) {
    char buf[64];
    DashParam p(buf, 0, sizeof buf);
    p.add(v.value);
    PCHECK_BYTES(r, p.getBuffer(), p.getLength(), v.text, strlen(v.text) + 1);
  }
  char buf[16];
  DashParam d(buf, 0, sizeof buf);
  d.add(249.999);  // a double goes out as the float it rounds to
  PCHECK_BYTES(r, d.getBuffer(), d.getLength(), "249.999", 8);
}

void valueThatDoesNotFitLeavesTheBufferAlone(Result& r) {
  // The list is told of 8 bytes only; the four '#' behind them reveal a write past its end.
  char mem[12];
  memset(mem, '#', sizeof mem);
  DashParam p(mem, 0, 8);
  p.add("dw");
  p.add(12345);  // six bytes, five left
  PCHECK_INT(r, p.getLength(), 3);
  p.add(1234);  // fits exactly
  PCHECK_INT(r, p.getLength(), 8);
  // With the list full, even an empty string has no room, as its NUL needs a byte.
  p.add(1.5f);
  p.add(7L);
  p.add("");
  PCHECK_INT(r, p.getLength(), 8);
  PCHECK_BYTES(r, mem, sizeof mem, "dw\0001234\0####", 12);
}

void walkOfAReceivedList(Result& r) {
  struct Case {
    const char* body;
    size_t len;
    const char* values[4];
    int count;
  };
  const Case cases[] = {
      {"vw\0009\0001", 6, {"vw", "9", "1"}, 3},    // the last value without its NUL
      {"vw\0009\0001\0", 7, {"vw", "9", "1"}, 3},  // and with it
      {"a\0\0c", 4, {"a", "", "c"}, 3},            // an empty value is a value
      {"5", 1, {"5"}, 1},
      {"", 0, {}, 0},
  };
  for (const Case& c : cases) {
    char received[16];
    // The length comes from the table, since strlen would stop at the first NUL inside the body.
    memcpy(received, c.body, c.len);
    received[c.len] = '\0';  // the receiver's NUL after the body
    const DashParam p(received, c.len);
    int n = 0;
    // In the first body the last value's NUL stands at offset 6, already outside the length, so a
    // step over it may pass end(); < still stops there where != would not.
    for (DashParam::iterator it = p.begin(); it < p.end(); ++it, ++n) {
      if (n < c.count) PCHECK_TEXT(r, it.asStr(), c.values[n]);
    }
    PCHECK_INT(r, n, c.count);
  }
}

// Leading blanks and a sign are accepted, reading stops at the first character that is no digit,
// and text without digits gives 0. The limits hold whatever the width of long: 2147483648 must
// become 2147483647 even where long has 64 bits.
void integerValuesSaturateAtThirtyTwoBits(Result& r) {
  struct Case {
    const char* text;
    int32_t value;
  };
  const Case cases[] = {
      {"42", 42},
      {"  42", 42},
      {"+7", 7},
      {"-3", -3},
      {"12.7", 12},
      {"250mL", 250},
      {"abc", 0},
      {"", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-99999999999", INT32_MIN},
  };
  for (const Case& c : cases) {
    // Room for 15 characters and the NUL; a longer text in the table needs a larger buffer.
    char received[16];
    const size_t len = strlen(c.text);
    memcpy(received, c.text, len + 1);
    const DashParam p(received, len);
    PCHECK_INT(r, p.begin().asLong(), c.value);
    PCHECK_INT(r, p.asInt(), c.value);
  }
  char empty[1] = {'\0'};
  const DashParam none(empty, 0);
  PCHECK_INT(r, none.asInt(), 0);
}

// The part sent is 52 bytes of fixed keys and values, a build stamp of 20 characters and its NUL,
// 73 in all. The stamp changes with the build, so only its length is checked.
void profileIsKeysAndValuesWithTheirNuls(Result& r) {
  using Api = DashApi<DashDevice>;
  PCHECK_INT(r, sizeof(Api::profile), 83);
  PCHECK_INT(r, Api::kProfileLength, 73);
  const char* sent = Api::profile + Api::kProfileOffset;
  PCHECK_BYTES(r, sent, 52, "ver\0000.6.4\0h-beat\00010\0buff-in\0001024\0dev\0Cellular\0build\0",
               52);
  PCHECK_INT(r, strlen(sent + 52), 20);  // "Mmm dd yyyy hh:mm:ss"
  PCHECK_INT(r, sent[72], 0);
}

// A new case must be entered here as well, since dashCases() hands out nothing but this table.
const portable::Case kCases[] = {
    {"dash", "header is five bytes in network order", headerIsFiveBytesInNetworkOrder},
    {"dash", "short names are the first bytes", shortNamesAreTheFirstBytesLittleEndian},
    {"dash", "list of a virtual write", listOfAVirtualWrite},
    {"dash", "numbers in a list", numbersInAList},
    {"dash", "value that does not fit", valueThatDoesNotFitLeavesTheBufferAlone},
    {"dash", "walk of a received list", walkOfAReceivedList},
    {"dash", "integer values saturate at 32 bits", integerValuesSaturateAtThirtyTwoBits},
    {"dash", "device profile", profileIsKeysAndValuesWithTheirNuls},
};

}  // namespace

// The list may point into kCases after the return because the table has static storage.
portable::CaseList dashCases() {
  return {kCases, sizeof kCases / sizeof kCases[0]};
}
