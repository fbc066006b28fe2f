// Scenario faults, random faults, signal changes, restarts and timed checks: each key lands
// where it belongs, a key of the wrong kind is refused with its place, and the random faults
// are drawn the same way from the same seed.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "sim/scenario/scenario.h"
#include "sim/scenario/scenario_faults.h"

namespace sim::scenario {
namespace {

// One second in the clock's microseconds, so that times below read in seconds: 3600 * kS is one
// hour, or 3,600,000,000 us. Products such as that one need the 64-bit TimeUs, as they no longer
// fit a signed 32-bit int.
constexpr TimeUs kS = 1000000;

// Gives the refusal text, or "(accepted)" when parsing succeeds. That marker does not begin with
// "field.toml:", so a text that is wrongly accepted fails the prefix check of the tables below.
// Only ScenarioError is caught, and another exception ends the test as a failure.
std::string error_of(const std::string& text) {
  try {
    parse_scenario(text, "field.toml");
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(ScenarioFaults, ReadsEveryKindWithItsKeys) {
  const Scenario sc = parse_scenario(R"(
[network]
latency_ms = 80
connect_ms = 150.5
resolve_ms = 0

[[fault]]
kind = "dash_outage"
at = "1h"
span = "20m"
[[fault]]
kind = "dash_redirect"
at = "10m"
host = "dash-eu.example.net"
port = 8080
serve = false
[[fault]]
kind = "dash_token_refused"
at = "30m"
status = 4
drop = false
[[fault]]
kind = "dash_garbage"
at = "5m"
frame = "id_zero"
[[fault]]
kind = "telemetry_error"
at = "2h"
span = "1m"
reason = "quota"
[[fault]]
kind = "telemetry_slow"
at = "3h"
span = "2m"
delay = "7s"
[[fault]]
kind = "name_resolution"
at = "4h"
span = "10m"
host = "telemetry"

[random_faults]
mean_interval = "6h"
span_min = "1m"
span_max = "20m"
start = "1h"
end = "6d"
kinds = ["dash_outage", "telemetry_silence", "dash_outage"]

[[signal]]
at = "2h"
span = "30m"
strength = -1
[[signal]]
at = "3h"
quality = 12.5

[[restart]]
at = "2h"
[[restart]]
at = "1h"

[expect]
dash_online = true
telemetry_sends_ok_min = 10
telemetry_points = 30
dash_logins_accepted_min = 2
dash_logins_refused = 0
invariants_ok = true
[[expect.at]]
at = "26m"
state = "Idle"
samples = 0
ml_to_collect = 250
sample_interval_min = 30
threshold = 5
sample_bottle_ml = 3600
console = ["From Initialize to Purging"]
[[expect.at]]
at = "5m"
dash_online = false
)",
                                     "net.toml");
  // Milliseconds become whole microseconds and a fraction of a millisecond is kept: 150.5 ms gives
  // 150500 us. Zero is a value like any other here.
  EXPECT_EQ(sc.network.latency_us, 80000u);
  EXPECT_EQ(sc.network.connect_us, 150500u);
  EXPECT_EQ(sc.network.resolve_us, 0u);

  // Faults keep the order of the file, unlike restarts and timed checks: the outage at 1h stays
  // ahead of the redirect at 10m, so the indexes below follow the text. The size is asserted first
  // because they would otherwise read past the end.
  ASSERT_EQ(sc.faults.size(), 7u);
  const Fault& outage = sc.faults[0];
  EXPECT_EQ(outage.kind, FaultKind::kDashOutage);
  EXPECT_EQ(outage.at, 3600 * kS);
  // The span is an optional, so this comparison holds only if a span is present and equals 20
  // minutes.
  EXPECT_EQ(outage.span, 1200 * kS);
  const Fault& redirect = sc.faults[1];
  EXPECT_EQ(redirect.kind, FaultKind::kDashRedirect);
  // The entry gives no span, and that must stay an empty optional and not turn into a span of 0.
  EXPECT_FALSE(redirect.span);
  EXPECT_EQ(redirect.host, "dash-eu.example.net");
  EXPECT_EQ(redirect.port, 8080);
  EXPECT_FALSE(redirect.serve);
  const Fault& token = sc.faults[2];
  EXPECT_EQ(token.kind, FaultKind::kDashTokenRefused);
  EXPECT_FALSE(token.span);  // to the end of the run
  EXPECT_EQ(token.status, 4);
  EXPECT_FALSE(token.drop);
  EXPECT_EQ(sc.faults[3].garbage, DashGarbage::kIdZero);
  EXPECT_EQ(sc.faults[4].reason, "quota");
  EXPECT_EQ(sc.faults[5].delay_us, 7 * kS);
  EXPECT_EQ(sc.faults[6].kind, FaultKind::kNameResolutionFailure);
  EXPECT_EQ(sc.faults[6].host, "telemetry");

  const RandomFaults& r = sc.random_faults;
  EXPECT_EQ(r.mean_interval_us, 6 * 3600 * kS);
  EXPECT_EQ(r.span_min_us, 60 * kS);
  EXPECT_EQ(r.span_max_us, 1200 * kS);
  EXPECT_EQ(r.start_us, 3600 * kS);
  EXPECT_EQ(r.end_us, 6 * 86400 * kS);
  // A name listed twice counts once: three names in the file give two kinds. The vectors are
  // compared in order, so the order matters too.
  EXPECT_EQ(r.kinds,
            (std::vector<FaultKind>{FaultKind::kDashOutage, FaultKind::kTelemetrySilence}));

  ASSERT_EQ(sc.signal.size(), 2u);
  EXPECT_EQ(sc.signal[0].span, 1800 * kS);
  EXPECT_EQ(sc.signal[0].strength, -1.0);
  // This entry sets strength alone, and the next one quality alone. The key left out must stay
  // unset, so that a change to one value can be told from a change to both.
  EXPECT_FALSE(sc.signal[0].quality);
  EXPECT_FALSE(sc.signal[1].span);
  EXPECT_EQ(sc.signal[1].quality, 12.5);

  ASSERT_EQ(sc.restarts.size(), 2u);  // in time order
  // The file lists 2h before 1h, so this pair holds only if parsing sorts the restarts.
  EXPECT_EQ(sc.restarts[0].at, 3600 * kS);
  EXPECT_EQ(sc.restarts[1].at, 7200 * kS);

  EXPECT_EQ(sc.expect.dash_online, true);
  EXPECT_EQ(sc.expect.telemetry_sends_ok_min, 10u);
  EXPECT_EQ(sc.expect.telemetry_points, 30u);
  EXPECT_EQ(sc.expect.dash_logins_accepted_min, 2u);
  EXPECT_EQ(sc.expect.dash_logins_refused, 0u);
  EXPECT_EQ(sc.expect.invariants_ok, true);
  ASSERT_EQ(sc.expect_at.size(), 2u);  // in time order
  // The same holds for timed checks: 26m (1560 s) stands before 5m (300 s) in the file, but comes
  // second here.
  EXPECT_EQ(sc.expect_at[0].at, 300 * kS);
  EXPECT_EQ(sc.expect_at[0].checks.dash_online, false);
  const Expectations& later = sc.expect_at[1].checks;
  EXPECT_EQ(sc.expect_at[1].at, 1560 * kS);
  // A timed check writes this key as state, yet it lands in final_state, because both kinds of
  // check share the Expectations type.
  EXPECT_EQ(later.final_state, "Idle");
  EXPECT_EQ(later.samples, 0u);
  EXPECT_EQ(later.ml_to_collect, 250);
  EXPECT_EQ(later.sample_interval_min, 30);
  EXPECT_EQ(later.threshold, 5);
  EXPECT_EQ(later.sample_bottle_ml, 3600);
  EXPECT_EQ(later.console, std::vector<std::string>{"From Initialize to Purging"});
}

TEST(ScenarioFaults, EveryKindNameReadsBack) {
  std::set<std::string> names;
  // Walks the enum by number, which needs enumerators without gaps and kNameResolutionFailure as
  // the last. A kind added after that one is not covered until this bound and the count below move
  // with it.
  for (int k = 0; k <= static_cast<int>(FaultKind::kNameResolutionFailure); ++k) {
    const auto kind = static_cast<FaultKind>(k);
    const std::string name = fault_kind_name(kind);
    EXPECT_EQ(fault_kind_from_name(name), kind) << name;
    names.insert(name);
  }
  // A set drops duplicates, so a full count shows that no two kinds share a name.
  EXPECT_EQ(names.size(), static_cast<size_t>(FaultKind::kNameResolutionFailure) + 1);
  // The start of a valid name, as in "dash_outage", is not enough to match.
  EXPECT_FALSE(fault_kind_from_name("dash"));
}

TEST(ScenarioFaults, RefusesBadEntriesNamingFileLineAndKey) {
  struct Case {
    const char* text;
    const char* where;
    const char* words;
  } cases[] = {
      {"[[fault]]\nkind = \"flood\"\nat = \"1m\"\n",
       "field.toml:2:", "fault[0].kind: unknown kind \"flood\""},
      {"[[fault]]\nat = \"1m\"\n", "field.toml:1:", "fault[0].kind: missing"},
      {"[[fault]]\nkind = \"dash_outage\"\nat = \"1m\"\nspan = \"1m\"\nhost = \"x\"\n",
       "field.toml:5:", "fault[0].host: not a key of kind \"dash_outage\""},
      {"[[fault]]\nkind = \"dash_drop\"\nat = \"1m\"\nspan = \"1m\"\n",
       "field.toml:4:", "fault[0].span: not a key of kind \"dash_drop\""},
      {"[[fault]]\nkind = \"telemetry_error\"\nat = \"1m\"\nspan = \"1m\"\ndelay = \"1s\"\n",
       "field.toml:5:", "fault[0].delay: not a key of kind \"telemetry_error\""},
      {"[[fault]]\nkind = \"dash_outage\"\nat = \"1m\"\nspan = \"1m\"\nwhen = 3\n",
       "field.toml:5:", "fault[0].when: unknown key"},
      {"[[fault]]\nkind = \"dash_outage\"\nat = \"1m\"\n",
       "field.toml:1:", "fault[0].span: missing"},
      {"[[fault]]\nkind = \"dash_stall\"\nspan = \"1m\"\n",
       "field.toml:1:", "fault[0].at: missing"},
      {"[[fault]]\nkind = \"dash_redirect\"\nat = \"1m\"\n",
       "field.toml:1:", "fault[0].host: missing"},
      {"[[fault]]\nkind = \"dash_redirect\"\nat = \"1m\"\nhost = "
       "\"a-host-name-that-is-longer-than-31\"\n",
       "field.toml:4:", "fault[0].host: must be 1..31 characters"},
      {"[[fault]]\nkind = \"dash_garbage\"\nat = \"1m\"\nframe = \"noise\"\n",
       "field.toml:4:", "fault[0].frame: unknown frame \"noise\""},
      {"[[fault]]\nkind = \"telemetry_error\"\nat = \"1m\"\nspan = \"1m\"\nreason = \"a|b\"\n",
       "field.toml:5:", "fault[0].reason: must be a text without '|'"},
      {"[[fault]]\nkind = 3\nat = \"1m\"\n", "field.toml:2:", "fault[0].kind: expected the name"},
      {"[random_faults]\nspan_min = \"1m\"\n",
       "field.toml:1:", "random_faults.mean_interval: missing"},
      {"[random_faults]\nmean_interval = \"1h\"\nspan_min = \"5m\"\nspan_max = \"1m\"\n",
       "field.toml:4:", "random_faults.span_max: shorter than span_min"},
      {"[random_faults]\nmean_interval = \"1h\"\nkinds = [\"dash_redirect\"]\n",
       "field.toml:3:", "random_faults.kinds: kind \"dash_redirect\" cannot be drawn"},
      {"[random_faults]\nmean_interval = \"1h\"\nkinds = []\n",
       "field.toml:3:", "random_faults.kinds: expected a non-empty array"},
      {"[[signal]]\nat = \"1m\"\n", "field.toml:1:", "signal[0].strength: missing"},
      {"[[signal]]\nat = \"1m\"\nquality = 101\n",
       "field.toml:3:", "signal[0].quality: must be a percentage"},
      {"[[restart]]\nat = \"0s\"\n", "field.toml:2:", "restart[0].at: must be later than power-on"},
      {"[[restart]]\nat = \"1m\"\nkind = \"cold\"\n",
       "field.toml:3:", "restart[0].kind: unknown key"},
      {"[[expect.at]]\nat = \"1m\"\nfinal_state = \"Idle\"\n",
       "field.toml:3:", "expect.at[0].final_state: in expect.at the state is given as state"},
      {"[[expect.at]]\nat = \"1m\"\nstate = \"Asleep\"\n",
       "field.toml:3:", "expect.at[0].state: unknown state \"Asleep\""},
      {"[[expect.at]]\nstate = \"Idle\"\n", "field.toml:1:", "expect.at[0].at: missing"},
      {"[expect]\ndash_online = 1\n",
       "field.toml:2:", "expect.dash_online: expected true or false"},
      {"[expect]\ntelemetry_points_min = -3\n",
       "field.toml:2:", "expect.telemetry_points_min: must be 0"},
      {"[network]\nlatency_ms = 70000\n",
       "field.toml:2:", "network.latency_ms: must be 0..60000 ms"},
      {"[[console]]\nat = \"1m\"\naction = \"flood\"\n",
       "field.toml:3:", "console[0].action: unknown action \"flood\""},
      {"[[console]]\nat = \"1m\"\n", "field.toml:1:", "console[0].action: missing"},
      {"[[console]]\nat = \"2m\"\naction = \"restart\"\n[[console]]\nat = \"1m\"\n"
       "action = \"restart\"\n",
       "field.toml:5:", "console[1].at: console actions are out of time order"},
      {"[[console]]\nat = \"1m\"\naction = \"storm\"\ncrest_cm = 30\n",
       "field.toml:1:", "console[0].duration: missing"},
      {"[[console]]\nat = \"1m\"\naction = \"storm\"\ncrest_cm = 0\nduration = \"1h\"\n",
       "field.toml:4:", "console[0].crest_cm: must be above 0"},
      {"[[console]]\nat = \"1m\"\naction = \"storm\"\ncrest_cm = 5\nduration = \"30s\"\n",
       "field.toml:5:", "console[0].duration: must be from 1m to 30d"},
      {"[[console]]\nat = \"1m\"\naction = \"dash_down\"\ncrest_cm = 5\n",
       "field.toml:4:", "console[0].crest_cm: unknown key"},
      {"[[console]]\nat = \"1m\"\naction = \"signal\"\n",
       "field.toml:1:", "console[0].strength: missing"},
  };
  for (const Case& c : cases) {
    const std::string msg = error_of(c.text);
    // Searching backwards from position 0 can only match at the start, so this is a "starts with"
    // test. The words, in contrast, may stand anywhere in the message.
    EXPECT_EQ(msg.rfind(c.where, 0), 0u) << c.text << "\n-> " << msg;
    EXPECT_NE(msg.find(c.words), std::string::npos) << c.text << "\n-> " << msg;
  }
}

// Shared settings for the draws: a mean of one fault an hour, spans from 30 s to 10 min, and a
// first half hour without faults. The end is left unset, so the run length bounds the draw unless
// a test sets it. One of the three kinds, kDashDrop, takes no span.
RandomFaults soak_faults() {
  RandomFaults r;
  r.mean_interval_us = 3600 * kS;
  r.span_min_us = 30 * kS;
  r.span_max_us = 600 * kS;
  r.start_us = 1800 * kS;
  r.kinds = {FaultKind::kDashOutage, FaultKind::kDashDrop, FaultKind::kTelemetryError};
  return r;
}

TEST(RandomFaults, TheSameSeedDrawsTheSameFaultsAndAnotherSeedOthers) {
  const TimeUs week = 7 * 86400 * kS;
  const auto a = draw_random_faults(soak_faults(), 42, week);
  const auto b = draw_random_faults(soak_faults(), 42, week);
  const auto c = draw_random_faults(soak_faults(), 43, week);
  // Must stop the test on a mismatch, because the loop indexes b by the size of a.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].at, b[i].at);
    EXPECT_EQ(a[i].kind, b[i].kind);
    EXPECT_EQ(a[i].span, b[i].span);
  }
  // Different sizes already settle the question, and the loop is then skipped. That also keeps
  // c[i] within bounds, since the loop runs only when both sizes are equal.
  bool differs = a.size() != c.size();
  for (size_t i = 0; !differs && i < a.size(); ++i) differs = a[i].at != c[i].at;
  EXPECT_TRUE(differs);
}

TEST(RandomFaults, FollowTheMeanTheSpansTheKindsAndTheWindow) {
  const TimeUs week = 7 * 86400 * kS;
  RandomFaults r = soak_faults();
  // Ends the window a day before the run does, so a draw that looked only at the run length would
  // fail the check on f.at below.
  r.end_us = 6 * 86400 * kS;
  const auto faults = draw_random_faults(r, 7, week);
  // About 6 days minus half an hour at one per hour: a Poisson count of mean ~143.5.
  EXPECT_GT(faults.size(), 105u);
  // The standard deviation of such a count is about 12, so both limits lie more than three
  // deviations from the mean. The seed is fixed, so the result changes only when the way of
  // drawing does.
  EXPECT_LT(faults.size(), 185u);
  std::map<FaultKind, size_t> per_kind;
  TimeUs last = 0;
  for (const Fault& f : faults) {
    EXPECT_TRUE(f.random);
    // The window is open at both ends: no fault starts exactly at its start or its end.
    EXPECT_GT(f.at, r.start_us);
    EXPECT_LT(f.at, *r.end_us);
    EXPECT_GE(f.at, last);
    last = f.at;
    ++per_kind[f.kind];
    if (f.kind == FaultKind::kDashDrop) {
      EXPECT_FALSE(f.span);  // a moment
    } else {
      // Asserted and not just expected, because the next lines dereference the span.
      ASSERT_TRUE(f.span);
      EXPECT_GE(*f.span, r.span_min_us);
      EXPECT_LE(*f.span, r.span_max_us);
    }
  }
  // An entry appears in the map only once its kind has been drawn, so a size of 3 means that none
  // was left out.
  EXPECT_EQ(per_kind.size(), 3u);
  // With three kinds an even share is a third, and the floor is half of that: of 144 faults each
  // kind should get about 48 and must get more than 24.
  for (const auto& [kind, n] : per_kind) EXPECT_GT(n, faults.size() / 6) << fault_kind_name(kind);
}

// Gaps that reach past the end of the clock's range end the draw: no start wraps around to an
// early time, and the count follows the mean (four a run here).
TEST(RandomFaults, GapsBeyondTheClocksRangeEndTheDraw) {
  RandomFaults r = soak_faults();
  r.start_us = 0;
  // The mean gap is a quarter of the 64-bit range, since 2^64 / 2^62 = 4. Adding a few such gaps
  // soon passes the largest value a TimeUs can hold.
  r.mean_interval_us = TimeUs{1} << 62;
  size_t total = 0;
  for (uint64_t seed = 0; seed < 200; ++seed) {
    // With no end set and the run as long as the clock allows, only the range itself can stop the
    // draw.
    FaultDraw draw(r, seed, UINT64_MAX);
    TimeUs last = 0;
    size_t n = 0;
    while (const auto f = draw.next()) {
      // A start that wrapped around would usually land below the one before it and fail here.
      ASSERT_GT(f->at, last) << "seed " << seed;
      last = f->at;
      // Bounds the loop, so a draw that never comes to an end fails instead of hanging the test.
      ASSERT_LT(++n, 100u) << "seed " << seed;
    }
    total += n;
  }
  // 200 seeds at a mean of four give about 800 faults with a deviation near 28, so these limits
  // leave ample room around the mean.
  EXPECT_GT(total, 600u);
  EXPECT_LT(total, 1000u);
}

TEST(RandomFaults, NoneWithoutAnIntervalOrBeforeTheStart) {
  RandomFaults r = soak_faults();
  // An interval of 0 switches random faults off, and must not be taken as a gap of no length.
  r.mean_interval_us = 0;
  EXPECT_TRUE(draw_random_faults(r, 1, 86400 * kS).empty());
  r = soak_faults();
  // The window opens just as the run ends, so no time is left for a fault.
  r.start_us = 86400 * kS;
  EXPECT_TRUE(draw_random_faults(r, 1, 86400 * kS).empty());
}

}  // namespace
}  // namespace sim::scenario
