// Strict reading of a TOML file's tables: a Reader marks each key its getters ask for, so any
// key left over is refused with its place in the file. Scenario files and plan files are read
// through it, so both name the file, line, column and key of a bad value the same way.
#pragma once

#include <toml++/toml.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/scenario/nearest_name.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/time_text.h"

namespace sim::scenario {

inline const char* type_name(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "a date or time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// The prefix of the source of a value given on the command line ("--set KEY=VALUE").
constexpr std::string_view kSetSource = "--set ";

// Where a value came from: the file's line and column, or the --set that gave it, as it may be
// typed again at a shell.
inline std::string place(const std::string& file, const toml::source_region& where) {
  if (where.path && *where.path != file) {
    const std::string& p = *where.path;
    if (p.rfind(kSetSource, 0) == 0) {
      return std::string(kSetSource) + shell_word(p.substr(kSetSource.size()));
    }
    return p;
  }
  std::ostringstream s;
  s << file;
  if (where.begin.line > 0) s << ':' << where.begin.line << ':' << where.begin.column;
  return s.str();
}

// Reads one table. Each getter marks its key as known; finish() refuses the rest.
class Reader {
 public:
  Reader(const toml::table& t, std::string path, const std::string& file)
      : t_(t), path_(std::move(path)), file_(file) {}

  [[noreturn]] void fail(const toml::node& n, const std::string& key,
                         const std::string& problem) const {
    throw ScenarioError(place(file_, n.source()) + ": " + full(key) + ": " + problem);
  }

  const toml::node* find(const std::string& key) {
    known_.insert(key);
    return t_.get(key);
  }

  std::optional<double> number(const std::string& key) {
    const toml::node* n = find(key);
    if (!n) return std::nullopt;
    if (auto i = n->as_integer()) return static_cast<double>(i->get());
    if (auto f = n->as_floating_point()) {
      if (!std::isfinite(f->get())) fail(*n, key, "must be a finite number");
      return f->get();
    }
    fail(*n, key, std::string("expected a number, found ") + type_name(n->type()));
  }

  // A number within [lo, hi]; `what` says the unit and range in the message.
  std::optional<double> number(const std::string& key, double lo, double hi, const char* what) {
    const auto v = number(key);
    if (v && (*v < lo || *v > hi)) fail(*t_.get(key), key, what);
    return v;
  }

  std::optional<int64_t> integer(const std::string& key, int64_t lo, int64_t hi, const char* what) {
    const toml::node* n = find(key);
    if (!n) return std::nullopt;
    auto i = n->as_integer();
    if (!i) fail(*n, key, std::string("expected an integer, found ") + type_name(n->type()));
    if (i->get() < lo || i->get() > hi) fail(*n, key, what);
    return i->get();
  }

  std::optional<bool> boolean(const std::string& key) {
    const toml::node* n = find(key);
    if (!n) return std::nullopt;
    auto b = n->as_boolean();
    if (!b) fail(*n, key, std::string("expected true or false, found ") + type_name(n->type()));
    return b->get();
  }

  std::optional<std::string> string(const std::string& key) {
    const toml::node* n = find(key);
    if (!n) return std::nullopt;
    auto s = n->as_string();
    if (!s) fail(*n, key, std::string("expected a string, found ") + type_name(n->type()));
    return s->get();
  }

  std::optional<TimeUs> duration(const std::string& key) {
    const toml::node* n = find(key);
    if (!n) return std::nullopt;
    auto s = n->as_string();
    if (!s) fail(*n, key, "expected a duration text such as \"90s\", \"15m\", \"1h30m\"");
    const DurationReading d = read_duration(s->get());
    if (!d.value) {
      fail(*n, key, "bad duration \"" + s->get() + "\" (" + duration_problem_text(d.problem) + ")");
    }
    return d.value;
  }

  // A wall-clock start: a TOML offset date-time or an ISO 8601 text.
  std::optional<int64_t> date_time(const std::string& key) {
    const toml::node* n = find(key);
    if (!n) return std::nullopt;
    std::string text;
    if (auto s = n->as_string()) {
      text = s->get();
    } else if (auto dt = n->as_date_time()) {
      std::ostringstream o;
      o << *dt;
      text = o.str();
    } else {
      fail(*n, key, std::string("expected a date-time, found ") + type_name(n->type()));
    }
    const auto t = parse_date_time(text);
    if (!t) {
      fail(*n, key,
           "bad date-time \"" + text + "\" (use ISO 8601 with a zone: 2026-06-12T10:00:00Z)");
    }
    return t;
  }

  std::vector<std::string> strings(const std::string& key) {
    std::vector<std::string> out;
    const toml::node* n = find(key);
    if (!n) return out;
    auto a = n->as_array();
    if (!a)
      fail(*n, key, std::string("expected an array of strings, found ") + type_name(n->type()));
    for (const toml::node& e : *a) {
      auto s = e.as_string();
      if (!s) fail(e, key, std::string("expected strings only, found ") + type_name(e.type()));
      out.push_back(s->get());
    }
    return out;
  }

  // A sub-table, or nothing when absent.
  std::optional<Reader> table(const std::string& key) {
    const toml::node* n = find(key);
    if (!n) return std::nullopt;
    auto t = n->as_table();
    if (!t) fail(*n, key, std::string("expected a table, found ") + type_name(n->type()));
    return Reader(*t, full(key), file_);
  }

  // An array of tables ([[key]] or key = [{...}, ...]).
  std::vector<Reader> tables(const std::string& key) {
    std::vector<Reader> out;
    const toml::node* n = find(key);
    if (!n) return out;
    auto a = n->as_array();
    if (!a)
      fail(*n, key, std::string("expected an array of tables, found ") + type_name(n->type()));
    size_t i = 0;
    for (const toml::node& e : *a) {
      auto t = e.as_table();
      if (!t) fail(e, key, std::string("expected tables only, found ") + type_name(e.type()));
      out.emplace_back(*t, full(key) + "[" + std::to_string(i++) + "]", file_);
    }
    return out;
  }

  // Refuses every key no getter asked for, with the known one it most likely meant.
  void finish() const {
    for (auto&& [k, v] : t_) {
      const std::string key(k.str());
      if (known_.count(key)) continue;
      const std::optional<std::string> meant =
          nearest_name(key, std::vector<std::string>(known_.begin(), known_.end()));
      std::string hint;
      if (meant) hint = "; did you mean " + full(*meant) + set_form(k.source(), key, *meant) + "?";
      throw ScenarioError(place(file_, k.source()) + ": " + full(key) + ": unknown key" + hint);
    }
  }

  const toml::table& node() const { return t_; }
  const std::string& file() const { return file_; }
  std::string full(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }

 private:
  // For a key given by --set: the option as it would name the key meant (" (--set K=V)").
  std::string set_form(const toml::source_region& where, const std::string& key,
                       const std::string& meant) const {
    if (!where.path || *where.path == file_ || where.path->rfind(kSetSource, 0) != 0) return "";
    const std::string text = where.path->substr(kSetSource.size());
    const size_t eq = text.find('=');
    const std::string given = text.substr(0, eq);
    if (eq == std::string::npos || given.rfind(full(key), 0) != 0) return "";
    return " (" + std::string(kSetSource) +
           shell_word(full(meant) + given.substr(full(key).size()) + text.substr(eq)) + ")";
  }

  const toml::table& t_;
  std::string path_;
  const std::string& file_;
  std::set<std::string> known_;
};

}  // namespace sim::scenario
