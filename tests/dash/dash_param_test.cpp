// DashParam: building lists value by value in a caller's buffer, and walking received lists in
// place, with the Dash number forms and every bound checked.
#include "Dash/DashParam.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks DashParam from both sides: appending values to a bounded buffer and reading them back
// through its iterator. The build tests compare raw bytes and length, because the NUL after each
// value is part of the format, and they fill buffers to the last byte to test the limit. The walk
// tests put each body in a heap block of exact size and read it as strings or integers. The last
// test joins the two by walking a view over a builder's buffer.
std::string Bytes(const DashParam& p) {
  return std::string(p.getBuffer(), p.getLength());
}

// Copies each value up to its NUL, so the result stays valid after the buffer is gone.
std::vector<std::string> Walk(const DashParam& p) {
  std::vector<std::string> out;
  for (DashParam::iterator it = p.begin(); it < p.end(); ++it) out.emplace_back(it.asStr());
  return out;
}

// A received body in a heap block of exactly length + 1 bytes, the last one the receiver's NUL,
// so that AddressSanitizer sees any read past it.
struct Received {
  explicit Received(const std::string& body) : size(body.size()), mem(new char[body.size() + 1]) {
    // std::string::copy writes no terminator, so the NUL is set separately.
    body.copy(mem.get(), body.size());
    mem[body.size()] = '\0';
  }
  // The length leaves out the extra NUL, as for a body whose last value has none. The view points
  // into mem and must not outlive this object.
  DashParam view() const { return DashParam(mem.get(), size); }
  size_t size;
  std::unique_ptr<char[]> mem;
};

TEST(DashParamBuild, VirtualWriteListHasANulAfterEveryValue) {
  char buf[1024];
  DashParam p(buf, 0, sizeof(buf));
  p.add("vw");
  p.add(2);
  p.add("clr");
  EXPECT_EQ(p.getLength(), 9u);
  // The explicit 9 (3 + 2 + 4) keeps the embedded NULs. The literal is split because "\02" in one
  // piece would be read as an octal escape.
  EXPECT_EQ(Bytes(p), std::string("vw\0"
                                  "2\0"
                                  "clr\0",
                                  9));
}

TEST(DashParamBuild, TextFitsExactlyOrIsLeftOut) {
  // A heap block of exactly 1024 bytes: a write past it is caught.
  std::unique_ptr<char[]> buf(new char[1024]);
  DashParam p(buf.get(), 0, 1024);
  p.add("vw");
  p.add(5);
  ASSERT_EQ(p.getLength(), 5u);

  // With 5 bytes used, 1019 are left; this text needs 1020 with its NUL.
  const std::string too_long(1019, 'x');
  p.add(too_long.c_str());
  EXPECT_EQ(p.getLength(), 5u) << "a text one byte over the capacity must append nothing";

  // 1018 characters and the NUL fill the remaining 1019 bytes exactly.
  const std::string exact(1018, 'y');
  p.add(exact.c_str());
  EXPECT_EQ(p.getLength(), 1024u);
  EXPECT_EQ(std::string(buf.get() + 5, 1018), exact);
  EXPECT_EQ(buf[1023], '\0');

  p.add("");  // full: even an empty value no longer fits
  EXPECT_EQ(p.getLength(), 1024u);
}

TEST(DashParamBuild, NumberForms) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this pointer, so each row picks its own overload of
    // add() by argument type.
    void (*append)(DashParam&);
    const char* text;
  };
  // Floats are expected with three decimals, rounded: 3.14159 gives 3.142 and 1.5 gives 1.500.
  const Case cases[] = {
      {"int -3", [](DashParam& p) { p.add(-3); }, "-3"},
      {"int 0", [](DashParam& p) { p.add(0); }, "0"},
      {"int max", [](DashParam& p) { p.add(INT32_MAX); }, "2147483647"},
      {"long min", [](DashParam& p) { p.add(static_cast<long>(INT32_MIN)); }, "-2147483648"},
      {"long 41", [](DashParam& p) { p.add(41L); }, "41"},
      {"float 1.5", [](DashParam& p) { p.add(1.5f); }, "1.500"},
      {"float 12.5", [](DashParam& p) { p.add(12.5f); }, "12.500"},
      {"float 3.14159", [](DashParam& p) { p.add(3.14159f); }, "3.142"},
      {"float -0.25", [](DashParam& p) { p.add(-0.25f); }, "-0.250"},
      {"float 0", [](DashParam& p) { p.add(0.0f); }, "0.000"},
      {"double as float", [](DashParam& p) { p.add(249.999); }, "249.999"},
  };
  for (const Case& c : cases) {
    char buf[64];
    DashParam p(buf, 0, sizeof(buf));
    c.append(p);
    // Appends the NUL that add() writes after a number just as after a text.
    const std::string expected = std::string(c.text) + '\0';
    EXPECT_EQ(Bytes(p), expected) << c.name;
  }
}

