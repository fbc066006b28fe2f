// What one run of a plan came to: the measures a season's odds are counted from, read from the
// run's summary (its analysis of storms, missed windows, cycles and links, and the pump's
// figures), as one line of JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/plan/plan.h"

namespace sim::plan {

using Json = nlohmann::ordered_json;

// The result line of `task` from its run's summary.json. Times in seconds since power-on.
//   storms: the site's storms (its [site] rule, never the threshold under test):
//     [{start_s, crest_cm, sampled, delay_s (null: none), samples, miss (null: sampled)}]
//   missed_windows: [{start_s, end_s, reason}], the real misses: waits for the operator's
//     interval are none
//   bottle: {first_refused_s, first_full_s, periods: [{from_s, to_s, full_s}]}: a period runs
//     from power-on or a visit to the next visit or the season's end; it is full from the
//     first cycle refused for lack of room or the real bottle reaching capacity in it
//   halt: null or {at_s, cause}
//   near_misses: phases that ended within their time limit but near it (the analysis's
//                warnings); absent in results of older builds, read as 0
//   telemetry: {sends, sends_ok, points}, dash_online_fraction, pump_steps, samples
Json outcome_of(const Plan& plan, const Task& task, const Json& summary);

// The result line of a task that did not finish its run: status "failed" and `reason`.
Json failed_outcome(const Plan& plan, const Task& task, const std::string& reason);

// "" when `result` has every member a merge reads, each of its type; else the first that has
// not ("storms[3]", "telemetry.sends").
std::string result_form_error(const Json& result);

// `j[key]` as text; "" when `j` is no object or the member is missing or no string.
std::string text_at(const Json& j, const char* key);

// The fields every result line starts with: plan digest, task, combination, seed, settings.
Json result_head(const Plan& plan, const Task& task);

}  // namespace sim::plan
