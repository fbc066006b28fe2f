// What the water carried, as data (summary.json's analysis.quality) and as words (summary.txt).
#include <cmath>
#include <cstdio>
#include <string>

#include "sim/analysis/analysis.h"
#include "words.h"

namespace sim::analysis {

namespace {

// Six significant places are more than a laboratory reports, and the same text on every host.
Json figure(double v) {
  // Reports the water quality results twice from the same analysis: quality_json gives storms,
  // rules and bottles in full, and quality_text gives a line per storm for the first constituent
  // and a line of pairs for each further one. Both give up early when the run follows no quality,
  // pass over storms without quality data, and count a storm as representative only if it also
  // qualifies. Values that are not finite become null in the data, since JSON has no number for
  // them.
  if (!std::isfinite(v)) return nullptr;
  char buf[40];
  // Going through text and back rounds to six significant digits and still leaves a number, not a
  // string, in the JSON: 1234.5678 becomes 1234.57.
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return std::stod(buf);
}

// Entries keep the order of the configured constituents, which is how a reader matches them to
// names. n must not exceed what c holds.
Json per_constituent(const Concentrations& c, size_t n) {
  Json out = Json::array();
  for (size_t i = 0; i < n; ++i) out.push_back(figure(c[i]));
  return out;
}

// Positive errors get an explicit plus sign and negative ones bring their own: 0.05 gives "+5.0 %"
// and -0.031 gives "-3.1 %". Zero has no sign.
std::string percent_text(double share) {
  if (!std::isfinite(share)) return "-";
  return (share > 0 ? "+" : "") + num_text(share * 100, 1) + " %";
}

}  // namespace

Json RunAnalysis::quality_json() const {
  if (!follows_quality()) return nullptr;
  const size_t n = cfg_.constituents.size();
  const PermitRule& p = cfg_.permit;
  Json constituents = Json::array();
  for (size_t i = 0; i < n; ++i) {
    // A list of units shorter than the list of names is allowed; the constituents beyond it get an
    // empty unit.
    constituents.push_back(Json{
        {"name", cfg_.constituents[i]},
        {"unit", i < cfg_.constituent_units.size() ? cfg_.constituent_units[i] : std::string()}});
  }
  Json storms = Json::array();
  uint64_t qualifying = 0, representative = 0;
  for (const SiteStorm& s : out_.storms) {
    if (!s.has_quality) continue;
    const StormQuality& q = s.quality;
    qualifying += q.qualifies ? 1 : 0;
    representative += q.qualifies && q.representative ? 1 : 0;
    Json hours = Json::array();
    // check_pace adds one entry to both lists for each hour, so one index serves both. A paced
    // stretch of two and a half hours gives three entries, the last with a reduced need.
    for (size_t h = 0; h < q.pace.per_hour.size(); ++h) {
      hours.push_back(Json{{"aliquots", q.pace.per_hour[h]}, {"needed", q.pace.needed[h]}});
    }
    // Null marks what could not be measured: the delay when there was no aliquot, and the spacing
    // when fewer than two were seen, for which check_pace leaves 0. The rules are listed one by
    // one beside rules_met so that a reader can see which of them failed.
    storms.push_back(Json{
        {"start_us", s.start_us},
        {"volume_m3", figure(q.volume_m3)},
        {"emc", per_constituent(q.emc, n)},
        {"composite", per_constituent(q.composite, n)},
        {"error", per_constituent(q.error, n)},
        {"aliquots", q.aliquots},
        {"composite_ml", figure(q.composite_ml)},
        {"first_aliquot_delay_s",
         q.pace.has_first ? Json(static_cast<double>(q.pace.first_delay_us) / 1e6) : Json()},
        {"paced_hours", hours},
        {"min_spacing_s",
         q.pace.min_spacing_us ? Json(static_cast<double>(q.pace.min_spacing_us) / 1e6) : Json()},
        {"span_share", figure(q.span_share)},
        {"dry_before_s", q.dry_before_us / 1000000},
        {"qualifies", q.qualifies},
        {"rules", Json{{"first_sample", q.pace.first_ok},
                       {"aliquots_per_hour", q.pace.pace_ok},
                       {"span", q.span_ok}}},
        {"rules_met", q.rules_met()},
        {"representative", q.representative},
        {"misses", quality_misses(s, p)}});
  }
  Json bottles = Json::array();
  // Bottles without an aliquot are kept here, while the text leaves them out.
  for (const BottleComposite& b : out_.bottles) {
    bottles.push_back(Json{{"from_us", b.from_us},
                           {"to_us", b.to_us},
                           {"taken", b.taken},
                           {"aliquots", b.aliquots},
                           {"ml", figure(b.ml)},
                           {"composite", per_constituent(b.conc, n)}});
  }
  return Json{{"constituents", constituents},
              {"permit", Json{{"first_sample_within_s", p.first_sample_within_us / 1000000},
                              {"aliquots_per_hour", p.aliquots_per_hour},
                              {"aliquot_spacing_s", p.aliquot_spacing_us / 1000000},
                              {"paced_over_s", p.paced_over_us / 1000000},
                              {"dry_before_s", p.dry_before_us / 1000000},
                              {"span_min", p.span_min},
                              {"composite_error_max", p.composite_error_max}}},
              {"aliquots", out_.aliquots.size()},
              {"qualifying_storms", qualifying},
              {"representative_storms", representative},
              {"storms", storms},
              {"bottles", bottles}};
}

std::string RunAnalysis::quality_text() const {
  if (!follows_quality()) return "";
  const size_t n = cfg_.constituents.size();
  // Read without a check, so at least one constituent must be configured by this point.
  const std::string& name = cfg_.constituents[0];
  const std::string unit = cfg_.constituent_units.empty() ? "" : " " + cfg_.constituent_units[0];
  uint64_t qualifying = 0, representative = 0;
  for (const SiteStorm& s : out_.storms) {
    qualifying += s.has_quality && s.quality.qualifies ? 1 : 0;
    representative += s.has_quality && s.quality.qualifies && s.quality.representative ? 1 : 0;
  }
  const PermitRule& p = cfg_.permit;
  const auto count = [](uint64_t k, const char* one, const char* many) {
    return std::to_string(k) + " " + (k == 1 ? one : many);
  };
  std::string out = "  quality      " + count(out_.aliquots.size(), "aliquot", "aliquots") + "; " +
                    count(qualifying, "qualifying storm", "qualifying storms") + " (" +
                    span_text(p.dry_before_us) + " dry before), " + std::to_string(representative) +
                    " sampled representatively (rules met, " + name + " within " +
                    num_text(p.composite_error_max * 100, 0) + " % of the event mean)\n";
  for (const SiteStorm& s : out_.storms) {
    if (!s.has_quality) continue;
    const StormQuality& q = s.quality;
    std::string l = "      " + utc_at(cfg_, s.start_us) + ": " + num_text(q.volume_m3, 0) +
                    " m3, event mean " + num_text(q.emc[0], 1) + unit;
    // Without aliquots there is no volume to divide by and composite_of returns a value that is
    // not a number, so the composite, its error and the delay are worded only when there is
    // something behind them.
    if (q.aliquots > 0) {
      l += ", composite " + num_text(q.composite[0], 1) + unit + " (" + percent_text(q.error[0]) +
           ") of " + std::to_string(q.aliquots) + " aliquots, the first " +
           span_text(q.pace.first_delay_us) + " after the rise, spanning " +
           num_text(q.span_share * 100, 0) + " % of the volume";
    } else {
      l += ", no aliquot";
    }
    // Not qualifying does not end the line: the rules are still judged and their misses listed,
    // though such a storm never enters the representative count.
    l += q.qualifies ? "" : "; not qualifying (" + span_text(q.dry_before_us) + " dry before)";
    const std::string misses = quality_misses(s, p);
    l += misses.empty() ? "; every rule met" : "; missed: " + misses;
    out += l + "\n";
  }
  // Starts at 1 because the first constituent has its figures in the storm lines above. Each pair
  // is event mean, then composite, as in 12.00/11.50, in the same order as those lines.
  for (size_t i = 1; i < n; ++i) {
    out += "      " + cfg_.constituents[i] + ":";
    for (const SiteStorm& s : out_.storms) {
      if (!s.has_quality) continue;
      out += " " + num_text(s.quality.emc[i], 2) + "/" + num_text(s.quality.composite[i], 2);
    }
    out += " (event mean/composite, storm by storm)\n";
  }
  // Only the first constituent's composite is given for a bottle; the data holds all of them.
  for (const BottleComposite& b : out_.bottles) {
    if (b.aliquots == 0) continue;
    out += "      bottle to " + utc_at(cfg_, b.to_us) + (b.taken ? " (swapped)" : " (at the end)") +
           ": " + std::to_string(b.aliquots) + " aliquots, " + num_text(b.ml, 0) + " mL, " +
           num_text(b.conc[0], 1) + unit + "\n";
  }
  return out;
}

}  // namespace sim::analysis
