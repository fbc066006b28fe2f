// The routine console lines and the Dash link's keep-alive, told from the rest.
#include "sim/record/routine_traffic.h"

#include <charconv>

namespace sim::record {

namespace {

constexpr std::array<std::string_view, 1> kRoutineConsoleLines = {"Attempting to reconnect"};

// The Dash server logs a frame as "<direction> <command> id=<n>[ <body>]".
constexpr std::array<std::string_view, 2> kDirections = {"dev>srv ", "srv>dev "};

// The id of a ping without a body ("dev>srv PING id=27"), or -1.
long ping_id(std::string_view log, std::string_view direction) {
  if (log.substr(0, direction.size()) != direction) return -1;
  log.remove_prefix(direction.size());
  constexpr std::string_view kPing = "PING id=";
  if (log.substr(0, kPing.size()) != kPing) return -1;
  log.remove_prefix(kPing.size());
  long id = -1;
  const auto [end, ec] = std::from_chars(log.data(), log.data() + log.size(), id);
  return ec == std::errc() && end == log.data() + log.size() ? id : -1;
}

}  // namespace

bool routine_console_line(std::string_view text) {
  for (std::string_view r : kRoutineConsoleLines) {
    if (text == r) return true;
  }
  return false;
}

bool RoutineFilter::keeps(const Json& body) {
  if (level_ == LogLevel::kFull) return true;
  const std::string type = text_member(body, "type");
  if (type == "console") return !routine_console_line(text_member(body, "text"));
  if (type != "peer" || text_member(body, "peer") != "dash") return true;
  const std::string log = text_member(body, "log");
  for (size_t way = 0; way < kDirections.size(); ++way) {
    if (const long id = ping_id(log, kDirections[way]); id >= 0) {
      // The answer goes the other way.
      awaited_[way] =
          std::string(kDirections[1 - way]) + "RESPONSE id=" + std::to_string(id) + " status=200";
      return false;
    }
    if (!awaited_[way].empty() && log == awaited_[way]) {
      awaited_[way].clear();
      return false;
    }
  }
  return true;
}

}  // namespace sim::record
