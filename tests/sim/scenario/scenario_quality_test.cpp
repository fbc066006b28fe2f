// [quality], [[quality.constituent]] and [permit] read strictly: the settings as given, the
// defaults for the rest, and every impossible value refused where it stands.
#include <gtest/gtest.h>

#include <string>

#include "sim/scenario/scenario.h"

namespace sim::scenario {
namespace {

// Feeds short scenario texts to `parse_scenario` and checks the water quality and permit settings
// that come out, or the message of the refusal. This rating is put in front of nearly every text
// because `[quality]` is refused without one. Accepted values are compared after conversion, with
// durations in microseconds, and keys left out are compared with the defaults of the structs.
constexpr const char* kRating = "[rating]\nsection = \"vnotch\"\n";

std::string error_of(const std::string& text) {
  try {
    parse_scenario(text, "field.toml");
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "";
}

TEST(ScenarioQuality, ReadsTheCatchmentItsConstituentsAndThePermit) {
  // The text spreads the settings over several tables: the base flow window stands under `[site]`
  // but ends up in the quality settings, so both must be read before the result is complete.
  const Scenario sc = parse_scenario(std::string(kRating) + R"(
[site]
base_window = "12h"
[quality]
area_ha = 12.5
antecedent_dry_days = 2
runoff_begins_mm_h = 0.2
[[quality.constituent]]
name = "suspended_solids"
buildup_max_kg_ha = 30
[[quality.constituent]]
name = "nitrate"
unit = "mg N/L"
washoff_exponent = 0.8
base_mg_l = 1.5
[permit]
first_sample_within = "20m"
aliquots_per_hour = 4
dry_before = "48h"
composite_error_max = 0.15
)",
                                     "field.toml");
  ASSERT_TRUE(sc.world.quality);
  const world::QualityConfig& q = *sc.world.quality;
  EXPECT_DOUBLE_EQ(q.area_ha, 12.5);
  EXPECT_DOUBLE_EQ(q.antecedent_dry_days, 2);
  EXPECT_DOUBLE_EQ(q.runoff_begins_mm_h, 0.2);
  // Compared with a freshly built struct rather than a number, so changing the default in one
  // place does not break this check.
  EXPECT_DOUBLE_EQ(q.runoff_ends_mm_h, world::QualityConfig{}.runoff_ends_mm_h);
  // 12 h is 43200000000 us, more than 32 bits hold, so the product is formed in `unsigned long
  // long` from its first factor.
  EXPECT_EQ(q.base_window_us, 12ull * 3600 * 1000000);  // the site's base flow window
  ASSERT_EQ(q.constituents.size(), 2u);
  EXPECT_DOUBLE_EQ(q.constituents[0].buildup_max_kg_ha, 30);
  // The first constituent leaves this key out while the second sets 0.8; the default here shows
  // that one entry's values do not leak into the other.
  EXPECT_DOUBLE_EQ(q.constituents[0].washoff_exponent, world::Constituent{}.washoff_exponent);
  EXPECT_EQ(q.constituents[1].unit, "mg N/L");
  EXPECT_DOUBLE_EQ(q.constituents[1].base_mg_l, 1.5);
  EXPECT_EQ(sc.permit.first_sample_within_us, 20ull * 60 * 1000000);
  EXPECT_EQ(sc.permit.aliquots_per_hour, 4u);
  EXPECT_EQ(sc.permit.dry_before_us, 48ull * 3600 * 1000000);
  EXPECT_EQ(sc.permit.aliquot_spacing_us, PermitRule{}.aliquot_spacing_us);
  EXPECT_DOUBLE_EQ(sc.permit.composite_error_max, 0.15);
  // Without [quality] the water carries nothing and the run reports no quality.
  EXPECT_FALSE(parse_scenario(kRating, "field.toml").world.quality);
}

TEST(ScenarioQuality, RefusesWhatCannotBe) {
  const std::string r = kRating;
  // A limit may depend on another key: `runoff_ends_mm_h` of 0.5 is refused although
  // `runoff_begins_mm_h` is not given, because it is held against that key's default. Constituents
  // are numbered from 0 in messages, so the second "tss" is `constituent[1]`, and the error falls
  // on the repeat, not on the first use.
  const struct {
    std::string body, error;
  } cases[] = {
      {"[quality]\n", "field.toml:1:1: quality: needs the site's [rating]"},
      {r + "[quality]\narea_ha = 0\n", "field.toml:4:11: quality.area_ha: must be above 0"},
      {r + "[quality]\nrunoff_ends_mm_h = 0.5\n",
       "field.toml:4:20: quality.runoff_ends_mm_h: must be above 0 and at most runoff_begins_mm_h"},
      {r + "[quality]\nrunoff = 1\n", "field.toml:4:1: quality.runoff: unknown key"},
      {r + "[[quality.constituent]]\nunit = \"mg/L\"\n",
       "field.toml:3:1: quality.constituent[0].name: missing"},
      {r + "[[quality.constituent]]\nname = \"tss\"\n[[quality.constituent]]\nname = \"tss\"\n",
       "field.toml:6:8: quality.constituent[1].name: a second constituent of that name"},
      {r + "[[quality.constituent]]\nname = \"tss\"\nwashoff_exponent = 6\n",
       "field.toml:5:20: quality.constituent[0].washoff_exponent: must be 0..5"},
      {r + "[permit]\nfirst_sample_within = \"0s\"\n",
       "field.toml:4:23: permit.first_sample_within: must be 1m..1d"},
      {r + "[permit]\nspan_min = 1.5\n", "field.toml:4:12: permit.span_min: must be 0..1"},
      {r + "[permit]\nrule = 1\n", "field.toml:4:1: permit.rule: unknown key"},
  };
  for (const auto& c : cases) {
    const std::string e = error_of(c.body);
    // The position leads the message, so this prefix test checks line and column in each case and
    // leaves the rest of the wording free.
    EXPECT_EQ(e.rfind(c.error, 0), 0u) << "got: " << e << "\nwanted: " << c.error;
  }
}

}  // namespace
}  // namespace sim::scenario