TEST(DashParamBuild, NumberThatDoesNotFitLeavesTheListAndTheBufferBoundAlone) {
  // "dw\0" fills 3 of 8 bytes; the guard bytes after the builder's capacity must stay untouched.
  char mem[12];
  memset(mem, '#', sizeof(mem));
  // The builder is told 8 of the 12 bytes, so the last 4 act as the guard.
  DashParam p(mem, 0, 8);
  p.add("dw");
  p.add(12345);  // needs 6 bytes, 5 left
  EXPECT_EQ(p.getLength(), 3u);
  p.add(1234);  // needs 5: fits exactly
  EXPECT_EQ(p.getLength(), 8u);
  EXPECT_EQ(Bytes(p), std::string("dw\0"
                                  "1234\0",
                                  8));
  // The list is full at 8 bytes, so the float and long forms must also be left out whole.
  p.add(1.5f);
  p.add(7L);
  EXPECT_EQ(p.getLength(), 8u);
  EXPECT_EQ(std::string(mem + 8, 4), "####");
}

TEST(DashParamBuild, NullTextAppendsOneEmptyValue) {
  char buf[8];
  DashParam p(buf, 0, sizeof(buf));
  // The cast selects the text overload; a bare nullptr would not say which pointer type is meant.
  p.add(static_cast<const char*>(nullptr));
  p.add("a");
  EXPECT_EQ(Bytes(p), std::string("\0a\0", 3));
  EXPECT_EQ(Walk(p), (std::vector<std::string>{"", "a"}));
}

TEST(DashParamBuild, AddMultiAppendsEachValueInOrder) {
  char buf[64];
  DashParam p(buf, 0, sizeof(buf));
  // A writable array, so add_multi() is also tried with text that is not a const char*.
  char text[] = "on";
  // The five values take 3 + 3 + 6 + 3 + 2 = 17 bytes, NULs included.
  p.add_multi("vw", 17, 0.5f, text, 9L);
  EXPECT_EQ(Bytes(p), std::string("vw\0"
                                  "17\0"
                                  "0.500\0"
                                  "on\0"
                                  "9\0",
                                  17));
}

// A NUL at the very end closes the last value and must not produce a fourth, empty one. In the
// 6-byte form the terminator lies just outside the view.
TEST(DashParamWalk, LastValueWithAndWithoutItsNulReadsTheSame) {
  const Received without(
      std::string("vw\0"
                  "9\0"
                  "1",
                  6));
  const Received with(
      std::string("vw\0"
                  "9\0"
                  "1\0",
                  7));
  const std::vector<std::string> expected{"vw", "9", "1"};
  EXPECT_EQ(Walk(without.view()), expected);
  EXPECT_EQ(Walk(with.view()), expected);
}

TEST(DashParamWalk, EmptyValuesAreValues) {
  // The first NUL ends "a" and the second ends an empty value, so 4 bytes hold three values.
  const Received r(
      std::string("a\0\0"
                  "c",
                  4));
  EXPECT_EQ(Walk(r.view()), (std::vector<std::string>{"a", "", "c"}));
}

TEST(DashParamWalk, SingleValueView) {
  const Received r("5");
  const DashParam p = r.view();
  DashParam::iterator it = p.begin();
  ASSERT_TRUE(it < p.end());
  EXPECT_EQ(it.asInt(), 5);
  // Called on the list itself, asInt() reads the first value without an iterator.
  EXPECT_EQ(p.asInt(), 5);
  ++it;
  EXPECT_FALSE(it < p.end());
  EXPECT_FALSE(it.isValid());
  EXPECT_EQ(it.asInt(), 0) << "an iterator past the list reads as 0";
  ++it;  // stepping an invalid iterator leaves it where it is
  EXPECT_TRUE(it >= p.end());
}

TEST(DashParamWalk, EmptyView) {
  // The block holds only the NUL, so a read that ignores the zero length and goes past one byte is
  // caught.
  const Received r("");
  const DashParam p = r.view();
  EXPECT_TRUE(p.begin() >= p.end());
  EXPECT_FALSE(p.begin().isValid());
  EXPECT_EQ(p.asInt(), 0);
  EXPECT_TRUE(Walk(p).empty());
}

TEST(DashParamWalk, IntegerReadingFollowsStrtolAndSaturatesAt32Bits) {
  struct Case {
    const char* text;
    long expected;
  };
  // Parsing stops at the first character that is no digit, so "12.7" gives 12 and text without a
  // leading number gives 0. 2147483648 is one above the 32-bit maximum and is held at it.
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
    const Received r(c.text);
    const DashParam p = r.view();
    EXPECT_EQ(p.begin().asLong(), c.expected) << '"' << c.text << '"';
    // The cast loses nothing, as every expected value lies within 32 bits.
    EXPECT_EQ(p.asInt(), static_cast<int>(c.expected)) << '"' << c.text << '"';
  }
}

TEST(DashParamWalk, ViewOverABuilderSeesWhatWasAppended) {
  char buf[32];
  DashParam b(buf, 0, sizeof(buf));
  b.add("pm");
  b.add(7);
  b.add("out");
  // Only the 9 appended bytes belong to the view; the rest of buf was never set, so the walk has
  // to stop at the length.
  const DashParam view(b.getBuffer(), b.getLength());
  EXPECT_EQ(Walk(view), (std::vector<std::string>{"pm", "7", "out"}));
}

}  // namespace
