// The plan's page: a headline, a table of the odds against the targets, and four plots.
#include "plan_html.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "sim/report/text_escape.h"

namespace sim::plan {

namespace {

std::string esc(const std::string& s) {
  return report::html_escape(s);
}

// Fixed notation, never an exponent. `snprintf` cuts the text to the buffer, so a number longer
// than 63 characters would lose its tail.
std::string fmt(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

// The settings as `key=value` words; with `varying`, only the keys whose value differs between
// combinations, so that the plots' labels stay short.
std::string label_of(const Json& settings, const std::vector<std::string>* varying = nullptr) {
  std::string s;
  for (const auto& [k, v] : settings.items()) {
    // A null `varying` keeps all the keys, while an empty list drops them all and leads to the
    // fallback text below.
    if (varying && std::find(varying->begin(), varying->end(), k) == varying->end()) continue;
    s += (s.empty() ? "" : " ") + k + "=" + v.get<std::string>();
  }
  return s.empty() ? "the scenario's own settings" : s;
}

// Takes a fraction, not a percentage: 0.925 gives "92.5 %". Null gives "-".
std::string percent(const Json& v) {
  return v.is_number() ? fmt(100 * v.get<double>(), 1) + " %" : "-";
}

// A target's state as the page shows it, with the seeds likely to decide an undecided one.
std::string state_html(const Json& verdict) {
  // Any state other than the two tested below is shown as undecided. Both "state" and
  // "seeds_to_decide" must exist in the verdict, even if the latter is null, because `[]` on a
  // const Json does not add a missing key.
  const std::string s = verdict["state"].get<std::string>();
  if (s == "met") return "<span class=\"yes\">met</span>";
  if (s == "not met") return "<span class=\"no\">not met</span>";
  return "<span class=\"undecided\">undecided</span>" +
         (verdict["seeds_to_decide"].is_number()
              ? " <small>(about " + verdict["seeds_to_decide"].dump() +
                    (verdict["seeds_to_decide"] == 1 ? " more seed" : " more seeds") +
                    " would decide it)</small>"
              : std::string(" <small>(no estimate of the seeds to decide it)</small>"));
}

// The odds, and when the plan has a target for them, its verdict.
std::string odds_cell(const Json& o, const Json& verdict) {
  // A combination without a target for these odds has a null verdict from `verdict_of`, and its
  // cell then carries no state.
  const std::string state = verdict.is_object() ? "<br>" + state_html(verdict) : "";
  // Without cases there is no share to print, but the verdict still is, so a target never vanishes
  // from the table.
  if (!o["p"].is_number()) return "<td>no cases" + state + "</td>";
  return "<td>" + percent(o["p"]) + " <small>(" + percent(o["low"]) + "–" + percent(o["high"]) +
         ", " + o["k"].dump() + " of " + o["n"].dump() + ")</small>" + state + "</td>";
}

std::string every_target_html(const std::string& state) {
  if (state == "met") return "<span class=\"yes\">yes</span>";
  if (state == "not met") return "<span class=\"no\">no</span>";
  return "<span class=\"undecided\">undecided</span>";
}

// Gives the verdict by reference, or a shared null when the plan has no such target. The
// `contains` test is needed because `[]` on a const Json requires the key to be present. Callers
// test the result with `is_object`.
const Json& verdict_of(const Json& combination, const char* key) {
  static const Json kNone;
  const Json& t = combination["targets"];
  return t.contains(key) ? t[key] : kNone;
}

// Horizontal bars, one a combination: a value, optional whiskers, an optional target line.
struct Bar {
  // NAN marks a figure as absent: without a value the row reads "none", and without a low end the
  // whisker is left out.
  double value = NAN, low = NAN, high = NAN;
};

// Needs `max` above zero, because values are divided by it, and at least as many labels as bars,
// because they are matched by index. A NAN target draws no target line.
std::string bars_svg(const std::string& title, const std::string& unit,
                     const std::vector<std::string>& labels, const std::vector<Bar>& bars,
                     double max, double target) {
  const int row = 22, left = 320, width = 420, top = 28;
  // The height grows with the number of bars: three bars give 28 + 66 + 30 = 124 units, the last
  // 30 being room for the tick labels and the unit.
  const int h = top + row * static_cast<int>(bars.size()) + 30;
  // Maps a value to a horizontal position. With `max` 1, the value 0.5 lands at 320 + 210 = 530.
  // Values beyond `max` are held at 740, the right edge, so a bar, whisker or target off the scale
  // still stays inside the plot.
  const auto x = [&](double v) {
    return left + static_cast<double>(width) * std::clamp(v / max, 0.0, 1.0);
  };
  std::string s = "<svg class=\"plot\" viewBox=\"0 0 " + std::to_string(left + width + 40) + " " +
                  std::to_string(h) + "\" role=\"img\" aria-label=\"" + esc(title) + "\">";
  s += "<text x=\"4\" y=\"16\" class=\"title\">" + esc(title) + "</text>";
  // Five grid lines at quarters of the scale. Scales under 10 get two decimals, as whole numbers
  // would make the ticks of a 0 to 1 share read alike.
  for (int t = 0; t <= 4; ++t) {
    const double v = max * t / 4.0;
    const std::string xs = fmt(x(v), 1);
    s += "<line x1=\"" + xs + "\" y1=\"" + std::to_string(top - 4) + "\" x2=\"" + xs + "\" y2=\"" +
         std::to_string(h - 26) + "\" class=\"grid\"/>";
    s += "<text x=\"" + xs + "\" y=\"" + std::to_string(h - 12) + "\" class=\"tick\">" +
         fmt(v, max < 10 ? 2 : 0) + "</text>";
  }
  s += "<text x=\"" + std::to_string(left + width) + "\" y=\"" + std::to_string(h - 1) +
       "\" class=\"tick\">" + esc(unit) + "</text>";
  for (size_t i = 0; i < bars.size(); ++i) {
    const int y = top + row * static_cast<int>(i);
    s += "<text x=\"" + std::to_string(left - 6) + "\" y=\"" + std::to_string(y + 15) +
         "\" class=\"label\">" + esc(labels[i]) + "</text>";
    const Bar& b = bars[i];
    // The test has to come before any geometry, since a NAN would be printed into the coordinates.
    // Leaving the row here also skips its whisker.
    if (std::isnan(b.value)) {
      s += "<text x=\"" + std::to_string(left + 4) + "\" y=\"" + std::to_string(y + 15) +
           "\" class=\"tick\">none</text>";
      continue;
    }
    // `x` already includes the left margin, so it is taken off again to get a width.
    s += "<rect x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(y + 4) + "\" width=\"" +
         fmt(x(b.value) - left, 1) + "\" height=\"14\" class=\"bar\"><title>" + esc(labels[i]) +
         ": " + fmt(b.value, 3) + "</title></rect>";
    // Only the low end is tested, so a caller that sets `low` must set `high` too.
    if (!std::isnan(b.low)) {
      s += "<line x1=\"" + fmt(x(b.low), 1) + "\" y1=\"" + std::to_string(y + 11) + "\" x2=\"" +
           fmt(x(b.high), 1) + "\" y2=\"" + std::to_string(y + 11) + "\" class=\"whisker\"/>";
    }
  }
  // Added after the bars because SVG paints in document order, which keeps the target visible
  // across them.
  if (!std::isnan(target)) {
    const std::string xs = fmt(x(target), 1);
    s += "<line x1=\"" + xs + "\" y1=\"" + std::to_string(top - 6) + "\" x2=\"" + xs + "\" y2=\"" +
         std::to_string(h - 26) + "\" class=\"target\"/>";
  }
  return s + "</svg>\n";
}

// Turns null into NAN, which survives the later arithmetic: `num(null) / 60` is still NAN, and the
// bar reads "none".
double num(const Json& v) {
  return v.is_number() ? v.get<double>() : NAN;
}

// The delay's verdict under its figures: the interval of its 90th percentile and the state.
std::string delay_verdict(const Json& v) {
  // The bounds are in seconds and are shown in minutes, so 5400 reads "90.0". A null low end means
  // that no interval could be given, and `high` is then not read.
  if (!v.is_object()) return "";
  return "<br><small>90 %: " +
         (v["low"].is_number()
              ? fmt(num(v["low"]) / 60, 1) + "–" + fmt(num(v["high"]) / 60, 1) + " min"
              : std::string("too few to bound")) +
         "</small> " + state_html(v);
}

// --- the battery and the air ---

bool any_brown_out(const Json& combos) {
  for (const Json& c : combos) {
    // `k` may be null, on which `get` would throw, so its type is tested first.
    if (c["brown_out_before_visit"]["k"].is_number() &&
        c["brown_out_before_visit"]["k"].get<uint64_t>() > 0) {
      return true;
    }
  }
  return false;
}

// Decimal megabytes of 1,000,000 bytes: 12345678 gives "12.35 MB".
std::string megabytes(const Json& bytes) {
  return bytes.is_number() ? fmt(bytes.get<double>() / 1e6, 2) + " MB" : "-";
}

std::string energy_targets_html(const Json& targets) {
  std::string o;
  if (targets.contains("brown_out_before_visit_max")) {
    o += "<li>the battery browns the device out before the technician's visit: at most " +
         percent(targets["brown_out_before_visit_max"]) + "</li>";
  }
  if (targets.contains("data_month_max_bytes")) {
    o += "<li>the data a month (30 days), the mean of the runs: at most " +
         megabytes(targets["data_month_max_bytes"]) + " (its 95 % interval by Student's t)</li>";
  }
  return o;
}

// A combination's brown-outs between visits and data a month (the mean of its runs with its
// 95 % interval; the largest run), each with its verdict: cells of the combinations' table.
const char* const kEnergyHeads =
    "<th>brown-out before the visit</th><th>data a month (mean, 95 %; largest run)</th>";

// Returns exactly two cells, in the order of `kEnergyHeads`; a change to one needs the same change
// in the other, or the later columns of the table shift. The largest run is printed beside the
// interval but takes no part in it.
std::string energy_cells_html(const Json& c) {
  const Json& d = c["data_month_bytes"];
  const Json& v = verdict_of(c, "data_month");
  return odds_cell(c["brown_out_before_visit"], verdict_of(c, "brown_out_before_visit")) + "<td>" +
         megabytes(d["mean"]) +
         (d["low"].is_number()
              ? " <small>(" + megabytes(d["low"]) + "–" + megabytes(d["high"]) + ")</small>"
              : std::string()) +
         "; " + megabytes(d["max"]) + (v.is_object() ? "<br>" + state_html(v) : "") + "</td>";
}

// Are the samples any good: a table of each combination's representative storms and the
// composite's error, and their bars. Nothing when no run followed what the water carried.
std::string quality_section(const Json& combos, const std::vector<std::string>& labels,
                            const Json& targets) {
  bool any = false;
  // `n` must be a number in each combination, since `get` throws on null. One combination with a
  // counted storm is enough to show the section for them all.
  for (const Json& c : combos) any = any || c["representative"]["n"].get<uint64_t>() > 0;
  if (!any) return "";
  std::string h =
      "<h2>Samples representative of the storm</h2>\n<p>Of the qualifying storms (the permit's "
      "dry time before them), the share sampled representatively: every rule of the permit met "
      "(the first aliquot soon enough after the rise, enough aliquots each hour, the share of the "
      "storm's volume spanned) and the composite within the permit's error of the event mean. The "
      "composite's error is its distance from the event mean as a share of it, over the "
      "qualifying storms with a composite.</p>\n<table><tr><th>settings</th><th>sampled "
      "representatively</th><th>composite's error (median)</th><th>composite's error (90 "
      "%)</th></tr>\n";
  // `at` picks the statistic within the composite's error and `key` the verdict that goes with it,
  // so one lambda serves both the median and the 90th percentile columns.
  const auto error_cell = [](const Json& c, const char* at, const char* key) {
    const Json& v = verdict_of(c, key);
    std::string cell = "<td>" + percent(c["composite_error"][at]);
    if (v.is_object()) {
      cell += "<br><small>" +
              (v["low"].is_number() ? percent(v["low"]) + "–" + percent(v["high"])
                                    : std::string("too few to bound")) +
              "</small> " + state_html(v);
    }
    return cell + "</td>";
  };
  std::vector<Bar> share, errors;
  // Starting at 0.1 keeps the plot's scale above zero when no combination has an error figure.
  double error_max = 0.1;
  for (const Json& c : combos) {
    h += "<tr><td>" + esc(label_of(c["settings"])) + "</td>" +
         odds_cell(c["representative"], verdict_of(c, "representative")) +
         error_cell(c, "median", "composite_error_median") +
         error_cell(c, "p90", "composite_error_p90") + "</tr>\n";
    const Json& o = c["representative"];
    share.push_back({num(o["p"]), num(o["low"]), num(o["high"])});
    const Json& e = c["composite_error"];
    // The whisker starts at the median, where the bar ends, and runs on to the 90th percentile, so
    // it reads as an extension of the bar and not as an interval around it.
    errors.push_back({num(e["median"]), num(e["median"]), num(e["p90"])});
    if (e["p90"].is_number()) error_max = std::max(error_max, num(e["p90"]));
  }
  h += "</table>\n";
  // A target the plan does not set becomes NAN, which `bars_svg` takes as no line.
  const auto target_of = [&](const char* key) {
    return targets.contains(key) ? num(targets[key]) : NAN;
  };
  h += bars_svg("Qualifying storms sampled representatively", "share", labels, share, 1.0,
                target_of("representative_min"));
  // The scale leaves at least a tenth of headroom and is then rounded up to a full tenth: a
  // largest error of 0.23 gives 2.53, then 3, then 0.3. The target is not considered, so one of
  // 0.4 would be drawn at the right edge.
  h += "<p>The composite's error: the median (bar), up to the 90th percentile (black), the "
       "target for the 90th percentile (red).</p>\n" +
       bars_svg("Composite's error against the event mean", "share of the mean", labels, errors,
                std::ceil(error_max * 11) / 10, target_of("composite_error_p90_max"));
  return h;
}

}  // namespace

// Builds the whole page as one string and changes neither argument. The keys read with `[]` must
// be present, while the targets are optional and go through `contains`. The order of `combos`
// matters, because the plan refers to combinations by their index in it.
std::string plan_html(const Json& plan, const Json& combos) {
  const Json& meta = plan["plan"];
  std::string h =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Season plan: " +
      esc(meta["name"].get<std::string>()) +
      "</title>\n<style>body{font:14px sans-serif;margin:24px;max-width:1100px;color:#222}"
      "table{border-collapse:collapse;margin:8px 0 20px}td,th{border:1px solid #ccc;padding:4px "
      "8px;text-align:left;vertical-align:top}th{background:#f3f3f3}.yes{color:#176f2c;font-weight:"
      "bold}.no{color:#b3261e}.undecided{color:#8a5a00;font-weight:bold}.warn{background:#fff4e5;"
      "border:1px solid #e0a040;padding:8px}"
      "svg.plot{width:100%;max-width:800px;display:block;margin:6px 0 22px}.title{font-weight:bold}"
      ".tick{font-size:11px;fill:#555;text-anchor:middle}.label{font-size:12px;text-anchor:end}"
      ".grid{stroke:#e4e4e4}.bar{fill:#4a7fb5}.whisker{stroke:#111;stroke-width:2}"
      ".target{stroke:#c0392b;stroke-width:2;stroke-dasharray:5 3}</style></head><body>\n";
  // With more than one round the number of runs is only an upper limit, since later rounds leave
  // out the combinations that are already decided.
  h += "<h1>Season plan: " + esc(meta["name"].get<std::string>()) + "</h1>\n<p>Base scenario " +
       esc(meta["scenario"].get<std::string>()) + ", a season of " +
       esc(meta["season"].get<std::string>()) + ", " + meta["seeds"].dump() +
       " seeded runs of each of " + std::to_string(combos.size()) + " combinations of settings (" +
       meta["tasks"].dump() + (plan["rounds"]["seeds"].size() > 1 ? " runs at most" : " runs") +
       "). Each run draws its own storms and network faults from its seed. The odds "
       "are shares of the cases counted (storms, bottle periods between visits, runs), with a "
       "95 % interval (Wilson) in brackets. A target is met only when its whole interval lies on "
       "the target's side, not met when the whole interval lies on the other side, and "
       "undecided otherwise.</p>\n";
  const Json& rounds = plan["rounds"];
  const Json& runs = plan["runs"];
  // A plan with a single round has no schedule to explain, so the paragraph is left out.
  if (rounds["seeds"].size() > 1) {
    std::string seeds;
    for (const Json& n : rounds["seeds"]) seeds += (seeds.empty() ? "" : ", ") + n.dump();
    h += "<p>In rounds of " + seeds +
         " seeds a combination, each after the first only for the combinations with a target "
         "still undecided: " +
         runs["taken"].dump() + " runs in " + rounds["merged"].dump() + " of " +
         std::to_string(rounds["seeds"].size()) + " rounds, against " + runs["fixed_seeds"].dump() +
         " at a fixed " + runs["seeds"].dump() + " seeds.";
    // `due` is an object only when a round is due; its members are not touched otherwise.
    if (rounds["due"].is_object()) {
      h += " Round " + rounds["due"]["round"].dump() + " is due: " + rounds["due"]["tasks"].dump() +
           " runs.";
    }
    h += "</p>\n";
  }
  // Warns the reader before the figures, since an incomplete plan still gets its full tables and
  // plots from the runs at hand.
  if (!plan["complete"].get<bool>()) {
    h += "<p class=\"warn\">Not complete: " + std::to_string(plan["missing_tasks"].size()) +
         " tasks without a result and " + std::to_string(plan["failed_tasks"].size()) +
         " failed. The figures below count only the runs that finished.</p>\n";
  }
  const Json& targets = meta["targets"];
  // Collects one list item for each target that is set, so that the heading and its list can be
  // dropped together when there are none.
  std::string wanted;
  if (targets.contains("storms_sampled_min")) {
    wanted += "<li>a storm gets at least one sample: at least " +
              percent(targets["storms_sampled_min"]) + "</li>";
  }
  if (targets.contains("bottle_full_before_visit_max")) {
    wanted += "<li>the bottle is full before the technician's visit: at most " +
              percent(targets["bottle_full_before_visit_max"]) + "</li>";
  }
  if (targets.contains("halt_max")) {
    wanted += "<li>the device halts in error during a season: at most " +
              percent(targets["halt_max"]) + "</li>";
  }
  if (targets.contains("near_miss_max")) {
    wanted += "<li>a pump phase comes within 5 % of its time limit during a season: at most " +
              percent(targets["near_miss_max"]) + "</li>";
  }
  if (targets.contains("first_sample_delay_p90_max_s")) {
    // The target is given in seconds and shown in minutes: 1800 gives "30.0".
    wanted += "<li>nine storms sampled in ten get their first sample within " +
              fmt(num(targets["first_sample_delay_p90_max_s"]) / 60, 1) +
              " min of the rise (the 90th percentile of the delay, its 95 % interval by order "
              "statistics)</li>";
  }
  wanted += energy_targets_html(targets);
  if (targets.contains("representative_min")) {
    wanted +=
        "<li>a qualifying storm is sampled representatively (every rule of the permit met, "
        "the composite within its error of the event mean): at least " +
        percent(targets["representative_min"]) + "</li>";
  }
  for (const auto& [key, words] : {std::pair{"composite_error_median_max", "half"},
                                   std::pair{"composite_error_p90_max", "nine in ten"}}) {
    if (targets.contains(key)) {
      wanted += std::string("<li>") + words + " of the composites lie within " +
                percent(targets[key]) + " of their storm's event mean</li>";
    }
  }
  if (!wanted.empty()) h += "<p>Targets:</p><ul>" + wanted + "</ul>\n";
  const Json& meeting = plan["meeting_every_target"];
  // Without targets there is nothing to meet or to decide, so neither the headline nor the
  // undecided list is written.
  if (!targets.empty()) {
    if (meeting.empty()) {
      h += "<p><b>No combination meets every target at 95 %.</b></p>\n";
    } else {
      h += "<p><b>Meeting every target at 95 %:</b></p><ul>";
      // The entries are indices into `combos`, not combinations. The label shows all the settings
      // here, because the headline has to be readable without the plots.
      for (const Json& c : meeting)
        h += "<li>" + esc(label_of(combos[c.get<size_t>()]["settings"])) + "</li>";
      h += "</ul>\n";
    }
    const Json& undecided = plan["undecided"];
    // Listed apart from the headline, so that "no combination meets every target" is not read as a
    // final no while some are still open.
    if (!undecided.empty()) {
      h += "<p><b>Undecided</b> (more seeds would tell):</p><ul>";
      for (const Json& c : undecided)
        h += "<li>" + esc(label_of(combos[c.get<size_t>()]["settings"])) + "</li>";
      h += "</ul>\n";
    }
  }
  // The heads must stay in step with the cells of the rows built below; the two energy columns
  // come from `kEnergyHeads`.
  h += "<table><tr><th>settings</th><th>runs</th><th>storms sampled</th><th>bottle full before "
       "the visit</th><th>halted</th><th>near miss</th><th>first sample after the rise (median, 90 "
       "%)</th>" +
       std::string(kEnergyHeads) +
       "<th>telemetry delivered</th><th>Dash online</th><th>every target met (95 %)</th></tr>\n";
  // One row a combination. The number of failed runs appears only when it is not zero, and the
  // last cell is "-" for a plan without targets, so that it is not taken for a verdict.
  for (const Json& c : combos) {
    const Json& d = c["first_sample_delay_s"];
    h += "<tr><td>" + esc(label_of(c["settings"])) + "</td><td>" + c["runs"].dump() +
         (c["failed"].get<uint64_t>() ? " (" + c["failed"].dump() + " failed)" : "") + "</td>" +
         odds_cell(c["storms_sampled"], verdict_of(c, "storms_sampled")) +
         odds_cell(c["bottle_full_before_visit"], verdict_of(c, "bottle_full_before_visit")) +
         odds_cell(c["halt"], verdict_of(c, "halt")) +
         odds_cell(c["near_miss"], verdict_of(c, "near_miss")) + "<td>" +
         (d["median"].is_number()
              ? fmt(num(d["median"]) / 60, 0) + " min, " + fmt(num(d["p90"]) / 60, 0) + " min"
              : "-") +
         delay_verdict(verdict_of(c, "first_sample_delay_p90")) + "</td>" + energy_cells_html(c) +
         "<td>" + percent(c["telemetry_delivered"]) + "</td><td>" +
         percent(c["dash_online_fraction"]) + "</td><td>" +
         (targets.empty() ? "-" : every_target_html(c["state"].get<std::string>())) +
         "</td></tr>\n";
  }
  h += "</table>\n";

  // Only grid axes with more than one value tell the combinations apart. With three values on one
  // axis and one on another, the plots' labels name the first axis alone.
  std::vector<std::string> varying;
  for (const Json& axis : meta["grid"]) {
    if (axis["values"].size() > 1) varying.push_back(axis["key"].get<std::string>());
  }
  std::vector<std::string> labels;
  // Built in the order of `combos`, as are the bars of each plot below, so that label and bar
  // match by index.
  for (const Json& c : combos) labels.push_back(label_of(c["settings"], &varying));
  // Works for any member that holds `p`, `low` and `high`. Null odds become NAN and show as
  // "none", not as a bar of length zero.
  const auto odds_bars = [&](const char* key) {
    std::vector<Bar> out;
    for (const Json& c : combos) {
      const Json& o = c[key];
      out.push_back({num(o["p"]), num(o["low"]), num(o["high"])});
    }
    return out;
  };
  const auto target_of = [&](const char* key) {
    return targets.contains(key) ? num(targets[key]) : NAN;
  };
  h += "<h2>Storms sampled</h2>\n<p>The share of the site's storms (rises above the base flow "
       "by the scenario's [site] rule, whatever the threshold tried) with at least one sample "
       "(bar), its 95 % interval (black) and the target (red).</p>\n" +
       bars_svg("Storms sampled", "share", labels, odds_bars("storms_sampled"), 1.0,
                target_of("storms_sampled_min"));
  std::vector<Bar> delay;
  // The floor of 1 keeps the scale above zero when no combination has a delay to show.
  double delay_max = 1;
  for (const Json& c : combos) {
    const Json& d = c["first_sample_delay_s"];
    // Seconds become minutes here, and `delay_max` is in minutes too. As in the plot of the
    // composite's error, the whisker runs from the bar's end to the 90th percentile.
    delay.push_back({num(d["median"]) / 60, num(d["median"]) / 60, num(d["p90"]) / 60});
    if (d["p90"].is_number()) delay_max = std::max(delay_max, num(d["p90"]) / 60);
  }
  // The scale is the largest 90th percentile plus a tenth, rounded up: 42 minutes give 46.2 and so
  // 47.
  h += "<h2>First sample after the water rose</h2>\n<p>Minutes from the threshold crossing to "
       "the first sample: the median (bar), up to the 90th percentile (black).</p>\n" +
       bars_svg("First sample after the rise", "minutes", labels, delay, std::ceil(delay_max * 1.1),
                NAN);
  std::vector<Bar> full;
  double full_max = 1;
  for (const Json& c : combos) {
    const Json& d = c["bottle_full_day"];
    // Here the whisker lies over the bar, from the earliest full bottle to the median. Nothing
    // drawn goes past the median, so the medians alone set the scale.
    full.push_back({num(d["median"]), num(d["min"]), num(d["median"])});
    if (d["median"].is_number()) full_max = std::max(full_max, num(d["median"]));
  }
  h += "<h2>When the bottle is full</h2>\n<p>Days from a visit (or power-on) to a full bottle, "
       "for the periods that filled: the median (bar), from the earliest (black). A bar shorter "
       "than the visit interval is a bottle full before the technician comes. The bottle counts "
       "as full from the first cycle the firmware refuses for lack of room (its count of samples "
       "against V5) or when the real bottle reaches its capacity, whichever comes first.</p>\n" +
       bars_svg("Days to a full bottle", "days", labels, full, std::ceil(full_max * 1.1), NAN);
  h += "<h2>Halts</h2>\n<p>The share of runs that halted in error (bar), its 95 % interval "
       "(black) and the target (red).</p>\n" +
       bars_svg("Runs halted", "share", labels, odds_bars("halt"), 1.0, target_of("halt_max"));
  h += "<h2>Near misses</h2>\n<p>The share of runs in which a prime, sample or purge ended "
       "within its time limit but took 95 % of it or more (bar): no fault, but a little more "
       "would have halted the device. Its 95 % interval (black) and the target (red).</p>\n" +
       bars_svg("Runs with a near miss", "share", labels, odds_bars("near_miss"), 1.0,
                target_of("near_miss_max"));
  // Left out when no target asks for it and no brown-out was counted, as each bar would then be
  // zero or "none". A target alone is enough to show it, so that the reader sees it was looked at.
  if (targets.contains("brown_out_before_visit_max") || any_brown_out(combos)) {
    h += "<h2>Brown-outs</h2>\n<p>The share of periods between visits (or to the season's end) "
         "in which the battery browned the device out (bar), its 95 % interval (black) and the "
         "target (red).</p>\n" +
         bars_svg("Periods with a brown-out", "share", labels, odds_bars("brown_out_before_visit"),
                  1.0, target_of("brown_out_before_visit_max"));
  }
  // Gets the short labels for its plots, while its table writes out the full settings. It adds
  // nothing when no combination has a storm counted for representative sampling.
  h += quality_section(combos, labels, targets);
  return h + "</body></html>\n";
}

}  // namespace sim::plan
