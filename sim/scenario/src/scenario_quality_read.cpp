// [quality]: the catchment and its constituents; [permit]: the rules a storm's samples meet.
#include "scenario_quality_read.h"

#include <set>
#include <string>

namespace sim::scenario::quality_read {

namespace {

// Turns the [quality] and [permit] tables into config structs that start out with their defaults,
// so an optional key left out of the file keeps its default. A value is checked before it is
// stored, and a bad one goes to r.fail together with its node and key. read_quality hands each
// constituent table to read_constituent and checks by itself what concerns the whole list, its
// length and its names. The lines after a failed check use the value freely, so they rely on
// r.fail not returning.
constexpr TimeUs kMinute = 60ull * 1000000;
constexpr TimeUs kDay = 24 * 60 * kMinute;

world::Constituent read_constituent(Reader& r) {
  world::Constituent c;
  const auto name = r.string("name");
  if (!name) r.fail(r.node(), "name", "missing: what the water carries, such as \"nitrate\"");
  if (name->empty() || name->size() > 40) {
    r.fail(*r.node().get("name"), "name", "must be 1..40 characters");
  }
  c.name = *name;
  if (auto v = r.string("unit")) {
    if (v->empty() || v->size() > 16)
      r.fail(*r.node().get("unit"), "unit", "must be 1..16 characters");
    c.unit = *v;
  }
  // Each row ties a key to the address of its field in `c`, so a new figure needs only a row here.
  // The pointers hold only while `c` lives, which is why the table stays local.
  struct Key {
    const char* key;
    double* value;
    double lo, hi;
    const char* range;
  } keys[] = {
      {"buildup_max_kg_ha", &c.buildup_max_kg_ha, 0, 1e5, "must be 0..100000 kg/ha"},
      {"buildup_per_day", &c.buildup_per_day, 0, 100, "must be 0..100 a day"},
      {"washoff_coefficient", &c.washoff_coefficient, 0, 1000, "must be 0..1000 an hour"},
      {"washoff_exponent", &c.washoff_exponent, 0, 5, "must be 0..5"},
      {"washoff_spread", &c.washoff_spread, 0, 3, "must be 0..3 (deviation of ln C1)"},
      {"base_mg_l", &c.base_mg_l, 0, 1e6, "must be 0..1000000 in the constituent's unit"},
  };
  for (const Key& k : keys) {
    if (auto v = r.number(k.key, k.lo, k.hi, k.range)) *k.value = *v;
  }
  r.finish();
  return c;
}

}  // namespace

world::QualityConfig read_quality(Reader& r) {
  world::QualityConfig q;
  // The low bound passed to number() lets 0 through although the message excludes it, so zero is
  // refused by a check of its own.
  if (auto v = r.number("area_ha", 0, 1e6, "must be above 0 and at most 1000000 ha")) {
    if (*v <= 0) r.fail(*r.node().get("area_ha"), "area_ha", "must be above 0 ha");
    q.area_ha = *v;
  }
  if (auto v = r.number("antecedent_dry_days", 0, 3650, "must be 0..3650 days")) {
    q.antecedent_dry_days = *v;
  }
  if (auto v = r.number("runoff_begins_mm_h", 0, 1000, "must be above 0 and at most 1000 mm/h")) {
    if (*v <= 0)
      r.fail(*r.node().get("runoff_begins_mm_h"), "runoff_begins_mm_h", "must be above 0 mm/h");
    q.runoff_begins_mm_h = *v;
  }
  if (auto v = r.number("runoff_ends_mm_h", 0, 1000, "must be above 0 and at most 1000 mm/h")) {
    // Must be read after runoff_begins_mm_h, since its upper limit is the figure stored there, or
    // the default 0.05 if the file gives none: 0.1 alone is refused.
    if (*v <= 0 || *v > q.runoff_begins_mm_h) {
      r.fail(*r.node().get("runoff_ends_mm_h"), "runoff_ends_mm_h",
             "must be above 0 and at most runoff_begins_mm_h");
    }
    q.runoff_ends_mm_h = *v;
  }
  std::vector<Reader> list = r.tables("constituent");
  if (list.size() > world::kMaxConstituents) {
    r.fail(*r.node().get("constituent"), "constituent",
           "at most " + std::to_string(world::kMaxConstituents) + " constituents");
  }
  // The config starts with one default constituent. The first table listed replaces it rather than
  // joining it; with none listed the default stays.
  if (!list.empty()) q.constituents.clear();
  std::set<std::string> names;
  for (Reader& c : list) {
    q.constituents.push_back(read_constituent(c));
    // insert() reports false when the name is already in the set, so the later of two equal names
    // gets the message. Case counts: "Nitrate" and "nitrate" are two names.
    if (!names.insert(q.constituents.back().name).second) {
      c.fail(*c.node().get("name"), "name", "a second constituent of that name");
    }
  }
  return q;
}

PermitRule read_permit(Reader& r) {
  PermitRule p;
  // Both ends are allowed, and an absent key leaves `to` alone. For paced_over, "5m" is 300000000
  // us, below the 600000000 of 10 minutes, and fails.
  const auto span = [&](const char* key, TimeUs lo, TimeUs hi, const char* range, uint64_t& to) {
    if (auto v = r.duration(key)) {
      if (*v < lo || *v > hi) r.fail(*r.node().get(key), key, range);
      to = *v;
    }
  };
  span("first_sample_within", kMinute, kDay, "must be 1m..1d", p.first_sample_within_us);
  span("paced_over", 10 * kMinute, 2 * kDay, "must be 10m..2d", p.paced_over_us);
  span("aliquot_spacing", 0, 6 * 60 * kMinute, "must be 0s..6h", p.aliquot_spacing_us);
  span("dry_before", 0, 365 * kDay, "must be 0s..365d", p.dry_before_us);
  if (auto v = r.integer("aliquots_per_hour", 0, 60, "must be 0..60")) {
    p.aliquots_per_hour = static_cast<uint32_t>(*v);
  }
  if (auto v = r.number("span_min", 0, 1, "must be 0..1 (a share of the storm's volume)")) {
    p.span_min = *v;
  }
  if (auto v = r.number("composite_error_max", 0, 10, "must be 0..10 (a share of the mean)")) {
    p.composite_error_max = *v;
  }
  return p;
}

}  // namespace sim::scenario::quality_read
