/*
 * Picks the known name a mistyped word most likely meant, and quotes text for a shell. The name
 * search drops candidates by length first, then measures the rest by case-blind edit distance and
 * keeps the closest within a limit that grows with the word.
 */
#include "sim/scenario/nearest_name.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string_view>

namespace sim::scenario {

namespace {

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Edits from `a` to `b`, adjacent swaps counted as one (optimal string alignment).
size_t edits(const std::string& a, const std::string& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<size_t> d((n + 1) * (m + 1));
  // Entry (i, j) is the cost of turning the first i characters of `a` into the first j of `b`.
  const auto at = [&](size_t i, size_t j) -> size_t& { return d[i * (m + 1) + j]; };
  for (size_t i = 0; i <= n; ++i) at(i, 0) = i;
  for (size_t j = 0; j <= m; ++j) at(0, j) = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t change = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + change});
      // "ab" to "ba" costs at(0, 0) + 1 = 1 here, not two changes.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
      }
    }
  }
  return at(n, m);
}

}  // namespace

std::optional<std::string> nearest_name(const std::string& word,
                                        const std::vector<std::string>& candidates) {
  // Names are short; a long word is no slip of any of them and is not measured.
  if (word.empty() || word.size() > 64) return std::nullopt;
  const size_t most = word.size() <= 4 ? 1 : word.size() <= 8 ? 2 : 3;
  std::optional<std::string> best;
  size_t best_edits = most + 1;
  for (const std::string& c : candidates) {
    // The length difference is a lower bound on the edits; adding `most` avoids unsigned
    // wraparound.
    if (c.size() > word.size() + most || c.size() + most < word.size()) continue;
    const size_t e = edits(word, c);
    // Ties keep the earlier candidate. The second test refuses a total rewrite: "a" to "b" is 1
    // edit, not below length 1.
    if (e < best_edits && e < std::max(word.size(), c.size())) {
      best = c;
      best_edits = e;
    }
  }
  return best;
}

std::string shell_word(const std::string& text) {
  // Empty text needs quotes, or the shell would drop the argument.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("_-.,:=/+@%").find(c) != std::string_view::npos;
  });
  if (plain) return text;
  std::string out = "'";
  // A quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace sim::scenario
