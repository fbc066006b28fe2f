// The pace a person asks of a run, as text and back.
#include "sim/scenario/speed.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace sim::scenario {

std::string Speed::text() const {
  switch (kind) {
    case Kind::kPaused:
      return "pause";
    case Kind::kFastest:
      return "fastest";
    case Kind::kTimes:
      break;
  }
  std::ostringstream out;
  out << times;
  return out.str();
}

std::optional<Speed> Speed::parse(const std::string& text) {
  if (text == "pause") return paused();
  if (text == "fastest") return fastest();
  // Digits first: no blanks, signs or words that strtod would take.
  if (text.empty() || text.size() > 32 || text[0] < '0' || text[0] > '9') return std::nullopt;
  char* end = nullptr;
  const double x = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(x)) return std::nullopt;
  if (x < 0.001 || x > 1e6) return std::nullopt;
  return times_real(x);
}

}  // namespace sim::scenario
