// The firmware's heap in whole runs: measured exactly (every block of the design live at the
// peak, nothing else), a restart starting the figures again, the growth check needing a day,
// and the expectation key read strictly.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "sim/run/simulation.h"
#include "sim/scenario/scenario.h"
#include "sim/session/session.h"

namespace sim::run {

using sim::session::run_reported;
namespace {

using Json = nlohmann::json;

// A few minutes after power-on with the Dash server and, optionally, a redirect and a restart.
Json run_heap(const std::string& extra) {
  const std::string toml = "duration = \"5m\"\nseed = 3\n[dash.stored]\n1 = 100\n" + extra;
  return Json::parse(run_reported(parse_scenario(toml, "heap.toml")).summary_json)["heap"];
}

uint64_t part(const Json& heap, const std::string& what) {
  for (const Json& p : heap["limit_parts"]) {
    if (p["what"] == what) return p["bytes"].get<uint64_t>();
  }
  ADD_FAILURE() << "no limit part " << what;
  return 0;
}

TEST(HeapReport, EveryBlockOfTheDesignIsLiveAtThePeakAndNothingElse) {
  struct Case {
    const char* name;
    const char* extra;
    bool redirected;
    uint32_t power_ons;
  } cases[] = {
      {"plain", "", false, 1},
      {"redirect",
       "[[fault]]\nkind = \"dash_redirect\"\nat = \"1m\"\nhost = \"dash-b.example.net\"\n", true,
       1},
      {"restart", "[[restart]]\nat = \"2m30s\"\n", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json heap = run_heap(c.extra);
    ASSERT_TRUE(heap["measured"].get<bool>());
    const uint64_t limit = heap["limit_bytes"].get<uint64_t>();
    const uint64_t redirect = part(heap, "Dash redirect host buffer");
    EXPECT_EQ(redirect, 32u);
    // A send holds the payload, the flags and the answer on top of the start-up blocks.
    EXPECT_EQ(heap["peak_bytes"].get<uint64_t>(), c.redirected ? limit : limit - redirect);
    EXPECT_TRUE(heap["within_limit"].get<bool>());
    EXPECT_EQ(heap["failed_frees"].get<uint64_t>(), 0u);
    EXPECT_EQ(heap["power_ons"].get<uint32_t>(), c.power_ons);
    EXPECT_EQ(heap["allocations"].get<uint64_t>() - heap["frees"].get<uint64_t>(),
              heap["live_blocks"].get<uint64_t>());
    // Between sends only the start-up blocks (and the redirect buffer) stay.
    const uint64_t sends = part(heap, "payload block (MAX_BUFFER_SIZE)") +
                           part(heap, "flags object (TmFlags)") +
                           part(heap, "answer block (MAX_BUFFER_SIZE)");
    EXPECT_EQ(heap["settled_bytes"].get<uint64_t>(), limit - sends - (c.redirected ? 0 : redirect));
    ASSERT_FALSE(heap["largest_at_peak"].empty());
    EXPECT_EQ(heap["largest_at_peak"][0], (Json{{"bytes", 700}, {"blocks", 2}}));
  }
}

TEST(HeapReport, GrowthIsCheckedOnlyFromADayAfterPowerOn) {
  const Scenario sc =
      parse_scenario("duration = \"3m\"\n[expect]\nheap_growth_bytes = 0\n", "short.toml");
  ASSERT_EQ(sc.expect.heap_growth_bytes, 0u);
  const RunOutput out = run_reported(sc);
  EXPECT_EQ(out.exit_code, 1);
  const Json summary = Json::parse(out.summary_json);
  EXPECT_TRUE(summary["heap"]["growth_bytes"].is_null());
  bool seen = false;
  for (const Json& x : summary["expectations"]) {
    if (x["what"] == "heap growth 0 B") {
      seen = true;
      EXPECT_FALSE(x["ok"].get<bool>());
      EXPECT_NE(x["detail"].get<std::string>().find("no baseline"), std::string::npos);
    }
  }
  EXPECT_TRUE(seen);
}

TEST(HeapReport, TheGrowthBoundIsReadStrictly) {
  for (const char* bad : {"-1", "\"none\"", "1.5"}) {
    SCOPED_TRACE(bad);
    try {
      parse_scenario(std::string("[expect]\nheap_growth_bytes = ") + bad + "\n", "bad.toml");
      ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find("expect.heap_growth_bytes"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace sim::run
