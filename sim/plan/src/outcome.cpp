// A run's measures, from the analysis in its summary.
#include "sim/plan/outcome.h"

#include <algorithm>
#include <cmath>

namespace sim::plan {

namespace {

double seconds(uint64_t us) {
  return static_cast<double>(us) / 1e6;
}

// A non-object or an absent key gives a reference to one shared null, so lookups can be chained
// and a range-for over the result simply runs zero times. Otherwise the reference points into `j`,
// which must outlive it.
const Json& member(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  const auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// Anything not held as an unsigned integer, an absent key included, reads as 0, so a caller cannot
// tell a missing time from time zero.
uint64_t us_of(const Json& j, const char* key) {
  const Json& v = member(j, key);
  return v.is_number_unsigned() ? v.get<uint64_t>() : 0;
}

double number_of(const Json& j, const char* key) {
  const Json& v = member(j, key);
  return v.is_number() ? v.get<double>() : 0.0;
}

// Milliseconds are as fine as the results need, and keep the lines short.
Json rounded(double s) {
  // Rounds to three decimals, so 12.3456 becomes 12.346.
  return std::round(s * 1000.0) / 1000.0;
}

// Reports only the first cycle whose outcome is "error". The cause starts as the failed phase and
// gives way to the first matching diagnosis in list order. For a cycle from 100 to 200 with
// diagnoses at 90 and 150, the one at 90 is passed over and the one at 150 names the cause.
Json halt_of(const Json& analysis) {
  for (const Json& c : member(analysis, "cycles")) {
    if (member(c, "outcome") != "error") continue;
    const uint64_t at = us_of(c, "end_us");
    // `failed_phase` must be a string in a cycle that ended in error, since `get` throws on null.
    std::string cause = "error in " + member(c, "failed_phase").get<std::string>();
    for (const Json& d : member(analysis, "diagnoses")) {
      const std::string kind = member(d, "kind").get<std::string>();
      // An absent "warning" is null, which differs from true, so such a diagnosis can still be the
      // cause. Both ends of the cycle count as inside it.
      if (kind != "bottle_count_reached" && kind != "spill" && member(d, "warning") != true &&
          us_of(d, "at_us") <= at && us_of(d, "at_us") >= us_of(c, "start_us")) {
        cause = kind;
        break;
      }
    }
    return Json{{"at_s", rounded(seconds(at))}, {"cause", cause}};
  }
  // A run without a failed cycle gets a null halt, which `result_form_error` accepts.
  return nullptr;
}

bool is_time(const Json& v) {
  return v.is_number() && std::isfinite(v.get<double>());
}

bool is_time_or_null(const Json& v) {
  return v.is_null() || is_time(v);
}

// "" when every item of `list` (an array) passes `ok`, else "KEY[i]" of the first that fails.
template <typename Ok>
std::string each(const Json& list, const std::string& key, Ok ok) {
  // A missing list arrives as null and fails under its bare key, so callers use this only for
  // lists that must be there. An empty array passes.
  if (!list.is_array()) return key;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object() || !ok(list[i])) return key + "[" + std::to_string(i) + "]";
  }
  return "";
}

// The battery and the air: when the device browned out (the summary lists the first ones) and
// its data a month of 30 days.
void energy_outcome(const Json& summary, Json& j) {
  // A summary without energy data gives an empty array. Entries that are not unsigned integers are
  // dropped, so the output can be shorter than the input.
  const auto times = [&](const char* key) {
    Json out = Json::array();
    for (const Json& t : member(member(summary, "energy"), key)) {
      if (t.is_number_unsigned()) out.push_back(rounded(seconds(t.get<uint64_t>())));
    }
    return out;
  };
  j["brown_outs_s"] = times("brown_outs_at_us");
  j["restarts_s"] = times("restarts_at_us");
  const Json& month = member(member(member(summary, "data"), "total"), "bytes_per_month");
  j["data_month_bytes"] = month.is_number() ? month : Json();
}

// What the samples of each storm were worth, when the run followed what the water carried: it
// qualified, it was sampled representatively, the composite's error (of the first constituent).
void add_quality(Json& storms, const Json& analysis) {
  const Json& q = member(member(analysis, "quality"), "storms");
  if (!q.is_array()) return;
  // Storms are paired with their quality by position, so both lists must be in the same order.
  // Storms past the end of the shorter list get no quality keys, which `result_form_error` reads
  // as null and accepts.
  for (size_t i = 0; i < storms.size() && i < q.size(); ++i) {
    const Json& error = member(q[i], "error");
    const Json first =
        error.is_array() && !error.empty() && error[0].is_number() ? error[0] : Json();
    storms[i]["qualifies"] = member(q[i], "qualifies");
    storms[i]["representative"] = member(q[i], "representative");
    // Kept to six decimals, so 0.12345678 becomes 0.123457. Null means there is no error figure,
    // which is not the same as an error of 0.
    storms[i]["composite_error"] =
        first.is_number() ? Json(std::round(first.get<double>() * 1e6) / 1e6) : Json();
  }
}

}  // namespace

