// Reading of the scenario's network, faults, random faults, signal, restarts and timed checks.
// Written against the strict table reader of scenario.cpp (any type with its getters), so
// every refusal names the file, the place and the key as the rest of the scenario does.
#pragma once

#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sim/scenario/scenario.h"

namespace sim::scenario::faults_read {

// Turns the scenario's fault, network, signal, console, restart, swap and timed-check tables into
// plain structs. List readers take one reader per entry, read the required keys first, refuse bad
// values through fail, and call finish once the entry's keys have been read. They rely on fail not
// returning, since optionals are dereferenced straight after the missing-key test. The fault kinds
// are described by one key table that drives both the refusal of misplaced keys and the reading of
// spans. Restarts, swaps and timed checks come back sorted by time, console actions must already
// be in order, and faults and signal changes keep the order of the file.
inline std::string kind_list() {
  std::string s;
  // The loop casts 0, 1, 2 and so on up to kNameResolutionFailure, so the enumerators must be
  // contiguous and that one must stay last. A kind added after it would be missing here and in the
  // two similar loops below.
  for (int k = 0; k <= static_cast<int>(FaultKind::kNameResolutionFailure); ++k) {
    s += (s.empty() ? "" : ", ") + std::string(fault_kind_name(static_cast<FaultKind>(k)));
  }
  return s;
}

// The keys an entry of `kind` may have besides kind and at.
inline std::set<std::string> keys_of(FaultKind kind) {
  std::set<std::string> k;
  // A momentary fault has no length, so leaving span out of its set makes read_faults refuse the
  // key.
  if (!fault_is_moment(kind)) k.insert("span");
  switch (kind) {
    // A key listed here also needs a read in the switch of read_faults, which is where its value
    // reaches the Fault.
    case FaultKind::kDashRedirect:
      k.insert({"host", "port", "serve"});
      break;
    case FaultKind::kDashTokenRefused:
      k.insert({"status", "drop"});
      break;
    case FaultKind::kDashGarbage:
      k.insert("frame");
      break;
    case FaultKind::kTelemetryError:
      k.insert("reason");
      break;
    case FaultKind::kTelemetrySlow:
      k.insert("delay");
      break;
    case FaultKind::kNameResolutionFailure:
      k.insert("host");
      break;
    default:
      break;
  }
  return k;
}

// The node is passed separately from the key so that the same check serves a single kind and each
// element of a kinds array, with the error placed on the element itself.
template <class R>
FaultKind read_kind(R& r, const std::string& key, const toml::node& n) {
  const auto s = n.as_string();
  if (!s) r.fail(n, key, "expected the name of a fault kind (" + kind_list() + ")");
  const auto kind = fault_kind_from_name(s->get());
  if (!kind) r.fail(n, key, "unknown kind \"" + s->get() + "\" (" + kind_list() + ")");
  return *kind;
}

template <class R>
std::vector<Fault> read_faults(std::vector<R> entries) {
  std::vector<Fault> out;
  for (R& e : entries) {
    const toml::node* kn = e.find("kind");
    if (!kn) e.fail(e.node(), "kind", "missing: the kind of fault (" + kind_list() + ")");
    Fault f;
    // The kind comes first because it decides which of the other keys are allowed and whether a
    // span is needed.
    f.kind = read_kind(e, "kind", *kn);
    const std::string name = fault_kind_name(f.kind);
    // A key of another kind is refused before anything is read.
    const std::set<std::string> own = keys_of(f.kind);
    // The union of the keys of all kinds separates a misplaced key from an unknown one. For a
    // kTelemetrySlow entry, "port" is in the union but not in its own set, so it is refused here
    // by name; a misspelt "prot" is in neither and is left to finish().
    std::set<std::string> any_kind;
    for (int k = 0; k <= static_cast<int>(FaultKind::kNameResolutionFailure); ++k) {
      const auto ks = keys_of(static_cast<FaultKind>(k));
      any_kind.insert(ks.begin(), ks.end());
    }
    for (auto&& [k, v] : e.node()) {
      const std::string key(k.str());
      if (!own.count(key) && any_kind.count(key)) {
        e.fail(v, key, "not a key of kind \"" + name + "\"");
      }
    }
    const auto at = e.duration("at");
    if (!at) e.fail(e.node(), "at", "missing: the time of the fault since power-on");
    f.at = *at;
    if (own.count("span")) {
      f.span = e.duration("span");
      // A missing span and a span of 0 are different cases: 0 is refused for every kind that takes
      // the key, while a missing one is judged next.
      if (f.span && *f.span == 0) e.fail(*e.node().get("span"), "span", "must be longer than 0");
      // Only kDashTokenRefused may leave its span out, and f.span then stays empty.
      if (!f.span && f.kind != FaultKind::kDashTokenRefused) {
        e.fail(e.node(), "span", "missing: how long the " + name + " lasts");
      }
    }
    switch (f.kind) {
      case FaultKind::kDashRedirect: {
        const auto host = e.string("host");
        if (!host) e.fail(e.node(), "host", "missing: the host name the device is sent to");
        if (host->empty() || host->size() > 31) {
          e.fail(*e.node().get("host"), "host", "must be 1..31 characters");
        }
        f.host = *host;
        if (auto p = e.integer("port", 1, 65535, "must be a port 1..65535")) {
          f.port = static_cast<uint16_t>(*p);
        }
        if (auto s = e.boolean("serve")) f.serve = *s;
        break;
      }
      case FaultKind::kDashTokenRefused:
        // Both keys are optional, and the defaults of Fault stand when they are missing.
        if (auto s = e.integer("status", 0, 65535, "must be a status code 0..65535")) {
          f.status = static_cast<uint16_t>(*s);
        }
        if (auto d = e.boolean("drop")) f.drop = *d;
        break;
      case FaultKind::kDashGarbage:
        if (auto g = e.string("frame")) {
          const auto which = dash_garbage_from_name(*g);
          if (!which) {
            e.fail(*e.node().get("frame"), "frame",
                   "unknown frame \"" + *g +
                       "\" (short_header, short_body, oversized_body, id_zero, status_5, "
                       "unknown_command)");
          }
          f.garbage = *which;
        }
        break;
      case FaultKind::kTelemetryError:
        // The fallback text passes the test below, so the refusal is reached only when the key was
        // given and there is a node to point at.
        f.reason = e.string("reason").value_or("service unavailable");
        if (f.reason.empty() || f.reason.find('|') != std::string::npos) {
          e.fail(*e.node().get("reason"), "reason", "must be a text without '|'");
        }
        break;
      case FaultKind::kTelemetrySlow:
        if (auto d = e.duration("delay")) {
          // The server keeps the delay in 32-bit microseconds; the device gives up after 5 s.
          if (*d > kMaxTelemetryDelayUs) {
            e.fail(*e.node().get("delay"), "delay", "must be 1h or less");
          }
          // An hour is 3600000000 us, which still fits below the 32-bit limit of 4294967295; two
          // hours would not.
          f.delay_us = *d;
        }
        break;
      case FaultKind::kNameResolutionFailure:
        if (auto h = e.string("host")) {
          // A missing host is accepted, but an empty text is refused rather than treated as if the
          // key had been left out.
          if (h->empty()) e.fail(*e.node().get("host"), "host", "must not be empty");
          f.host = *h;
        }
        break;
      default:
        break;
    }
    // This has to follow the switch, because the keys that count as read depend on the kind.
    e.finish();
    out.push_back(f);
  }
  return out;
}

template <class R>
NetworkSettings read_network(R& r) {
  NetworkSettings n;
  const char* ms = "must be 0..60000 ms";
  // Milliseconds become whole microseconds, rounded to the nearest: 0.0006 ms gives 0.6 + 0.5 =
  // 1.1 and so 1, where a bare cast would give 0. Adding 0.5 rounds properly only for values that
  // are not negative, which the range ensures, and the largest result, 60000000, fits in 32 bits.
  auto us = [](double v) { return static_cast<uint32_t>(v * 1000.0 + 0.5); };
  if (auto v = r.number("latency_ms", 0, 60000, ms)) n.latency_us = us(*v);
  if (auto v = r.number("connect_ms", 0, 60000, ms)) n.connect_us = us(*v);
  if (auto v = r.number("resolve_ms", 0, 60000, ms)) n.resolve_us = us(*v);
  return n;
}

template <class R>
RandomFaults read_random_faults(R& r) {
  RandomFaults rf;
  const auto mean = r.duration("mean_interval");
  if (!mean) r.fail(r.node(), "mean_interval", "missing: the mean time between fault starts");
  // Each drawn fault is held, logged and acted on until the run ends: at most one a second of
  // run on average keeps that in proportion to the run.
  if (*mean < kMinFaultMeanIntervalUs) {
    r.fail(*r.node().get("mean_interval"), "mean_interval",
           "must be at least 1s: no more than one drawn fault per second of run");
  }
  rf.mean_interval_us = *mean;
  rf.span_min_us = r.duration("span_min").value_or(TimeUs{10} * 1000000);
  // The default is 10 minutes, raised to span_min when that is longer: a span_min of 1h alone
  // gives spans of exactly 1h. Without the max, such a scenario would be refused for a span_max it
  // never gave.
  rf.span_max_us = r.duration("span_max").value_or(std::max<TimeUs>(rf.span_min_us, 600000000));
  // The default of 10 s passes, so this fires only for a span_min that was given.
  if (rf.span_min_us < 1000) r.fail(*r.node().get("span_min"), "span_min", "must be at least 1ms");
  if (rf.span_max_us < rf.span_min_us) {
    const toml::node* n = r.node().get("span_max");
    r.fail(n ? *n : r.node(), "span_max", "shorter than span_min");
  }
  rf.start_us = r.duration("start").value_or(0);
  // A missing end stays empty, whereas a missing start becomes 0, the moment of power-on.
  rf.end_us = r.duration("end");
  if (const toml::node* kn = r.find("kinds")) {
    const auto a = kn->as_array();
    // An empty array is refused because leaving the key out already has a meaning: every drawable
    // kind.
    if (!a || a->empty()) r.fail(*kn, "kinds", "expected a non-empty array of fault kinds");
    for (const toml::node& k : *a) {
      const FaultKind kind = read_kind(r, "kinds", k);
      if (!fault_is_drawable(kind)) {
        r.fail(k, "kinds",
               std::string("kind \"") + fault_kind_name(kind) +
                   "\" cannot be drawn (it needs a host or lasts to the end): give it as a "
                   "[[fault]]");
      }
      // A kind named twice is kept once, at the place of its first mention.
      if (std::find(rf.kinds.begin(), rf.kinds.end(), kind) == rf.kinds.end()) {
        rf.kinds.push_back(kind);
      }
    }
  } else {
    // With no kinds given, every drawable kind is taken in the order of the enumeration.
    for (int k = 0; k <= static_cast<int>(FaultKind::kNameResolutionFailure); ++k) {
      if (fault_is_drawable(static_cast<FaultKind>(k))) {
        rf.kinds.push_back(static_cast<FaultKind>(k));
      }
    }
  }
  return rf;
}

// The modem's figures of a [[signal]] or a console's signal entry: one or both, in percent.
template <class R>
void read_signal_figures(R& e, std::optional<double>& strength, std::optional<double>& quality) {
  const char* pct = "must be a percentage 0..100, or -1 for no value";
  strength = e.number("strength", -1, 100, pct);
  quality = e.number("quality", -1, 100, pct);
  // Presence is what counts here, so a lone -1 is enough: it is a given figure that says there is
  // no value.
  if (!strength && !quality)
    e.fail(e.node(), "strength", "missing: give strength, quality or both");
}

template <class R>
std::vector<SignalChange> read_signal(std::vector<R> entries) {
  std::vector<SignalChange> out;
  for (R& e : entries) {
    SignalChange c;
    const auto at = e.duration("at");
    if (!at) e.fail(e.node(), "at", "missing: the time of the change since power-on");
    c.at = *at;
    // A missing span stays empty in the change; only an explicit 0 is refused.
    c.span = e.duration("span");
    if (c.span && *c.span == 0) e.fail(*e.node().get("span"), "span", "must be longer than 0");
    read_signal_figures(e, c.strength, c.quality);
    e.finish();
    out.push_back(c);
  }
  return out;
}

// [[console]]: the operator's actions from the console, in time order. Its restarts count with
// the `restarts` [[restart]] entries against kMaxRestarts: each costs what one of those does.
template <class R>
std::vector<ConsoleAction> read_console(std::vector<R> entries, size_t restarts) {
  std::vector<ConsoleAction> out;
  // The count is checked before any entry is read, and the error is placed on the first entry over
  // the limit, which is the one at index kMaxConsoleActions.
  if (entries.size() > kMaxConsoleActions) {
    R& e = entries[kMaxConsoleActions];
    e.fail(e.node(), "at", "more than " + std::to_string(kMaxConsoleActions) + " console actions");
  }
  for (R& e : entries) {
    ConsoleAction a;
    const auto at = e.duration("at");
    if (!at) e.fail(e.node(), "at", "missing: the time of the action since power-on");
    // Entries are compared with the last one accepted. Two actions at the same time are allowed
    // and keep their order in the file.
    if (!out.empty() && *at < out.back().at) {
      e.fail(*e.node().get("at"), "at", "console actions are out of time order");
    }
    a.at = *at;
    const auto name = e.string("action");
    if (!name) e.fail(e.node(), "action", "missing: one of " + console_action_names());
    const auto kind = console_action_kind(*name);
    if (!kind) {
      e.fail(*e.node().get("action"), "action",
             "unknown action \"" + *name + "\": one of " + console_action_names());
    }
    a.kind = *kind;
    // Extra keys are read only in the branch of their own action, so a crest_cm on another action
    // is still unread when finish() runs.
    if (a.kind == ConsoleActionKind::kStorm) {
      // The range includes its ends, so 1e-6 stands in for "above 0".
      const auto crest = e.number("crest_cm", 1e-6, kConsoleStormMaxCrestCm,
                                  "must be above 0 and at most 1000 cm");
      if (!crest) e.fail(e.node(), "crest_cm", "missing: the storm's crest above the depth");
      const auto length = e.duration("duration");
      if (!length) e.fail(e.node(), "duration", "missing: the storm's length");
      if (*length < kConsoleStormMinUs || *length > kConsoleStormMaxUs) {
        e.fail(*e.node().get("duration"), "duration", "must be from 1m to 30d");
      }
      a.crest_cm = *crest;
      a.duration_us = *length;
    } else if (a.kind == ConsoleActionKind::kSignal) {
      // The same figures and the same rule as a signal entry: at least one of the two.
      read_signal_figures(e, a.strength, a.quality);
    } else if (a.kind == ConsoleActionKind::kRestart && ++restarts > kMaxRestarts) {
      e.fail(*e.node().get("action"), "action",
             "more than " + std::to_string(kMaxRestarts) +
                 " restarts, [[restart]] entries and console restarts together");
    }
    e.finish();
    out.push_back(a);
  }
  return out;
}

template <class R>
std::vector<Restart> read_restarts(std::vector<R> entries) {
  std::vector<Restart> out;
  if (entries.size() > kMaxRestarts) {
    R& e = entries[kMaxRestarts];
    e.fail(e.node(), "at", "more than " + std::to_string(kMaxRestarts) + " restarts");
  }
  for (R& e : entries) {
    const auto at = e.duration("at");
    if (!at) e.fail(e.node(), "at", "missing: the time of the restart since power-on");
    // Time 0 is power-on itself, so a restart has to come later; bottle swaps below have no such
    // rule.
    if (*at == 0) e.fail(*e.node().get("at"), "at", "must be later than power-on");
    e.finish();
    out.push_back({*at});
  }
  // Entries may be written in any order. A plain sort is enough, as each Restart is built from its
  // time alone and equal ones cannot be told apart; duplicates are kept.
  std::sort(out.begin(), out.end(), [](const Restart& a, const Restart& b) { return a.at < b.at; });
  return out;
}

template <class R>
std::vector<BottleSwap> read_bottle_swaps(std::vector<R> entries) {
  std::vector<BottleSwap> out;
  if (entries.size() > kMaxBottleSwaps) {
    R& e = entries[kMaxBottleSwaps];
    e.fail(e.node(), "at", "more than " + std::to_string(kMaxBottleSwaps) + " bottle swaps");
  }
  for (R& e : entries) {
    const auto at = e.duration("at");
    if (!at) e.fail(e.node(), "at", "missing: the time of the swap since power-on");
    e.finish();
    out.push_back({*at});
  }
  // As with restarts, swaps at the same time are interchangeable and both remain.
  std::sort(out.begin(), out.end(),
            [](const BottleSwap& a, const BottleSwap& b) { return a.at < b.at; });
  return out;
}

// The checks of the services and the firmware's settings; in [expect] and [[expect.at]].
template <class R>
void read_service_checks(R& r, Expectations& e) {
  const char* count = "must be 0 or more";
  // A missing key gives an empty optional, meaning no check, while 0 is a real expectation. The
  // signed upper limit keeps the cast to unsigned exact.
  auto u64 = [&](const char* key) -> std::optional<uint64_t> {
    if (auto v = r.integer(key, 0, INT64_MAX, count)) return static_cast<uint64_t>(*v);
    return std::nullopt;
  };
  e.telemetry_points = u64("telemetry_points");
  e.telemetry_points_min = u64("telemetry_points_min");
  e.telemetry_sends_ok = u64("telemetry_sends_ok");
  e.telemetry_sends_ok_min = u64("telemetry_sends_ok_min");
  e.dash_online = r.boolean("dash_online");
  e.dash_logins_accepted = u64("dash_logins_accepted");
  e.dash_logins_accepted_min = u64("dash_logins_accepted_min");
  e.dash_logins_refused = u64("dash_logins_refused");
  e.invariants_ok = r.boolean("invariants_ok");
  // Negative values are allowed here, and the limits match int32_t so the cast cannot change the
  // number.
  auto i32 = [&](const char* key) -> std::optional<int32_t> {
    if (auto v = r.integer(key, INT32_MIN, INT32_MAX, "must be a 32-bit integer")) {
      return static_cast<int32_t>(*v);
    }
    return std::nullopt;
  };
  e.ml_to_collect = i32("ml_to_collect");
  e.sample_interval_min = i32("sample_interval_min");
  e.threshold = i32("threshold");
  e.sample_bottle_ml = i32("sample_bottle_ml");
}

// [[expect.at]]: `at`, `state` and every check of [expect] but final_state. `read_checks`
// reads those into an Expectations.
template <class R, class F>
std::vector<TimedExpectation> read_expect_at(std::vector<R> entries, F read_checks) {
  std::vector<TimedExpectation> out;
  for (R& e : entries) {
    TimedExpectation x;
    const auto at = e.duration("at");
    if (!at) e.fail(e.node(), "at", "missing: the time of the checks since power-on");
    x.at = *at;
    // Caught before the other keys so that the message can name the right one, state, instead of
    // calling final_state unknown.
    if (const toml::node* n = e.node().get("final_state")) {
      e.fail(*n, "final_state", "in expect.at the state is given as state");
    }
    if (auto s = e.string("state")) {
      bool known = false;
      // The comparison is exact, including upper and lower case: "idle" does not match "Idle".
      for (const char* name : kStateNames) known |= *s == name;
      if (!known) {
        e.fail(*e.node().get("state"), "state",
               "unknown state \"" + *s +
                   "\" (Initialize, Error, Idle, Priming, Sampling, Purging, Reporting)");
      }
      // The state shares the field that final_state uses in the end-of-run checks.
      x.checks.final_state = *s;
    }
    // The caller's function must read its keys before finish() closes the entry.
    read_checks(e, x.checks);
    e.finish();
    out.push_back(std::move(x));
  }
  // Stable, unlike the sorts above: entries at the same time can hold different checks, and they
  // keep the order of the file.
  std::stable_sort(
      out.begin(), out.end(),
      [](const TimedExpectation& a, const TimedExpectation& b) { return a.at < b.at; });
  return out;
}

}  // namespace sim::scenario::faults_read
