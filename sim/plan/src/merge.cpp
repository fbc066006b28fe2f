// The results of a plan, combination by combination.
#include "sim/plan/merge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <tuple>

#include <unistd.h>

#include "plan_html.h"
#include "sim/plan/files.h"
#include "sim/plan/tasks.h"
#include "sim/plan/verdict.h"
#include "sim/report/text_escape.h"
#include "sim/scenario/time_text.h"

namespace sim::plan {

namespace {

namespace fs = std::filesystem;

// A missing key or a non-object gives one shared null instead of an exception, so lookups can be
// chained: the at_s of a null halt is null too. Looping over that null runs zero times, which the
// loops over storms and periods rely on. The reference points into the given value, which must
// outlive it.
const Json& member(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  const auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// A count of a result: its member, 0 when unknown (null).
uint64_t count_of(const Json& j, const char* key) {
  const Json& v = member(j, key);
  // A negative or fractional number also counts as 0, since only unsigned whole numbers are
  // accepted.
  return v.is_number_unsigned() ? v.get<uint64_t>() : 0;
}

// Six places: enough for any odds, and the same text on every host.
Json six(double v) {
  return std::round(v * 1e6) / 1e6;
}

// The list is taken by value, so sorting it leaves the caller's order alone. The result is
// interpolated between the two nearest ranks: for 10, 20, 40 and q 0.9 the rank is 1.8, so it is
// 20 + 20 * 0.8 = 36. An empty list gives NAN, which maybe() turns into null.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(at));
  // Capped at the last index, so that a single value or q = 1 does not read past the end.
  const size_t hi = std::min(v.size() - 1, lo + 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

Json maybe(double v) {
  return std::isnan(v) ? Json() : six(v);
}

Json odds_json(const Odds& o) {
  // With no trials the odds are unknown, so the proportion and its bounds are null rather than 0,
  // which would read as "it did not happen".
  if (o.n == 0)
    return Json{{"k", 0}, {"n", 0}, {"p", nullptr}, {"low", nullptr}, {"high", nullptr}};
  const Interval iv = published(wilson_interval(o.k, o.n));
  return Json{{"k", o.k}, {"n", o.n}, {"p", six(o.p())}, {"low", iv.low}, {"high", iv.high}};
}

// The runs' data a month: their mean with its 95 % interval, and the largest.
Json data_month_json(const std::vector<double>& months) {
  if (months.empty())
    return Json{{"mean", nullptr}, {"low", nullptr}, {"high", nullptr}, {"max", nullptr}};
  double sum = 0;
  for (double m : months) sum += m;
  // Both start as null and stay so when mean_interval gives no interval; the mean and the largest
  // value are still written.
  Json low, high;
  if (const std::optional<Interval> iv = mean_interval(months)) {
    const Interval shown = published(*iv);
    low = shown.low;
    high = shown.high;
  }
  return Json{{"mean", six(sum / static_cast<double>(months.size()))},
              {"low", low},
              {"high", high},
              {"max", *std::max_element(months.begin(), months.end())}};
}

using report::csv_field;

// Null becomes an empty field, so an unknown value stays distinct from 0. Only strings need CSV
// escaping.
std::string csv_value(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return csv_field(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  return v.dump();
}

// The running totals of one combination over its results. add_result fills them, with add_energy
// and add_quality, and judge reads them after each round and once more at the end.
struct Combo {
  Json settings;
  // The failed runs are counted in runs as well, so the runs that gave data are runs - failed.
  uint64_t runs = 0, failed = 0;
  // The odds differ in what they count: storms are taken one by one, periods are those of the
  // bottle between visits, and halts and near_misses count runs.
  Odds storms, periods, halts, near_misses;
  // Only known values are kept: a storm without a delay, a period in which the bottle did not
  // fill, or a run without an online fraction adds nothing.
  std::vector<double> delays_s, full_days, online;
  Odds brown_periods;               // periods between visits with a brown-out
  std::vector<double> data_months;  // each run's data a month, bytes
  uint64_t sends = 0, sends_ok = 0, samples = 0;
  // What the samples were worth: of the qualifying storms, those sampled representatively, and
  // the size of the composite's error of those with a composite.
  Odds representative;
  std::vector<double> errors;
};

// The storms' quality of one result into its combination; its CSV fields.
std::string add_quality(Combo& co, const Json& r) {
  // Counted locally first, because the CSV fields describe this result alone while the combination
  // gathers all of its results.
  uint64_t qualifying = 0, representative = 0;
  std::vector<double> errors;
  bool followed = false;
  for (const Json& s : member(r, "storms")) {
    // A storm whose qualifies is not a boolean was not followed for quality, and is left out of
    // both counts.
    if (!member(s, "qualifies").is_boolean()) continue;
    followed = true;
    if (member(s, "qualifies") != true) continue;
    ++qualifying;
    if (member(s, "representative") == true) ++representative;
    if (member(s, "composite_error").is_number()) {
      // The size of the error is kept without its sign, so that an error of -0.2 and one of 0.2 do
      // not cancel out in the median.
      errors.push_back(std::abs(member(s, "composite_error").get<double>()));
    }
  }
  co.representative.k += representative;
  co.representative.n += qualifying;
  co.errors.insert(co.errors.end(), errors.begin(), errors.end());
  // Three empty fields when no storm was followed, so the row keeps its width and does not claim
  // zero qualifying storms.
  if (!followed) return ",,,";
  return "," + std::to_string(qualifying) + "," + std::to_string(representative) + "," +
         csv_value(maybe(quantile(errors, 0.5)));
}

}  // namespace

// The bounds as computed, without the published() step that odds_json applies before writing them.
std::pair<double, double> Odds::interval() const {
  const Interval iv = wilson_interval(k, n);
  return {iv.low, iv.high};
}

// Builds the description that parse_plan_meta checks and merge_with works from. What is written
// here has to pass those checks: values as text, one settings object per combination, and the
// counts in agreement.
Json plan_meta(const Plan& plan) {
  Json grid = Json::array();
  for (const Axis& a : plan.grid)
    grid.push_back(Json{{"key", setting_key(a.setting)}, {"values", a.texts}});
  Json combos = Json::array();
  // Written in order of combination number, because the merge finds a combination by its position
  // in this list.
  for (uint64_t c = 0; c < plan.combinations(); ++c) {
    Json settings = Json::object();
    for (const Choice& ch : combination_of(plan, c)) settings[setting_key(ch.setting)] = ch.text;
    combos.push_back(settings);
  }
  // Only the targets the plan sets are written; judge() passes over a key that is absent, so an
  // unset target has no say in the verdict.
  Json targets = Json::object();
  if (plan.targets.storms_sampled_min)
    targets["storms_sampled_min"] = *plan.targets.storms_sampled_min;
  if (plan.targets.bottle_full_before_visit_max) {
    targets["bottle_full_before_visit_max"] = *plan.targets.bottle_full_before_visit_max;
  }
  if (plan.targets.halt_max) targets["halt_max"] = *plan.targets.halt_max;
  if (plan.targets.near_miss_max) targets["near_miss_max"] = *plan.targets.near_miss_max;
  if (plan.targets.first_sample_delay_p90_max_s) {
    targets["first_sample_delay_p90_max_s"] = *plan.targets.first_sample_delay_p90_max_s;
  }
  if (plan.targets.brown_out_before_visit_max) {
    targets["brown_out_before_visit_max"] = *plan.targets.brown_out_before_visit_max;
  }
  if (plan.targets.data_month_max_bytes) {
    targets["data_month_max_bytes"] = *plan.targets.data_month_max_bytes;
  }
  if (plan.targets.representative_min) {
    targets["representative_min"] = *plan.targets.representative_min;
  }
  if (plan.targets.composite_error_median_max) {
    targets["composite_error_median_max"] = *plan.targets.composite_error_median_max;
  }
  if (plan.targets.composite_error_p90_max) {
    targets["composite_error_p90_max"] = *plan.targets.composite_error_p90_max;
  }
  // The scenario is given by file name alone, without its folder.
  return Json{{"name", plan.name},
              {"digest", plan.digest},
              {"scenario", fs::path(plan.scenario_file).filename().string()},
              {"season", scenario::format_duration(plan.season_us)},
              {"seeds", plan.seeds},
              {"first_seed", plan.first_seed},
              {"tasks", plan.task_count()},
              {"rounds", plan.round_seeds()},
              {"grid", grid},
              {"combinations", combos},
              {"targets", targets}};
}

// Returns the reason for a refusal, or else whatever write_whole returns. The size limit is the
// one read_plan_meta reads with.
std::string write_plan_meta(const Plan& plan, const std::string& dir) {
  const std::string text = plan_meta(plan).dump(2) + "\n";
  // Refused now rather than by the merge, after every task ran.
  if (text.size() > kMetaMaxBytes) {
    return "the plan's description (plan-meta.json) would be larger than " +
           size_text(kMetaMaxBytes) + ": fewer combinations";
  }
  return write_whole((fs::path(dir) / "plan-meta.json").string(), text);
}

// Checks everything the merge later takes for granted, so that code can index meta["seeds"] or an
// axis's key without testing again. The checks build on each other: the grid gives the product,
// which then bounds the combinations, the seeds and the tasks.
Json parse_plan_meta(const std::string& text, const std::string& where) {
  // With exceptions turned off, malformed text gives a discarded value, which is then reported as
  // a PlanError naming the place.
  const Json meta = Json::parse(text, nullptr, false);
  const auto refuse = [&](const std::string& why) {
    return PlanError(where + ": not a plan's description: " + why);
  };
  if (meta.is_discarded() || !meta.is_object()) throw refuse("no JSON object");
  for (const char* key : {"name", "digest", "scenario", "season"}) {
    if (!member(meta, key).is_string()) throw refuse(std::string(key) + ": expected a string");
  }
  for (const char* key : {"seeds", "first_seed", "tasks"}) {
    if (!member(meta, key).is_number_unsigned()) {
      throw refuse(std::string(key) + ": expected a whole number");
    }
  }
  const Json& grid = member(meta, "grid");
  const Json& combos = member(meta, "combinations");
  const Json& targets = member(meta, "targets");
  if (!grid.is_array()) throw refuse("grid: expected a list");
  if (!combos.is_array()) throw refuse("combinations: expected a list");
  if (!targets.is_object()) throw refuse("targets: expected an object");
  for (const auto& [key, value] : targets.items()) {
    if (!value.is_number()) throw refuse("targets." + key + ": expected a number");
  }
  // The counts are checked against each other and the plan's limit: the merge walks them.
  uint64_t product = 1;
  for (const Json& axis : grid) {
    const Json& values = member(axis, "values");
    if (!member(axis, "key").is_string() || !values.is_array() || values.empty()) {
      throw refuse("grid: expected axes of a key and values");
    }
    for (const Json& v : values) {
      if (!v.is_string()) throw refuse("grid: expected values as text");
    }
    // Dividing the limit tests the same thing as product * size > limit, but cannot overflow. Were
    // the limit 100 and the product 30, then 100 / 30 = 3, so an axis of 4 values is refused. As
    // no axis is empty, the product stays at least 1 and the division is valid.
    if (values.size() > kMaxTasks / product) {
      throw refuse("grid: more than " + std::to_string(kMaxTasks) + " combinations");
    }
    product *= values.size();
  }
  if (combos.size() != product) {
    throw refuse(std::to_string(combos.size()) + " combinations where the grid makes " +
                 std::to_string(product));
  }
  for (const Json& c : combos) {
    // Each combination needs as many settings as there are axes, and then a text under each axis's
    // key, since those texts fill the setting columns.
    if (!c.is_object() || c.size() != grid.size()) throw refuse("combinations: expected settings");
    for (const Json& axis : grid) {
      if (!member(c, axis["key"].get_ref<const std::string&>().c_str()).is_string()) {
        throw refuse("combinations: a combination without " + axis["key"].get<std::string>());
      }
    }
  }
  const uint64_t seeds = meta["seeds"].get<uint64_t>();
  const uint64_t tasks = meta["tasks"].get<uint64_t>();
  // Zero seeds must be refused because the merge divides task numbers by the seeds. The order
  // matters as well: product * seeds is computed only after the seeds are known to fit the limit,
  // so it cannot overflow.
  if (seeds == 0 || seeds > kMaxTasks / product || tasks != product * seeds) {
    throw refuse("tasks: " + std::to_string(tasks) + " is not " + std::to_string(product) +
                 " combinations of " + std::to_string(seeds) + " seeds");
  }
  // Written by every version that has rounds; a description from before them has one round.
  if (meta.contains("rounds")) {
    const Json& rounds = meta["rounds"];
    if (!rounds.is_array() || rounds.empty() || rounds.size() > kMaxRounds) {
      throw refuse("rounds: expected a list of 1.." + std::to_string(kMaxRounds) + " seed counts");
    }
    // Starting from 0 makes the first round hold at least one seed. With 100 seeds, rounds of 20,
    // 50, 100 pass, 20, 20, 100 do not rise, and 20, 50 stop short. Together the rules make
    // round_tasks cover each seed exactly once.
    uint64_t prev = 0;
    for (const Json& r : rounds) {
      if (!r.is_number_unsigned() || r.get<uint64_t>() <= prev || r.get<uint64_t>() > seeds) {
        throw refuse("rounds: expected rising seed counts up to the seeds");
      }
      prev = r.get<uint64_t>();
    }
    if (prev != seeds) throw refuse("rounds: the last round does not reach the seeds");
  }
  return meta;
}

// Throws PlanError for a missing, unreadable, oversized or malformed description; what it returns
// has passed parse_plan_meta.
Json read_plan_meta(const std::string& dir) {
  const std::string path = (fs::path(dir) / "plan-meta.json").string();
  std::string why;
  const std::optional<std::string> text = read_bounded(path, kMetaMaxBytes, why);
  // A missing file is told apart from an unreadable one, since it most likely means the wrong
  // folder was given.
  if (!text && access(path.c_str(), F_OK) != 0) {
    throw PlanError(path +
                    ": missing: not the output folder of a plan (sampler-sim plan writes it)");
  }
  if (!text) throw PlanError(path + " " + why);
  return parse_plan_meta(*text, path);
}

// Results are read one at a time, as merge_with asks for them, so the tasks of rounds it does not
// reach are not read. The plan's digest goes along with each read.
MergeResult merge_results(const std::string& dir) {
  const Json meta = read_plan_meta(dir);
  const std::string digest = meta["digest"].get<std::string>();
  return merge_with(meta, [&](uint64_t i) { return read_result(digest, dir, i); });
}

namespace {

// Starts with a comma because it follows the setting columns. After status and reason come 24
// columns: the 21 entries of fields in add_result, then the three from add_quality. A change here
// needs the same change in those two and in the comma count of a failed row.
const char* const kCsvHeader =
    ",status,reason,storms,storms_sampled,median_delay_s,missed_windows,missed_s,"
    "bottle_first_refused_s,bottle_first_full_s,periods,periods_full,halted,halt_at_s,"
    "halt_cause,telemetry_sends,telemetry_sends_ok,telemetry_points,dash_online_fraction,"
    "pump_steps,samples,near_misses,brown_outs,data_month_bytes,qualifying_storms,"
    "representative_storms,median_composite_error\n";

// The battery and the air of a result: each period between visits (the bottle's periods) in
// which the device browned out, or that it began browned out (a visit restarts the firmware,
// not the power), and the run's data a month. Returns its brown-outs listed.
uint64_t add_energy(Combo& co, const Json& r, const Json& bottle) {
  const Json& outs = member(r, "brown_outs_s");
  const Json& restarts = member(r, "restarts_s");
  // Off at `at`: the last brown-out before it has no restart after it, up to `at`.
  const auto off_at = [&](double at) {
    // With a brown-out at 100 s and a restart at 300 s, the device is off at 200 s (out 100, back
    // -1) and on again at 300 s (back 300). The -1 stands for none found.
    double out = -1, back = -1;
    for (const Json& t : outs) out = t.get<double>() < at ? std::max(out, t.get<double>()) : out;
    for (const Json& t : restarts) {
      back = t.get<double>() <= at ? std::max(back, t.get<double>()) : back;
    }
    return out >= 0 && back < out;
  };
  for (const Json& p : member(bottle, "periods")) {
    const double from = member(p, "from_s").get<double>();
    const Json& to = member(p, "to_s");
    // Power lost in an earlier period and not yet restored counts against this one too, even if no
    // new brown-out falls inside it.
    bool out = off_at(from);
    for (const Json& t : outs) {
      const double at = t.get<double>();
      // The period includes its start but not its end, so a brown-out at the very moment of a
      // visit belongs to the period that begins there. A period without a numeric to_s is still
      // open and takes everything from its start on.
      out = out || (at >= from && (!to.is_number() || at < to.get<double>()));
    }
    // A period counts once, however many brown-outs it has.
    co.brown_periods.k += out ? 1 : 0;
    ++co.brown_periods.n;
  }
  if (member(r, "data_month_bytes").is_number()) {
    co.data_months.push_back(member(r, "data_month_bytes").get<double>());
  }
  return outs.is_array() ? outs.size() : 0;
}

// Counts a whole result of task `i` into its combination; returns its row of results.csv, or
// the reason it fails (in `failed`).
std::string add_result(Combo& co, uint64_t i, uint64_t c, const Json& r,
                       const std::vector<std::string>& keys, std::optional<std::string>& failed) {
  // Counted before the status is looked at, so failed runs are in it as well.
  ++co.runs;
  std::string row =
      std::to_string(i) + "," + std::to_string(c) + "," + csv_value(member(r, "seed"));
  for (const std::string& k : keys)
    row += "," + csv_value(member(member(r, "settings"), k.c_str()));
  // Anything other than "ok" is a failure, a missing status included. Such a run adds only to runs
  // and failed, so the odds, delays and totals describe successful runs alone.
  if (member(r, "status") != "ok") {
    ++co.failed;
    const std::string reason =
        member(r, "reason").is_string() ? member(r, "reason").get<std::string>() : "";
    failed = reason;
    // 24 commas give the 24 empty columns after status and reason, so the row is as wide as a
    // successful one.
    return row + ",failed," + csv_field(reason) + std::string(24, ',') + "\n";
  }
  uint64_t storms = 0, sampled = 0;
  std::vector<double> delays;
  for (const Json& s : member(r, "storms")) {
    ++storms;
    // Only a literal true counts; a missing or null member leaves the storm in the total as not
    // sampled.
    if (member(s, "sampled") == true) ++sampled;
    if (member(s, "delay_s").is_number()) delays.push_back(member(s, "delay_s").get<double>());
  }
  co.storms.k += sampled;
  co.storms.n += storms;
  co.delays_s.insert(co.delays_s.end(), delays.begin(), delays.end());
  double missed_s = 0;
  for (const Json& w : member(r, "missed_windows")) {
    // The lengths of the windows are added up: 100..160 s and 300..330 s make 90 s missed.
    missed_s += member(w, "end_s").get<double>() - member(w, "start_s").get<double>();
  }
  const Json& bottle = member(r, "bottle");
  uint64_t periods = 0, full = 0;
  for (const Json& p : member(bottle, "periods")) {
    ++periods;
    if (member(p, "full_s").is_number()) {
      ++full;
      // Measured from the start of the period, not of the season, and turned from seconds into
      // days: from 86400 to 259200 is 2 days.
      co.full_days.push_back(
          (member(p, "full_s").get<double>() - member(p, "from_s").get<double>()) / 86400.0);
    }
  }
  co.periods.k += full;
  co.periods.n += periods;
  const uint64_t brown_outs = add_energy(co, r, bottle);
  const Json& halt = member(r, "halt");
  // The halt is an object when the run halted, so each run adds at most one to k and exactly one
  // to n.
  co.halts.k += halt.is_object() ? 1 : 0;
  ++co.halts.n;
  const uint64_t near_misses = count_of(r, "near_misses");
  // For the odds a run with three near misses counts once, as a run that had any; the CSV row
  // below keeps the 3.
  co.near_misses.k += near_misses > 0 ? 1 : 0;
  ++co.near_misses.n;
  const Json& tel = member(r, "telemetry");
  co.sends += count_of(tel, "sends");
  co.sends_ok += count_of(tel, "sends_ok");
  co.samples += count_of(r, "samples");
  if (member(r, "dash_online_fraction").is_number()) {
    co.online.push_back(member(r, "dash_online_fraction").get<double>());
  }
  // The order must be that of kCsvHeader from storms to data_month_bytes, as the values are
  // written by position.
  const Json fields[] = {storms,
                         sampled,
                         maybe(quantile(delays, 0.5)),
                         member(r, "missed_windows").size(),
                         six(missed_s),
                         member(bottle, "first_refused_s"),
                         member(bottle, "first_full_s"),
                         periods,
                         full,
                         halt.is_object(),
                         member(halt, "at_s"),
                         member(halt, "cause"),
                         member(tel, "sends"),
                         member(tel, "sends_ok"),
                         member(tel, "points"),
                         member(r, "dash_online_fraction"),
                         member(r, "pump_steps"),
                         member(r, "samples"),
                         near_misses,
                         brown_outs,
                         member(r, "data_month_bytes")};
  // The comma after ok, with the one put before the first field, leaves the reason column empty.
  row += ",ok,";
  for (const Json& f : fields) row += "," + csv_value(f);
  return row + add_quality(co, r) + "\n";
}

// A combination's targets judged: each target's verdict, and the combination's state.
struct Judged {
  Json targets = Json::object();
  State state = State::kUndecided;
  // Kept apart from the combined state because merge_with chooses who runs the next round by
  // single targets: one undecided target is enough, whatever the others say.
  bool any_undecided = false;
};

Judged judge(const Combo& co, const Json& targets) {
  Judged j;
  std::vector<State> states;
  // The judges get the number of successful runs beside k and n, since one run can bring many
  // storms or periods.
  const uint64_t ok_runs = co.runs - co.failed;
  // Every verdict goes through here, so that the list for the combined state, the undecided flag
  // and the JSON entry cannot drift apart. A missing interval or seed estimate becomes null.
  const auto add = [&](const char* name, const std::string& target, const Verdict& v) {
    states.push_back(v.state);
    j.any_undecided = j.any_undecided || v.state == State::kUndecided;
    j.targets[name] =
        Json{{"target", target},
             {"state", state_name(v.state)},
             {"k", v.k},
             {"n", v.n},
             {"low", v.interval ? Json(v.interval->low) : Json()},
             {"high", v.interval ? Json(v.interval->high) : Json()},
             {"seeds_to_decide", v.seeds_to_decide ? Json(*v.seeds_to_decide) : Json()}};
  };
  // For the targets that are plain odds. One that the plan did not set returns early and leaves no
  // entry in the result.
  const auto one = [&](const char* name, const char* key, const Odds& o, Side side) {
    const Json& t = member(targets, key);
    if (!t.is_number()) return;
    add(name, (side == Side::kAtLeast ? ">= " : "<= ") + t.dump(),
        judge_odds(o.k, o.n, ok_runs, t.get<double>(), side));
  };
  one("storms_sampled", "storms_sampled_min", co.storms, Side::kAtLeast);
  one("bottle_full_before_visit", "bottle_full_before_visit_max", co.periods, Side::kAtMost);
  one("halt", "halt_max", co.halts, Side::kAtMost);
  one("near_miss", "near_miss_max", co.near_misses, Side::kAtMost);
  // The 90th percentile of the first-sample delay, over the storms sampled.
  if (const Json& t = member(targets, "first_sample_delay_p90_max_s"); t.is_number()) {
    add("first_sample_delay_p90", "<= " + t.dump() + " s",
        judge_quantile(co.delays_s, 0.9, ok_runs, t.get<double>(), Side::kAtMost));
  }
  one("brown_out_before_visit", "brown_out_before_visit_max", co.brown_periods, Side::kAtMost);
  // The mean data a month over the runs.
  if (const Json& t = member(targets, "data_month_max_bytes"); t.is_number()) {
    char bytes[32];
    std::snprintf(bytes, sizeof bytes, "%.15g", t.get<double>());  // 10000000, not 1e+07
    add("data_month", std::string("<= ") + bytes + " bytes",
        judge_mean(co.data_months, ok_runs, t.get<double>(), Side::kAtMost));
  }
  one("representative", "representative_min", co.representative, Side::kAtLeast);
  // Both limits judge the same list of error sizes, once at the median and once at the 90th
  // percentile.
  for (const auto& [name, key, q] :
       {std::tuple{"composite_error_median", "composite_error_median_max", 0.5},
        std::tuple{"composite_error_p90", "composite_error_p90_max", 0.9}}) {
    if (const Json& t = member(targets, key); t.is_number()) {
      add(name, "<= " + t.dump(),
          judge_quantile(co.errors, q, ok_runs, t.get<double>(), Side::kAtMost));
    }
  }
  // Takes the failed runs too, so they can weigh on the combined state although they gave the
  // targets no data.
  j.state = combination_state(states, co.runs, co.failed);
  return j;
}

}  // namespace

// The running seed counts at which each round ends. A description without rounds gives a single
// round that holds all the seeds.
std::vector<uint64_t> rounds_of(const Json& meta) {
  const Json& r = member(meta, "rounds");
  if (!r.is_array()) return {meta["seeds"].get<uint64_t>()};
  return r.get<std::vector<uint64_t>>();
}

// Task numbers run through all the seeds of one combination before the next. With 100 seeds and
// rounds of 20, 50, 100, round index 1 for combinations 0 and 2 gives tasks 20..49 and 220..249.
std::vector<uint64_t> round_tasks(uint64_t seeds, const std::vector<uint64_t>& rounds, size_t r,
                                  const std::vector<uint64_t>& combinations) {
  std::vector<uint64_t> out;
  // Past the last round there is nothing to run.
  if (r >= rounds.size()) return out;
  // The counts are totals, not sizes, so a round starts where the one before it ended.
  const uint64_t from = r == 0 ? 0 : rounds[r - 1];
  for (uint64_t c : combinations) {
    for (uint64_t s = from; s < rounds[r]; ++s) out.push_back(c * seeds + s);
  }
  return out;
}

// Needs a description that passed parse_plan_meta: it divides by the seeds and indexes members
// without testing them. result_of gives a task's result, or nothing when there is none; it is
// asked once for each task of the rounds reached.
MergeResult merge_with(const Json& meta,
                       const std::function<std::optional<Json>(uint64_t)>& result_of) {
  const uint64_t seeds = meta["seeds"].get<uint64_t>();
  const std::vector<uint64_t> rounds = rounds_of(meta);
  std::vector<Combo> combos(meta["combinations"].size());
  for (size_t c = 0; c < combos.size(); ++c) combos[c].settings = meta["combinations"][c];
  const Json& targets = member(meta, "targets");

  MergeResult m;
  std::vector<std::string> keys;
  for (const Json& a : member(meta, "grid")) keys.push_back(a["key"].get<std::string>());
  // Rows by task, so that results.csv is in task order whatever rounds the tasks ran in.
  std::map<uint64_t, std::string> rows;
  // The first round runs every combination; later ones run those still undecided.
  std::vector<uint64_t> active(combos.size());
  for (size_t c = 0; c < combos.size(); ++c) active[c] = c;
  // Round by round: a round runs only the combinations with a target undecided after the
  // rounds before it, and is judged only once every task of it has a result.
  for (size_t r = 0; r < rounds.size() && !active.empty(); ++r) {
    const std::vector<uint64_t> tasks = round_tasks(seeds, rounds, r, active);
    std::vector<uint64_t> missing;
    // The list of failures spans all rounds, so its length is noted to tell whether this round
    // added any.
    const size_t failed_before = m.failed.size();
    for (uint64_t i : tasks) {
      const std::optional<Json> res = result_of(i);
      if (!res) {
        missing.push_back(i);
        continue;
      }
      const uint64_t c = member(*res, "combination").get<uint64_t>();
      // With 100 seeds, task 250 belongs to combination 2. A result that says otherwise is listed
      // as failed and left out of the totals, the rows and the run count, so it cannot spoil
      // another combination's figures.
      if (c != i / seeds) {
        m.failed.push_back({i, "its combination is not the plan's"});
        continue;
      }
      std::optional<std::string> failed;
      // A failed run still gets its row and counts as taken; only the list of failures below sets
      // it apart.
      rows[i] = add_result(combos[c], i, c, *res, keys, failed);
      ++m.runs;
      if (failed) m.failed.push_back({i, *failed});
    }
    // The first round is excluded: when nothing of it has run, all its tasks are reported as
    // missing instead.
    if (r > 0 && missing.size() == tasks.size() && m.failed.size() == failed_before) {
      // Nothing of this round ran yet: it is due, and no gap.
      m.due_round = r;
      m.due_tasks = tasks;
      break;
    }
    if (!missing.empty() || m.failed.size() != failed_before) {
      // A round with gaps: the next cannot be chosen until every task of it has a result.
      m.missing = missing;
      m.due_round = r;
      m.due_tasks = tasks;
      break;
    }
    m.rounds_merged = r + 1;
    std::vector<uint64_t> next;
    for (uint64_t c : active) {
      // Judged on everything gathered so far, not on this round alone. A plan without targets has
      // nothing undecided, so it ends after its first round.
      if (judge(combos[c], targets).any_undecided) next.push_back(c);
    }
    active = next;
  }
  std::string csv = "task,combination,seed";
  for (const std::string& k : keys) csv += "," + k;
  csv += kCsvHeader;
  for (const auto& [i, row] : rows) csv += row;
  m.csv = csv;

  Json out_combos = Json::array();
  std::vector<uint64_t> meeting, undecided, not_meeting;
  for (size_t c = 0; c < combos.size(); ++c) {
    const Combo& co = combos[c];
    // Every combination is judged again here, including those that left the rounds early and those
    // in a round with gaps, so the verdicts match the totals being written.
    const Judged j = judge(co, targets);
    (j.state == State::kMet      ? meeting
     : j.state == State::kNotMet ? not_meeting
                                 : undecided)
        .push_back(c);
    // The mean is taken over the runs that reported a fraction, not over all runs.
    double online = 0;
    for (double v : co.online) online += v;
    out_combos.push_back(Json{
        {"combination", c},
        {"settings", co.settings},
        {"runs", co.runs},
        {"failed", co.failed},
        {"storms_sampled", odds_json(co.storms)},
        {"bottle_full_before_visit", odds_json(co.periods)},
        {"halt", odds_json(co.halts)},
        {"near_miss", odds_json(co.near_misses)},
        {"first_sample_delay_s", Json{{"median", maybe(quantile(co.delays_s, 0.5))},
                                      {"p90", maybe(quantile(co.delays_s, 0.9))}}},
        {"bottle_full_day",
         Json{{"median", maybe(quantile(co.full_days, 0.5))},
              {"min", maybe(co.full_days.empty()
                                ? NAN
                                : *std::min_element(co.full_days.begin(), co.full_days.end()))}}},
        {"telemetry_delivered",
         co.sends == 0 ? Json()
                       : six(static_cast<double>(co.sends_ok) / static_cast<double>(co.sends))},
        {"dash_online_fraction",
         co.online.empty() ? Json() : six(online / static_cast<double>(co.online.size()))},
        {"samples_per_run", co.runs == co.failed ? Json()
                                                 : six(static_cast<double>(co.samples) /
                                                       static_cast<double>(co.runs - co.failed))},
        {"brown_out_before_visit", odds_json(co.brown_periods)},
        {"data_month_bytes", data_month_json(co.data_months)},
        {"representative", odds_json(co.representative)},
        {"composite_error", Json{{"median", maybe(quantile(co.errors, 0.5))},
                                 {"p90", maybe(quantile(co.errors, 0.9))}}},
        {"targets", j.targets},
        {"state", state_name(j.state)},
        {"meets_all_targets", j.state == State::kMet}});
  }
  Json failed = Json::array();
  for (const auto& [i, why] : m.failed) failed.push_back(Json{{"task", i}, {"reason", why}});
  // A failed task is a gap just as a missing one is: either makes the plan incomplete.
  const bool gaps = !m.missing.empty() || !m.failed.empty();
  Json due;
  // A due round is announced in the JSON only when nothing has to be repaired first; with gaps,
  // due stays null although due_round and due_tasks are set for the caller. Rounds are numbered
  // from 1 here, so index 1 is written as round 2.
  if (m.due_round && !gaps) {
    due = Json{{"round", *m.due_round + 1}, {"tasks", m.due_tasks.size()}};
  }
  m.plan = Json{
      {"plan", meta},
      {"complete", !gaps},
      {"missing_tasks", m.missing},
      {"failed_tasks", failed},
      {"combinations", out_combos},
      {"meeting_every_target", meeting},
      {"undecided", undecided},
      {"not_meeting_every_target", not_meeting},
      {"rounds", Json{{"seeds", rounds}, {"merged", m.rounds_merged}, {"due", due}}},
      {"runs",
       Json{{"taken", m.runs}, {"fixed_seeds", meta["tasks"].get<uint64_t>()}, {"seeds", seeds}}}};
  // The page is built from the finished JSON, so this has to come after m.plan is filled.
  m.html = plan_html(m.plan, combos.size() == 0 ? Json::array() : m.plan["combinations"]);
  return m;
}

}  // namespace sim::plan
