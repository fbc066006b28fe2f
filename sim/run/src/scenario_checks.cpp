// Expectations checked against the run as it stands.
#include "scenario_checks.h"

#include <cstdio>

#include "sampler_globals.h"
#include "sim/scenario/time_text.h"

#if SAMPLER_SIM_DASH_PEER
#include "sim/peers/dash_peer.h"
#endif
#if SAMPLER_SIM_TELEMETRY_PEER
#include "sim/peers/telemetry_peer.h"
#endif

namespace sim::run {

namespace {

// What the servers hold; `present` false when the service ran elsewhere.
struct ServerFigures {
  // Stays false, along with the figures after it, when the build leaves the Dash peer out or the
  // run has none in process. The checks read the flag first, so a count of 0 from an absent server
  // is never taken for a real 0.
  bool dash = false;
  bool online = false;
  uint64_t accepted = 0, refused = 0;
  bool telemetry = false;
  uint64_t points = 0, sends_ok = 0;
};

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
  if (peers.telemetry_peer() != nullptr) {
    f.telemetry = true;
    f.points = peers.telemetry_points_stored();
    f.sends_ok = peers.telemetry_sends_ok();
  }
#endif
  (void)peers;
  return f;
}

}  // namespace

// An OK is held back for one line, because only the next log line can say that its answer was
// spoilt. Each call therefore settles the line before it first, and only then judges the new one.
void TelemetrySendsOk::line(const std::string& line) {
  // "<time> tcp POST ... -> OK", then possibly "<time> tcp answer ... by fault -> (none)".
  const bool spoils = line.find(" tcp answer ") != std::string::npos &&
                      line.find(" by fault -> ") != std::string::npos;
  // Any following line other than a spoilt answer confirms the pending OK, even another POST. Two
  // OK lines in a row thus leave one counted and one pending, which count() gives as 2.
  if (pending_ && !spoils) ++counted_;
  pending_ = false;
  // The time ends at the first space, so the nine characters after it must be "tcp POST ". A line
  // without a space cannot be a request.
  const size_t sp = line.find(' ');
  if (sp == std::string::npos || line.compare(sp + 1, 9, "tcp POST ") != 0) return;
  const std::string tail = " -> OK";
  // The size is compared first because the subtraction would wrap round for a line shorter than
  // the tail. A nonzero compare means that the line ends in something else.
  if (line.size() < tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail)) {
    return;
  }
  pending_ = true;
}

size_t telemetry_sends_ok(const std::vector<std::string>& log) {
  TelemetrySendsOk n;
  for (const std::string& line : log) n.line(line);
  return n.count();
}

// wants_ is declared before found_ and so is filled first; found_ takes its size from it. Swapping
// the two members in the class would size found_ from an empty list.
ConsoleMatch::ConsoleMatch(std::vector<std::string> wants)
    : wants_(std::move(wants)), found_(wants_.size(), 0) {}

// Each line settles one text at most. With the texts "a" and "b", a first line "b" gives found {0,
// 1}; a second line "a" gives {2, 0}, since "b" must now come later; a third line "b" gives {2,
// 3}.
void ConsoleMatch::line(const std::string& text) {
  ++lines_;
  // The first text not found yet that this line holds is found here; every text after it must
  // now be in a later line, and none has come yet.
  for (size_t k = 0; k < wants_.size(); ++k) {
    if (found_[k] != 0 || text.find(wants_[k]) == std::string::npos) continue;
    found_[k] = lines_;
    for (size_t later = k + 1; later < wants_.size(); ++later) found_[later] = 0;
    return;
  }
}

// Only expectations that are set add a result, and the results keep the order of the code here.
// The function changes neither the run nor the console match, so it can be called at several
// moments of one run.
void evaluate_checks(const Expectations& e, const ConsoleMatch& console, const RunRecord& r,
                     RunPeers& peers, std::optional<TimeUs> at,
                     std::vector<ExpectationResult>& out) {
  const std::string prefix = at ? "at " + format_elapsed(*at) + ": " : "";
  auto add = [&](const std::string& what, bool ok, std::string detail) {
    out.push_back({prefix + what, ok, std::move(detail), at});
  };
  // An exact figure and a minimum are separate checks, so giving both adds two results. When the
  // server is not in process both fail, even if the expected count is 0.
  auto count = [&](const char* what, std::optional<uint64_t> exact, std::optional<uint64_t> min,
                   bool present, uint64_t got, const char* unit) {
    const std::string detail = present ? std::to_string(got) + " " + unit : "server not in process";
    if (exact)
      add(std::string(what) + " " + std::to_string(*exact), present && got == *exact, detail);
    if (min) {
      add(std::string(what) + " at least " + std::to_string(*min), present && got >= *min, detail);
    }
  };

  const FirmwareNow fw = r.firmware_now();
  // The bound keeps a state number outside the name table from being used as an index; such a
  // state reads "unknown" and matches no expected name.
  const std::string got = fw.state < 7 ? kStateNames[fw.state] : "unknown";
  const std::string label = at ? "state " : "final state ";
  if (e.final_state) add(label + *e.final_state, got == *e.final_state, label + "is " + got);
  if (e.samples) {
    add("samples " + std::to_string(*e.samples), fw.samples == *e.samples,
        std::to_string(fw.samples) + " taken");
  }
  const double bottle = r.world->bottle().volume_ml();
  char held[64], limit[64];
  // The text is rounded to three decimals but the comparisons use the full value. A bottle at
  // 99.9996 mL prints as 100.000 and still fails "at least 100".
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
  size_t from = 0;
  for (size_t k = 0; k < console.wants().size(); ++k) {
    const size_t line = console.found()[k];
    add("console \"" + console.wants()[k] + "\"", line != 0,
        line != 0 ? "in line " + std::to_string(line)
                  : "not found after line " + std::to_string(from));
    if (line != 0) from = line;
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
    add(*e.dash_online ? "dash online" : "dash offline", s.dash && s.online == *e.dash_online,
        !s.dash    ? "server not in process"
        : s.online ? "device logged in"
                   : "device not logged in");
  }
  if (e.invariants_ok) {
    size_t broken = 0;
    for (const Json& f : r.findings) {
      const auto kind = f.find("kind");
      // The type is tested before the reference is taken, because get_ref throws when the value is
      // not a string.
      broken += kind != f.end() && kind->is_string() &&
                kind->get_ref<const std::string&>() == "invariant_broken";
    }
    // Both sources count: the world's own flag, and findings such as the step pulse mismatch that
    // the run loop adds itself. Expecting false turns the check round, so it passes only when
    // something did break.
    const bool ok = !r.world->invariant_broken() && broken == 0;
    add(*e.invariants_ok ? "no invariant broken" : "an invariant broken", ok == *e.invariants_ok,
        ok ? "all invariants kept" : std::to_string(broken) + " broken");
  }
  struct Setting {
    const char* name;
    std::optional<int32_t> want;
    int32_t got;
  } settings[] = {
      {"ml_to_collect", e.ml_to_collect, fw.ml_to_collect},
      {"sample_interval_min", e.sample_interval_min, fw.sample_interval_min},
      {"threshold", e.threshold, fw.threshold},
      {"sample_bottle_ml", e.sample_bottle_ml, fw.sample_bottle_ml},
  };
  // A setting the scenario does not mention is skipped, so the table can list every setting.
  for (const Setting& x : settings) {
    if (!x.want) continue;
    add(std::string(x.name) + " " + std::to_string(*x.want), x.got == *x.want,
        std::string(x.name) + " is " + std::to_string(x.got));
  }
}

}  // namespace sim::run