// Returns the path of the first field that fails, such as "storms[2]", or "" when the form is
// good. The order matters: the type of a container is checked before its members are walked.
std::string result_form_error(const Json& r) {
  if (!r.is_object()) return "(the line is no object)";
  const auto is_text = [&](const char* k) { return member(r, k).is_string(); };
  const auto is_count = [&](const Json& j, const char* k) {
    return member(j, k).is_number_unsigned();
  };
  if (!is_text("plan")) return "plan";
  if (!is_count(r, "task")) return "task";
  if (!is_count(r, "combination")) return "combination";
  if (!is_count(r, "seed")) return "seed";
  const Json& settings = member(r, "settings");
  if (!settings.is_object()) return "settings";
  for (const auto& [key, value] : settings.items()) {
    if (!value.is_string()) return "settings." + key;
  }
  if (!is_text("status")) return "status";
  // Any status but "ok" needs only a reason, because `failed_outcome` writes no measures.
  // Everything below applies to finished runs alone.
  if (member(r, "status") != "ok") return is_text("reason") ? "" : "reason";
  std::string bad = each(member(r, "storms"), "storms", [](const Json& s) {
    const Json& sampled = member(s, "sampled");
    const auto flag = [&](const char* k) {
      return member(s, k).is_boolean() || member(s, k).is_null();
    };
    return (sampled.is_boolean() || sampled.is_null()) && is_time_or_null(member(s, "delay_s")) &&
           flag("qualifies") && flag("representative") &&
           is_time_or_null(member(s, "composite_error"));
  });
  if (bad.empty()) {
    bad = each(member(r, "missed_windows"), "missed_windows", [](const Json& w) {
      return is_time(member(w, "start_s")) && is_time(member(w, "end_s"));
    });
  }
  if (!bad.empty()) return bad;
  const Json& bottle = member(r, "bottle");
  if (!bottle.is_object() || !is_time_or_null(member(bottle, "first_refused_s")) ||
      !is_time_or_null(member(bottle, "first_full_s"))) {
    return "bottle";
  }
  bad = each(member(bottle, "periods"), "bottle.periods", [](const Json& p) {
    return is_time(member(p, "from_s")) && is_time_or_null(member(p, "full_s"));
  });
  if (!bad.empty()) return bad;
  const Json& halt = member(r, "halt");
  if (!halt.is_null() &&
      !(halt.is_object() && is_time(member(halt, "at_s")) && member(halt, "cause").is_string())) {
    return "halt";
  }
  const Json& tel = member(r, "telemetry");
  if (!tel.is_object()) return "telemetry";
  for (const char* k : {"sends", "sends_ok", "points"}) {
    // Null is allowed because `outcome_of` copies these counts straight from the summary, where
    // the links may be absent.
    if (!is_count(tel, k) && !member(tel, k).is_null()) return std::string("telemetry.") + k;
  }
  if (!is_count(r, "samples")) return "samples";
  if (!member(r, "near_misses").is_null() && !is_count(r, "near_misses")) return "near_misses";
  if (!is_count(r, "pump_steps")) return "pump_steps";
  if (!is_time_or_null(member(r, "dash_online_fraction"))) return "dash_online_fraction";
  // Absent from results of builds before the battery was modelled: read as none.
  for (const char* key : {"brown_outs_s", "restarts_s"}) {
    const Json& list = member(r, key);
    if (list.is_null()) continue;
    if (!list.is_array()) return key;
    for (size_t i = 0; i < list.size(); ++i) {
      if (!is_time(list[i])) return std::string(key) + "[" + std::to_string(i) + "]";
    }
  }
  if (!is_time_or_null(member(r, "data_month_bytes"))) return "data_month_bytes";
  return "";
}

