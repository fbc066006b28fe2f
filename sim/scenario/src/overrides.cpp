// Settings of the command line over a scenario's file: the text of each one read into a key path
// and a value, and the value set into the file's TOML tree where the key leads.
#include "sim/scenario/overrides.h"

#include <toml++/toml.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "scenario_toml.h"
#include "sim/scenario/nearest_name.h"
#include "sim/scenario/scenario.h"

namespace sim::scenario {

namespace {

constexpr const char* kKeyForm =
    "KEY is a dotted path such as bottle.capacity_ml or water.segment[1].depth_cm";

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A whole number of at most 9 digits: enough for any index or pin, and never overflowing.
std::optional<int64_t> small_number(std::string_view digits) {
  int64_t v = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, v);
  if (digits.empty() || digits.size() > 9 || digits[0] == '-' || digits[0] == '+' ||
      ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return v;
}

Override::Part read_part(std::string_view part, const std::string& key) {
  if (part.empty()) throw OverrideSyntaxError("KEY \"" + key + "\" has an empty part; " + kKeyForm);
  Override::Part p;
  size_t i = 0;
  while (i < part.size() && name_char(part[i])) ++i;
  p.name = std::string(part.substr(0, i));
  if (p.name.empty() || (i < part.size() && part[i] != '[')) {
    throw OverrideSyntaxError("\"" + std::string(part) +
                              "\" in KEY: a name is letters, digits, _ and - only; " + kKeyForm);
  }
  if (i == part.size()) return p;
  const size_t close = part.find(']', i);
  const auto index = close == std::string_view::npos
                         ? std::nullopt
                         : small_number(part.substr(i + 1, close - i - 1));
  if (!index || close + 1 != part.size()) {
    throw OverrideSyntaxError("bad index in \"" + std::string(part) +
                              "\": expected [N], N a whole number from 0, at the end of the name");
  }
  p.index = static_cast<size_t>(*index);
  return p;
}

// A TOML basic string holding `s` as it is.
std::string toml_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04X", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + '"';
}

// Sets one override into the tree. Every node it makes is read from TOML text with the option
// as the text's source, so that the strict reading names the option for it.
class Applier {
 public:
  Applier(toml::table& root, const Override& o, size_t& power_on_writes)
      : root_(root),
        o_(o),
        source_(std::make_shared<const std::string>("--set " + o.text)),
        power_on_writes_(power_on_writes) {}

  void apply() {
    if (o_.operator_pin) {
      add_operator_write();
      return;
    }
    // A new array of writes holds none of those put first at power-on.
    if (o_.key.size() == 1 && o_.key[0].name == "operator" && !o_.key[0].index) {
      power_on_writes_ = 0;
    }
    toml::table* t = &root_;
    std::string path;  // the key so far, as messages name it
    for (size_t i = 0; i < o_.key.size(); ++i) {
      const Override::Part& part = o_.key[i];
      const bool last = i + 1 == o_.key.size();
      path += (path.empty() ? "" : ".") + part.name;
      toml::node* n = t->get(part.name);
      if (!part.index) {
        if (last) {
          t->insert_or_assign(key(part.name), std::move(value(path)));
          return;
        }
        if (!n) {
          t->insert_or_assign(key(part.name), std::move(node("{}")));
          n = t->get(part.name);
        }
        if (n->is_array()) {
          fail(path, "is an array: pick an entry, such as " + path + "[0]");
        }
        if (!n->is_table()) fail(path, std::string("is ") + type_name(n->type()) + ", not a table");
        t = n->as_table();
        continue;
      }
      const std::string entry = path + "[" + std::to_string(*part.index) + "]";
      if (!n) fail(entry, "out of range: there is no " + path);
      toml::array* a = n->as_array();
      if (!a) fail(entry, path + " is " + type_name(n->type()) + ", not an array");
      if (*part.index >= a->size()) {
        fail(entry, "out of range: " + path + " has " + std::to_string(a->size()) +
                        (a->size() == 1 ? " entry" : " entries"));
      }
      const auto at = a->cbegin() + static_cast<std::ptrdiff_t>(*part.index);
      if (last) {
        a->replace(at, std::move(value(entry)));
        return;
      }
      toml::node& e = (*a)[*part.index];
      if (!e.is_table()) fail(entry, std::string("is ") + type_name(e.type()) + ", not a table");
      t = e.as_table();
      path = entry;
    }
  }

