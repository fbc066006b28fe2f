// Expectations checked against the run as it stands.
#include "scenario_checks.h"

#include <cstdio>

#include "sampler_globals.h"
#include "sim/cli/time_text.h"
#include "sim/device.h"

#if SAMPLER_SIM_DASH_PEER
#include "sim/peers/dash_peer.h"
#endif
#if SAMPLER_SIM_TELEMETRY_PEER
#include "sim/peers/telemetry_peer.h"
#endif

namespace sim::cli {

namespace {

// What the servers hold; `present` false when the service ran elsewhere.
struct ServerFigures {
  // The Dash figures below mean something only while this is true; otherwise they stay zero, and
  // the checks fail on the flag instead of comparing zeros.
  bool dash = false;
  bool online = false;
  uint64_t accepted = 0, refused = 0;
  bool telemetry = false;
  uint64_t points = 0, sends_ok = 0;
};

// A peer that is not built or not in process leaves its flag false and its figures at zero, so the
// caller needs no build conditions of its own.
ServerFigures server_figures(RunPeers& peers) {
  ServerFigures f;
#if SAMPLER_SIM_DASH_PEER
  if (const DashPeer* d = peers.dash_peer()) {
    f.dash = true;
    f.online = d->service().device_online();
    f.accepted = d->service().logins_accepted();
    f.refused = d->service().logins_refused();
  }
#endif
#if SAMPLER_SIM_TELEMETRY_PEER
  if (const TelemetryPeer* t = peers.telemetry_peer()) {
    f.telemetry = true;
    f.points = t->service().point_count();
    f.sends_ok = telemetry_sends_ok(t->log());
  }
#endif
  (void)peers;
  return f;
}

}  // namespace

size_t telemetry_sends_ok(const std::vector<std::string>& log) {
  // "<time> tcp POST ... -> OK", then possibly "<time> tcp answer ... by fault -> (none)".
  size_t n = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    const std::string& line = log[i];
    const size_t sp = line.find(' ');
    if (sp == std::string::npos || line.compare(sp + 1, 9, "tcp POST ") != 0) continue;
    // The OK must end the entry, so the same text inside a request does not count.
    const std::string tail = " -> OK";
    if (line.size() < tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail))
      continue;
    // Only the very next entry can spoil a send. The size test comes first, so a log that ends
    // with an OK is not read past its end and that OK counts.
    const bool spoilt = i + 1 < log.size() &&
                        log[i + 1].find(" tcp answer ") != std::string::npos &&
                        log[i + 1].find(" by fault -> ") != std::string::npos;
    n += !spoilt;
  }
  return n;
}

