// The page's requests, read strictly.
#include "sim/dashboard/requests.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "sim/scenario/time_text.h"

namespace sim::dashboard {

namespace {

using Json = nlohmann::json;

// V3's minutes times 60000 must fit the firmware's 32-bit milliseconds; V1 and V5 go through a
// 32-bit float, exact up to 2^24.
constexpr PinRange kPins[] = {
    {1, 0, 16777216, "mL"}, {3, 1, 35791, "min"}, {4, 0, 10000, "cm"},
    {5, 1, 16777216, "mL"}, {9, 0, 1, ""},
};

// Parses without exceptions: the false argument makes bad JSON come back as a discarded value,
// which becomes a 400. Refusal is written only on failure, so a caller reads it only when the
// result is empty.
std::optional<Json> parse_object(const std::string& body, Refusal& refusal) {
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    refusal = {400, "the body is not JSON"};
    return std::nullopt;
  }
  // Arrays, strings and bare numbers are valid JSON too. Stopping them here lets the callers look
  // members up by key.
  if (!j.is_object()) {
    refusal = {400, "the body must be a JSON object"};
    return std::nullopt;
  }
  return j;
}

}  // namespace

// Returns a pointer into the constant table, so it stays valid for the whole run; null means the
// pin is not a dashboard input.
const PinRange* pin_range(int pin) {
  for (const PinRange& r : kPins) {
    if (r.pin == pin) return &r;
  }
  return nullptr;
}

// Checks go from shape (400) to pin (404) to value (422), and the first failure is the one
// reported.
std::variant<PinWrite, Refusal> parse_pin_write(const std::string& body) {
  Refusal refusal;
  const std::optional<Json> j = parse_object(body, refusal);
  if (!j) return refusal;
  // Two members with both names present leaves no room for a third. The lookups below rely on this
  // check, because operator[] on a const object needs the key to exist.
  if (j->size() != 2 || !j->contains("pin") || !j->contains("value")) {
    return Refusal{400, "the body must be {\"pin\": N, \"value\": N} and nothing else"};
  }
  const Json& pin = (*j)["pin"];
  if (!pin.is_number_integer()) return Refusal{400, "\"pin\" must be a pin number"};
  const PinRange* range = pin_range(pin.get<int>());
  // get<int> may narrow a large number: 4294967297 would come out as 1 and find V1. Comparing the
  // full-width value with the pin found turns that into a 404.
  if (range == nullptr || pin.get<long long>() != range->pin) {
    return Refusal{404,
                   "no dashboard input V" + pin.dump() + "; the inputs are V1, V3, V4, V5, V9"};
  }
  const std::string name = "V" + std::to_string(range->pin);
  const Json& value = (*j)["value"];
  if (!value.is_number()) return Refusal{422, name + " takes a number, not " + value.dump()};
  // The JSON number 5.0 is stored as floating point, so it is refused here although its value is
  // whole.
  if (!value.is_number_integer()) return Refusal{422, name + " takes a whole number"};
  // Past 2^62 every value is out of every range; a larger unsigned one is taken as that.
  const long long v = value.is_number_unsigned()
                          ? static_cast<long long>(std::min<unsigned long long>(
                                value.get<unsigned long long>(), 1ull << 62))
                          : value.get<long long>();
  // Both ends are allowed: V3 takes 1 and 35791, and refuses 0 and 35792.
  if (v < range->min || v > range->max) {
    // The space is added only when there is a unit, so V9 reads "V9 takes 0 to 1" with nothing
    // trailing.
    return Refusal{422, name + " takes " + std::to_string(range->min) + " to " +
                            std::to_string(range->max) + (*range->unit ? " " : "") + range->unit};
  }
  // The value is written out again from the checked integer, so the text holds plain decimal
  // digits and not the body's own spelling.
  return PinWrite{range->pin, std::to_string(v)};
}

std::variant<scenario::Speed, Refusal> parse_speed(const std::string& body) {
  Refusal refusal;
  const std::optional<Json> j = parse_object(body, refusal);
  if (!j) return refusal;
  // The order matters: contains runs before the const lookup, which needs the key to exist.
  if (j->size() != 1 || !j->contains("speed") || !(*j)["speed"].is_string()) {
    return Refusal{400, "the body must be {\"speed\": \"...\"} and nothing else"};
  }
  const std::optional<scenario::Speed> s = scenario::Speed::parse((*j)["speed"].get<std::string>());
  if (!s) return Refusal{422, "speed is \"pause\", \"fastest\" or a factor from 0.001 to 1000000"};
  return *s;
}