 private:
  [[noreturn]] void fail(const std::string& key, const std::string& problem) const {
    throw ScenarioError("--set " + shell_word(o_.text) + ": " + key + ": " + problem);
  }

  toml::key key(const std::string& name) const {
    return toml::key(name, toml::source_region{{1, 1}, {1, 1}, source_});
  }

  // The node of a TOML value text, with the option as its source.
  toml::node& node(const std::string& text) {
    doc_ = toml::parse("v = " + text, std::string_view(*source_));
    return *doc_.get("v");
  }

  // The node of the override's value: TOML, or a bare word taken as a string, as a user at a
  // shell means it. A text that begins as a TOML string, array or table must be one.
  toml::node& value(const std::string& key) {
    const std::string& v = o_.value;
    std::string problem;
    try {
      toml::node& n = node(v);
      if (doc_.size() == 1) return n;
      problem = "more than one value";
    } catch (const toml::parse_error& e) {
      problem = std::string(e.description());
    }
    const size_t first = v.find_first_not_of(" \t");
    if (first != std::string::npos &&
        std::string_view("\"'[{").find(v[first]) != std::string::npos) {
      fail(key, "not a TOML value (" + problem + ")");
    }
    try {
      return node(toml_string(v));
    } catch (const toml::parse_error& e) {
      fail(key, std::string(e.description()));  // not UTF-8
    }
  }

  // An [[operator]] write of the pin at power-on, after those of earlier settings and before
  // the file's own, read as any operator write. Held by the server until the device is online:
  // at power-on it is not, and it asks only for V1 by itself.
  void add_operator_write() {
    toml::node* n = root_.get("operator");
    if (!n) {
      root_.insert_or_assign(key("operator"), toml::array{});
      n = root_.get("operator");
    }
    toml::array* writes = n->as_array();
    if (!writes) {
      fail("operator", std::string("is ") + type_name(n->type()) + ", not the operator's writes");
    }
    // Moved out of the text it was read from, the entry keeps the option as its source.
    toml::table entry = std::move(
        node("{ at = \"0s\", hold = true, pin = " + std::to_string(*o_.operator_pin) + " }")
            .ref<toml::table>());
    entry.insert_or_assign(key("value"),
                           std::move(value("operator.V" + std::to_string(*o_.operator_pin))));
    writes->insert(writes->cbegin() + static_cast<std::ptrdiff_t>(power_on_writes_++),
                   std::move(entry));
  }

  toml::table& root_;
  const Override& o_;
  std::shared_ptr<const std::string> source_;
  size_t& power_on_writes_;
  toml::table doc_;  // the TOML the last node was read from
};

}  // namespace

Override parse_override(const std::string& text) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos) {
    throw OverrideSyntaxError("expected KEY=VALUE, such as bottle.capacity_ml=1000");
  }
  Override o;
  o.text = text;
  o.value = text.substr(eq + 1);
  const std::string key = text.substr(0, eq);
  if (key.empty()) throw OverrideSyntaxError(std::string("KEY before '=' is empty; ") + kKeyForm);
  for (size_t from = 0;;) {
    const size_t dot = key.find('.', from);
    o.key.push_back(read_part(std::string_view(key).substr(from, dot - from), key));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  // operator is an array of writes; by name it takes the shorthand of a write at power-on.
  if (o.key[0].name == "operator" && !o.key[0].index && o.key.size() > 1) {
    const Override::Part& pin = o.key[1];
    const auto n = pin.name.size() > 1 && pin.name[0] == 'V'
                       ? small_number(std::string_view(pin.name).substr(1))
                       : std::nullopt;
    if (o.key.size() != 2 || pin.index || !n) {
      throw OverrideSyntaxError(
          "the operator's writes are set as operator.VN=VALUE, a write of virtual pin N at "
          "power-on (operator.V4=20), or by entry, operator[N].KEY");
    }
    o.operator_pin = *n;
  }
  return o;
}

void apply_overrides(toml::table& root, const std::vector<Override>& overrides) {
  size_t power_on_writes = 0;
  for (const Override& o : overrides) Applier(root, o, power_on_writes).apply();
}

}  // namespace sim::scenario