void evaluate_checks(const Expectations& e, const RunRecord& r, RunPeers& peers,
                     std::optional<TimeUs> at, std::vector<ExpectationResult>& out) {
  const std::string prefix = at ? "at " + format_elapsed(*at) + ": " : "";
  auto add = [&](const std::string& what, bool ok, std::string detail) {
    out.push_back({prefix + what, ok, std::move(detail), at});
  };
  // The exact and the least figure are separate checks, so one call adds none, one or two results.
  // With no server in process both fail, even an expected count of 0.
  auto count = [&](const char* what, std::optional<uint64_t> exact, std::optional<uint64_t> min,
                   bool present, uint64_t got, const char* unit) {
    const std::string detail = present ? std::to_string(got) + " " + unit : "server not in process";
    if (exact)
      add(std::string(what) + " " + std::to_string(*exact), present && got == *exact, detail);
    if (min) {
      add(std::string(what) + " at least " + std::to_string(*min), present && got >= *min, detail);
    }
  };

  const std::string got = state < 7 ? kStateNames[state] : "unknown";
  const std::string label = at ? "state " : "final state ";
  if (e.final_state) add(label + *e.final_state, got == *e.final_state, label + "is " + got);
  if (e.samples) {
    // sample_number runs one ahead of the samples taken: at 4, three are counted.
    add("samples " + std::to_string(*e.samples), sample_number - 1 == *e.samples,
        std::to_string(sample_number - 1) + " taken");
  }
  const double bottle = r.world->bottle().volume_ml();
  char held[64], limit[64];
  // Rounded for the text only. The checks compare the full value, so 499.9996 mL reads as 500.000
  // and still fails a minimum of 500.
  std::snprintf(held, sizeof held, "bottle holds %.3f mL", bottle);
  if (e.bottle_min_ml) {
    std::snprintf(limit, sizeof limit, "bottle at least %g mL", *e.bottle_min_ml);
    add(limit, bottle >= *e.bottle_min_ml, held);
  }
  if (e.bottle_max_ml) {
    std::snprintf(limit, sizeof limit, "bottle at most %g mL", *e.bottle_max_ml);
    add(limit, bottle <= *e.bottle_max_ml, held);
  }
  if (e.findings) {
    const size_t n = r.findings.size();
    add("findings " + std::to_string(*e.findings), n == *e.findings, std::to_string(n) + " found");
  }
  // Console texts must appear in order, each in a later line than the one before.
  const auto& lines = device().console().lines();
  size_t from = 0;
  for (const std::string& want : e.console) {
    size_t i = from;
    while (i < lines.size() && lines[i].text.find(want) == std::string::npos) ++i;
    const bool ok = i < lines.size();
    add("console \"" + want + "\"", ok,
        ok ? "in line " + std::to_string(i + 1) : "not found after line " + std::to_string(from));
    // A missing text does not move the start, so the texts after it are still searched for from
    // the last match.
    if (ok) from = i + 1;
  }

  const ServerFigures s = server_figures(peers);
  count("telemetry points", e.telemetry_points, e.telemetry_points_min, s.telemetry, s.points,
        "stored");
  count("telemetry sends ok", e.telemetry_sends_ok, e.telemetry_sends_ok_min, s.telemetry,
        s.sends_ok, "answered OK");
  count("dash logins accepted", e.dash_logins_accepted, e.dash_logins_accepted_min, s.dash,
        s.accepted, "accepted");
  count("dash logins refused", e.dash_logins_refused, std::nullopt, s.dash, s.refused, "refused");
  if (e.dash_online) {
    // Without the server in process this fails whether online or offline was expected.
    add(*e.dash_online ? "dash online" : "dash offline", s.dash && s.online == *e.dash_online,
        !s.dash    ? "server not in process"
        : s.online ? "device logged in"
                   : "device not logged in");
  }
  if (e.invariants_ok) {
    size_t broken = 0;
    for (const Json& f : r.findings) {
      const auto kind = f.find("kind");
      // The type test comes before get_ref, which throws on a value that is not a string; a
      // finding without a text kind is not counted.
      broken += kind != f.end() && kind->is_string() &&
                kind->get_ref<const std::string&>() == "invariant_broken";
    }
    // Either the world's own flag or one recorded finding is enough to count as broken. An
    // expectation of false turns the check round: it passes only when something broke.
    const bool ok = !r.world->invariant_broken() && broken == 0;
    add(*e.invariants_ok ? "no invariant broken" : "an invariant broken", ok == *e.invariants_ok,
        ok ? "all invariants kept" : std::to_string(broken) + " broken");
  }
  struct Setting {
    const char* name;
    std::optional<int32_t> want;
    int32_t got;
  } settings[] = {
      {"ml_to_collect", e.ml_to_collect, ml_to_collect},
      {"sample_interval_min", e.sample_interval_min, sample_interval_min},
      {"threshold", e.threshold, threshold},
      {"sample_bottle_ml", e.sample_bottle_ml, sample_bottle_mL},
  };
  for (const Setting& x : settings) {
    // A setting the scenario leaves out adds no result, while an expected 0 is still checked.
    if (!x.want) continue;
    add(std::string(x.name) + " " + std::to_string(*x.want), x.got == *x.want,
        std::string(x.name) + " is " + std::to_string(x.got));
  }
}

}  // namespace sim::cli