std::string text_at(const Json& j, const char* key) {
  const Json& v = member(j, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Both kinds of outcome start from this head, so a failed run can be matched to its task and
// combination just as a finished one can.
Json result_head(const Plan& plan, const Task& task) {
  Json settings = Json::object();
  for (const Choice& c : task.choices) settings[setting_key(c.setting)] = c.text;
  return Json{{"plan", plan.digest},
              {"task", task.index},
              {"combination", task.combination},
              {"seed", task.seed},
              {"settings", settings}};
}

Json failed_outcome(const Plan& plan, const Task& task, const std::string& reason) {
  Json j = result_head(plan, task);
  j["status"] = "failed";
  j["reason"] = reason;
  return j;
}

Json outcome_of(const Plan& plan, const Task& task, const Json& summary) {
  const Json& a = member(summary, "analysis");
  Json j = result_head(plan, task);
  j["status"] = "ok";

  Json storms = Json::array();
  for (const Json& s : member(a, "storms")) {
    const Json& delay = member(s, "first_sample_delay_s");
    storms.push_back(Json{{"start_s", rounded(seconds(us_of(s, "start_us")))},
                          {"crest_cm", member(s, "crest_cm")},
                          {"sampled", member(s, "sampled")},
                          {"delay_s", delay.is_number() ? rounded(delay.get<double>()) : Json()},
                          {"samples", member(s, "samples")},
                          {"miss", member(s, "miss")}});
  }
  // Must come after the loop that fills `storms` and before the assignment below, which copies the
  // array into the result.
  add_quality(storms, a);
  j["storms"] = storms;

  Json windows = Json::array();
  double first_refused = -1;
  for (const Json& w : member(a, "missed_windows")) {
    const double start = seconds(us_of(w, "start_us"));
    windows.push_back(Json{{"start_s", rounded(start)},
                           {"end_s", rounded(seconds(us_of(w, "end_us")))},
                           {"reason", member(w, "reason")}});
    // -1 stands for "no refusal yet". The first refusal in list order is taken, not the smallest
    // time.
    if (member(w, "reason") == "bottle_count_reached" && first_refused < 0) first_refused = start;
  }
  j["missed_windows"] = windows;

  // The bottle, period by period between visits.
  std::vector<double> refused, full;
  for (const Json& w : member(a, "missed_windows")) {
    if (member(w, "reason") == "bottle_count_reached")
      refused.push_back(seconds(us_of(w, "start_us")));
  }
  for (const Json& t : member(a, "bottle_full")) full.push_back(seconds(t.get<uint64_t>()));
  const double season_s = seconds(plan.season_us);
  // The run's start and each swap open a period, so there is one more period than there are swaps.
  // The swaps are used in the order listed and are not sorted here.
  std::vector<double> bounds = {0.0};
  for (const Json& t : member(a, "bottle_swaps")) bounds.push_back(seconds(t.get<uint64_t>()));
  // A run that ended before the season did closes its last period at its own end.
  const double end_s = std::min(season_s, seconds(us_of(a, "end_us")));
  Json periods = Json::array();
  for (size_t i = 0; i < bounds.size(); ++i) {
    const double from = bounds[i], to = i + 1 < bounds.size() ? bounds[i + 1] : end_s;
    double at = -1;
    for (const std::vector<double>* list : {&refused, &full}) {
      for (double t : *list) {
        // Takes the earliest refusal or full bottle in the half-open period. With a swap at 100
        // and an end at 300, a full bottle at 110 and a refusal at 120 give 110 for the second
        // period and null for the first. An event exactly at a swap belongs to the period the swap
        // opens.
        if (t >= from && t < to && (at < 0 || t < at)) at = t;
      }
    }
    periods.push_back(Json{{"from_s", rounded(from)},
                           {"to_s", rounded(to)},
                           {"full_s", at < 0 ? Json() : rounded(at)}});
  }
  j["bottle"] = Json{{"first_refused_s", first_refused < 0 ? Json() : rounded(first_refused)},
                     {"first_full_s", full.empty() ? Json() : rounded(full.front())},
                     {"periods", periods}};
  j["halt"] = halt_of(a);
  uint64_t near_misses = 0;
  for (const Json& d : member(a, "diagnoses")) near_misses += member(d, "warning") == true ? 1 : 0;
  j["near_misses"] = near_misses;

  const Json& links = member(a, "links");
  j["telemetry"] = Json{{"sends", member(links, "telemetry_sends")},
                        {"sends_ok", member(links, "telemetry_sends_ok")},
                        {"points", member(links, "telemetry_points")}};
  const double sampled = number_of(links, "dash_sampled_s");
  // Null when no time was sampled, which also avoids dividing by zero: 900 s online of 1200 s
  // sampled gives 0.75.
  j["dash_online_fraction"] =
      sampled > 0 ? Json(std::round(1e6 * number_of(links, "dash_online_s") / sampled) / 1e6)
                  : Json();
  const Json& pins = member(summary, "pins");
  j["pump_steps"] = us_of(pins, "forward_steps") + us_of(pins, "backward_steps");
  uint64_t samples = 0;
  for (const Json& c : member(a, "cycles")) samples += member(c, "sample_taken") == true ? 1 : 0;
  j["samples"] = samples;
  j["ran_s"] = rounded(seconds(us_of(summary, "ran_us")));
  energy_outcome(summary, j);
  return j;
}

}  // namespace sim::plan
