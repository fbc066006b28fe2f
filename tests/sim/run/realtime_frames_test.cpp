// What a real-time run keeps of the Dash frames a real server sent: every frame counted however
// the reads cut the stream, the first few described, the rest counted only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "realtime_frames.h"

namespace sim::run {
namespace {

std::string frame(uint8_t type, uint16_t id, const std::string& body, int length = -1) {
  const auto n = static_cast<uint16_t>(length < 0 ? body.size() : static_cast<size_t>(length));
  std::string f = {static_cast<char>(type), static_cast<char>(id >> 8),
                   static_cast<char>(id & 0xFF), static_cast<char>(n >> 8),
                   static_cast<char>(n & 0xFF)};
  return f + body;
}

// The stream fed in reads of `cut` bytes (0: all at once).
void feed(DashFrameTally& tally, DashFrameTally::Cursor& at, const std::string& bytes, size_t cut) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t step = cut == 0 ? bytes.size() : cut;
  for (size_t i = 0; i < bytes.size(); i += step) {
    tally.read(at, data + i, std::min(step, bytes.size() - i));
  }
}

TEST(DashFrameTally, CountsAndDescribesFramesHoweverTheReadsCutThem) {
  // A response has no body whatever its length field (the status) says.
  const std::string stream = frame(0, 1, "", 9) + frame(6, 2, "") +
                             frame(20, 3,
                                   std::string("vw\0"
                                               "1\0"
                                               "250",
                                               8)) +
                             frame(55, 4, std::string(100, 'x'));
  const std::vector<std::string> described = {
      "RESPONSE id=1 status=9", "PING id=2", "HARDWARE id=3 vw|1|250",
      "DEBUG_PRINT id=4 " + std::string(kKeptDashBody, 'x') + " ... (100 bytes)"};
  for (const size_t cut : {0, 1, 2, 4, 5, 6, 7, 64}) {
    SCOPED_TRACE("reads of " + std::to_string(cut) + " bytes");
    DashFrameTally tally;
    DashFrameTally::Cursor at;
    feed(tally, at, stream, cut);
    EXPECT_EQ(tally.frames(), 4u);
    EXPECT_EQ(tally.kept(), described);
    EXPECT_EQ(tally.not_kept(), 0u);
    EXPECT_EQ(tally.login_answer(), 9);
    EXPECT_FALSE(tally.login_accepted()) << "9: an invalid token";
  }
}

TEST(DashFrameTally, KeepsTheFirstFramesAndCountsTheRest) {
  DashFrameTally tally(3);
  DashFrameTally::Cursor at;
  std::string stream;
  for (uint16_t id = 2; id <= 11; ++id) stream += frame(6, id, "");
  stream += frame(20, 99, "vw");  // a frame part way: not counted until whole
  feed(tally, at, stream.substr(0, stream.size() - 1), 3);
  EXPECT_EQ(tally.frames(), 10u);
  EXPECT_EQ(tally.kept(), (std::vector<std::string>{"PING id=2", "PING id=3", "PING id=4"}));
  EXPECT_EQ(tally.not_kept(), 7u);
  EXPECT_FALSE(tally.login_answer().has_value());
  feed(tally, at, stream.substr(stream.size() - 1), 0);
  EXPECT_EQ(tally.frames(), 11u);
  EXPECT_EQ(tally.kept().size(), 3u);
}

// Each connection has its cursor: a frame cut between two reads on one is not mixed with the
// bytes of another.
TEST(DashFrameTally, ConnectionsReadSideBySideKeepTheirOwnPlace) {
  DashFrameTally tally;
  DashFrameTally::Cursor a, b;
  const std::string fa = frame(20, 5, "vw");
  const std::string fb = frame(0, 1, "", 200);
  feed(tally, a, fa.substr(0, 3), 0);
  feed(tally, b, fb.substr(0, 2), 0);
  feed(tally, a, fa.substr(3), 0);
  feed(tally, b, fb.substr(2), 0);
  EXPECT_EQ(tally.kept(),
            (std::vector<std::string>{"HARDWARE id=5 vw", "RESPONSE id=1 status=200"}));
  EXPECT_EQ(tally.login_answer(), 200);
  EXPECT_TRUE(tally.login_accepted());
}

}  // namespace
}  // namespace sim::run