std::variant<scenario::ConsoleAction, Refusal> parse_action(const std::string& body) {
  using K = scenario::ConsoleActionKind;
  Refusal refusal;
  const std::optional<Json> j = parse_object(body, refusal);
  if (!j) return refusal;
  // Extra members are not judged yet, since which ones are allowed depends on the action named.
  if (!j->contains("action") || !(*j)["action"].is_string()) {
    return Refusal{400, "the body must name an action: {\"action\": \"...\"}"};
  }
  const std::string name = (*j)["action"].get<std::string>();
  const auto kind = scenario::console_action_kind(name);
  // The run's end has a request of its own.
  if (!kind || *kind == K::kEnd) return Refusal{404, "no action \"" + name + "\""};
  scenario::ConsoleAction a;
  a.kind = *kind;
  // Stays empty for actions other than storm and signal, so for those the loop below refuses every
  // key except "action".
  std::vector<std::string> members;
  if (a.kind == K::kStorm) members = {"crest_cm", "duration"};
  if (a.kind == K::kSignal) members = {"strength", "quality"};
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (it.key() != "action" &&
        std::find(members.begin(), members.end(), it.key()) == members.end()) {
      return Refusal{400, name + " takes no \"" + it.key() + "\""};
    }
  }
  if (a.kind == K::kStorm) {
    if (!j->contains("crest_cm") || !j->contains("duration")) {
      return Refusal{400, "storm takes \"crest_cm\" and \"duration\""};
    }
    const Json& crest = (*j)["crest_cm"];
    // is_number comes first because get<double> throws on a string or an object. Zero is refused,
    // while a crest equal to the maximum passes.
    if (!crest.is_number() || !(crest.get<double>() > 0) ||
        crest.get<double>() > scenario::kConsoleStormMaxCrestCm) {
      return Refusal{422, "a storm's crest is above 0 and at most 1000 cm"};
    }
    // A duration sent as a bare number, such as 3600, becomes an empty optional and gets the same
    // refusal as text that does not parse.
    const Json& length = (*j)["duration"];
    const std::optional<TimeUs> us =
        length.is_string() ? scenario::parse_duration(length.get<std::string>()) : std::nullopt;
    if (!us || *us < scenario::kConsoleStormMinUs || *us > scenario::kConsoleStormMaxUs) {
      return Refusal{422, "a storm lasts from 1m to 30d, given as a text such as \"6h\""};
    }
    // Stored only once both members have passed.
    a.crest_cm = crest.get<double>();
    a.duration_us = *us;
  }
  if (a.kind == K::kSignal) {
    for (const char* key : {"strength", "quality"}) {
      // Either key may be left out; its field in the action then stays as constructed, which the
      // check after the loop relies on.
      if (!j->contains(key)) continue;
      const Json& v = (*j)[key];
      if (!v.is_number() || v.get<double>() < -1 || v.get<double>() > 100) {
        return Refusal{422, std::string(key) + " is a percentage 0..100, or -1 for no value"};
      }
      (std::string(key) == "strength" ? a.strength : a.quality) = v.get<double>();
    }
    if (!a.strength && !a.quality) return Refusal{400, "signal takes strength, quality or both"};
  }
  return a;
}

namespace {

bool is_ipv4(const std::string& s) {
  int parts = 0;
  size_t i = 0;
  // The bound includes s.size() so that a trailing dot, as in "1.2.3.", gives one more pass, which
  // finds an empty group and refuses it.
  while (i <= s.size()) {
    size_t j = i;
    while (j < s.size() && j - i < 4 && s[j] >= '0' && s[j] <= '9') ++j;
    // The scan may take a fourth digit so that an overlong group is noticed here. The length test
    // runs before stoi, which therefore sees one to three digits and cannot throw.
    if (j == i || j - i > 3 || std::stoi(s.substr(i, j - i)) > 255) return false;
    ++parts;
    if (j == s.size()) return parts == 4;
    if (s[j] != '.') return false;
    i = j + 1;
  }
  return false;
}

// Content-Type without its parameters, in lower case.
std::string media_type(const std::string& content_type) {
  // Without a semicolon find gives npos, and substr then keeps the whole text.
  std::string t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

}  // namespace

// An empty result means the request may go on. The Host check covers every method; the origin,
// fetch-site and content-type checks apply to POST alone.
std::optional<Refusal> refuse_source(const RequestSource& r, const std::string& bind, int port) {
  const std::string suffix = ":" + std::to_string(port);
  // The strict comparison means a Host of just ":8080" does not count as having a port, so its
  // name ends up empty and is refused.
  const bool has_port = r.host.size() > suffix.size() &&
                        r.host.compare(r.host.size() - suffix.size(), suffix.size(), suffix) == 0;
  // A browser leaves out the port it is the scheme's own.
  const bool default_port = port == 80 && r.host.find(':') == std::string::npos;
  // With port 8080, "localhost:8080" gives "localhost", while plain "localhost" gives an empty
  // name and is refused below.
  const std::string name = has_port       ? r.host.substr(0, r.host.size() - suffix.size())
                           : default_port ? r.host
                                          : "";
  const bool open_bind = bind == "0.0.0.0" || bind == "127.0.0.1";
  // Under the two open binds, any IPv4 literal or localhost will do, but another host name is
  // refused even if it resolves to this machine. With any other bind, the name must equal it
  // exactly.
  const bool served =
      !name.empty() && (name == bind || (open_bind && (name == "localhost" || is_ipv4(name))));
  if (!served) {
    return Refusal{403, "this server answers only to the addresses it serves, not to Host \"" +
                            r.host.substr(0, 100) + "\""};
  }
  if (r.method != "POST") return std::nullopt;
  // An absent Origin passes. One that is present must match scheme, host and port as the Host
  // header spells them.
  if (!r.origin.empty() && r.origin != "http://" + r.host) {
    return Refusal{403, "a change comes only from this server's own page, not from another origin"};
  }
  // Browsers send "none" when the user started the request directly; "same-site" and "cross-site"
  // are refused.
  if (!r.fetch_site.empty() && r.fetch_site != "same-origin" && r.fetch_site != "none") {
    return Refusal{403, "a change comes only from this server's own page"};
  }
  // A plain HTML form cannot send this type, and a script on another origin needs a CORS preflight
  // for it. Parameters are ignored, so "application/json; charset=utf-8" passes.
  if (media_type(r.content_type) != "application/json") {
    return Refusal{415, "the body goes as application/json, as the page sends it"};
  }
  return std::nullopt;
}

}  // namespace sim::dashboard
