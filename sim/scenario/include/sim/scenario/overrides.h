// Settings given on the command line over a scenario's file: KEY=VALUE, KEY the dotted path of
// a key of the file (bottle.capacity_ml, water.segment[1].depth_cm) and VALUE a TOML value or a
// bare word. They are applied to the file's TOML in order, before the file is read, so the
// strict reading checks them as it checks the file; their values name the option in messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::scenario {

// A setting whose text is not KEY=VALUE with a well-formed KEY. what() is the problem alone;
// the caller names the option.
class OverrideSyntaxError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct Override {
  // One part of the key: a name, and an index when it picks an element of an array.
  struct Part {
    std::string name;
    std::optional<size_t> index;
  };
  std::string text;  // as given, "bottle.capacity_ml=1000": what the reports list
  std::vector<Part> key;
  std::string value;  // the text after the first '='
  // operator.VN=VALUE: an [[operator]] write of pin N at power-on, put before the file's own.
  std::optional<int64_t> operator_pin;
};

// Reads the text of one setting. Throws OverrideSyntaxError.
Override parse_override(const std::string& text);

}  // namespace sim::scenario
