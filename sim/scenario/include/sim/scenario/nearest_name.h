// The known name a mistyped one most likely meant, for "did you mean ...?" in messages about
// unknown keys and options.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sim::scenario {

// The candidate nearest `word` by edits (a letter added, dropped, changed, or two swapped,
// letter case aside), when close enough to be a slip: one edit for names of up to four
// letters, two up to eight, three beyond. Ties go to the first candidate in order.
std::optional<std::string> nearest_name(const std::string& word,
                                        const std::vector<std::string>& candidates);

// `text` as one word for a POSIX shell: as it is when it holds nothing the shell reads, else
// in single quotes.
std::string shell_word(const std::string& text);

}  // namespace sim::scenario
