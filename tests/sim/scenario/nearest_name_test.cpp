#include "sim/scenario/nearest_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim::scenario {
namespace {

// A slip is one to three edits by the word's length; anything further suggests nothing, and a
// word never "means" a name it shares no letter with.
TEST(NearestName, SuggestsOnlyWhatASlipExplains) {
  const std::vector<std::string> keys = {"depth_cm", "duration", "seed", "water", "bottle"};
  const struct {
    std::string word;
    std::optional<std::string> meant;
  } cases[] = {
      {"duraton", "duration"},    // a letter dropped
      {"durration", "duration"},  // one added
      {"duratiom", "duration"},   // one changed
      {"depht_cm", "depth_cm"},   // two swapped: one edit
      {"DEPTH_CM", "depth_cm"},   // case aside
      {"watr", "water"},          // four letters: one edit
      {"wtr", std::nullopt},      // three letters, two edits
      {"botel", "bottle"},        // two edits in five letters
      {"speed", "seed"},         {"zzzz", std::nullopt},
      {"", std::nullopt},        {std::string(200, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(nearest_name(c.word, keys), c.meant);
  }
  EXPECT_EQ(nearest_name("--duraton", {"--seed", "--duration", "--out"}), "--duration");
  // Ties go to the first candidate.
  EXPECT_EQ(nearest_name("cat", {"bat", "cap"}), "bat");
}

TEST(NearestName, QuotesWordsOnlyWhenTheShellWouldReadThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"bottle.capacity_ml=5", "bottle.capacity_ml=5"},
      {"device.halt_restart=6h", "device.halt_restart=6h"},
      {"name=a b", "'name=a b'"},
      {"water.segment[1].depth_cm=3", "'water.segment[1].depth_cm=3'"},
      {"name=it's", "'name=it'\\''s'"},
      {"name=$(touch x)", "'name=$(touch x)'"},
      {"", "''"},
  };
  for (const auto& [text, word] : cases) EXPECT_EQ(shell_word(text), word) << text;
}

}  // namespace
}  // namespace sim::scenario
