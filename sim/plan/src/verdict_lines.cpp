// The merge's last lines, read from plan.json so that they say what the file and the page say.
#include <cstdio>
#include <string>

#include "sim/plan/merge.h"

namespace sim::plan {

namespace {

constexpr size_t kListed = 20;  // combinations listed; the rest are counted

// Takes a share, not a percentage: 0.123 gives "12.3 %".
std::string percent(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f %%", 100 * v);
  return b;
}

// The keys are those of the targets in plan.json. A key without a line here is printed as "?", so
// a new target needs its words added.
const char* target_words(const std::string& key) {
  if (key == "storms_sampled") return "storms sampled";
  if (key == "bottle_full_before_visit") return "bottle full before the visit";
  if (key == "halt") return "runs halted";
  if (key == "near_miss") return "runs with a near miss";
  if (key == "first_sample_delay_p90") return "first-sample delay (90th percentile)";
  if (key == "brown_out_before_visit") return "brown-out before the visit";
  if (key == "data_month") return "data a month (mean of the runs)";
  if (key == "representative") return "qualifying storms sampled representatively";
  if (key == "composite_error_median") return "composite's error (median)";
  if (key == "composite_error_p90") return "composite's error (90th percentile)";
  return "?";
}

std::string minutes(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f min", s / 60);
  return b;
}

// Decimal megabytes: 2500000 bytes give "2.500 MB".
std::string megabytes(double bytes) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f MB", bytes / 1e6);
  return b;
}

// What a target's verdict was judged on: the odds and their interval, or the delays within the
// target and the interval of their 90th percentile.
std::string judged_on(const std::string& key, const Json& t) {
  // dump writes the counts as they stand in the file, for example "9 of 10".
  const std::string kn = t["k"].dump() + " of " + t["n"].dump();
  if (key == "first_sample_delay_p90") {
    // `low` is a number only when there were enough values for an interval. It answers for `high`
    // as well, which is read without a test of its own, so the two must be present together. The
    // other branches rely on the same.
    return kn + " within it, " +
           (t["low"].is_number() ? "between " + minutes(t["low"].get<double>()) + " and " +
                                       minutes(t["high"].get<double>())
                                 : std::string("too few to bound it")) +
           ", target " + t["target"].get<std::string>();
  }
  if (key == "data_month") {
    return kn + " runs within it, " +
           (t["low"].is_number() ? "mean between " + megabytes(t["low"].get<double>()) + " and " +
                                       megabytes(t["high"].get<double>())
                                 : std::string("too few runs to bound the mean")) +
           ", target " + t["target"].get<std::string>();
  }
  // These bounds are shares of the event mean, so 0.12 is shown as 12.0 %.
  if (key == "composite_error_median" || key == "composite_error_p90") {
    return kn + " within it, " +
           (t["low"].is_number() ? "between " + percent(t["low"].get<double>()) + " and " +
                                       percent(t["high"].get<double>()) + " of the event mean"
                                 : std::string("too few to bound it")) +
           ", target " + t["target"].get<std::string>();
  }
  // What remains are the odds, whose bounds are read without a test for a number, so the case of
  // no cases has to leave first.
  if (t["n"].get<uint64_t>() == 0) return "no cases, target " + t["target"].get<std::string>();
  return kn + ", " + percent(t["low"].get<double>()) + " to " + percent(t["high"].get<double>()) +
         ", target " + t["target"].get<std::string>();
}

// Gives the settings as "a=1 b=2". The values must be JSON strings, as get throws on another type.
std::string settings_text(const Json& settings) {
  std::string s;
  for (const auto& [k, v] : settings.items()) {
    s += (s.empty() ? "" : " ") + k + "=" + v.get<std::string>();
  }
  return s.empty() ? "the scenario's own settings" : s;
}

std::string count_text(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Nothing is judged again here: states, counts and estimates are taken as plan.json has them. The
// keys read below must be there, since operator[] on a const Json does not cope with a missing
// one.
std::string verdict_lines(const Json& plan) {
  const Json& combos = plan["combinations"];
  // A plan without targets has nothing to meet, so it gets the bare count of combinations and no
  // line for each.
  const bool targets = !plan["plan"]["targets"].empty();
  std::string out = "plan: " + count_text(combos.size(), "combination", "combinations");
  if (targets) {
    out += ": " + std::to_string(plan["meeting_every_target"].size()) + " meet every target, " +
           std::to_string(plan["undecided"].size()) + " undecided, " +
           std::to_string(plan["not_meeting_every_target"].size()) + " do not (95 %)";
  }
  out += "\n";
  // `targets` in the condition skips the whole loop for a plan without any.
  for (size_t i = 0; targets && i < combos.size() && i < kListed; ++i) {
    const Json& c = combos[i];
    const std::string state = c["state"].get<std::string>();
    out += "  " + settings_text(c["settings"]) + ": ";
    out += state == "met"         ? "meets every target"
           : state == "undecided" ? "undecided"
                                  : "does not meet every target";
    // Named ahead of the targets, because failed runs alone make a combination miss, even with
    // every target met.
    if (c["failed"].get<uint64_t>() > 0) out += "; " + c["failed"].dump() + " runs failed";
    for (const auto& [key, t] : c["targets"].items()) {
      const std::string s = t["state"].get<std::string>();
      // Targets that are met are left out, so the line names just what stands in the way.
      if (s == "met") continue;
      out += "; " + std::string(target_words(key)) + " " + s + " (" + judged_on(key, t) + ")";
      if (s == "undecided") {
        // The estimate is not a number when none could be made, for example when the rate seen
        // lies exactly on the target.
        out += t["seeds_to_decide"].is_number()
                   ? ": about " + t["seeds_to_decide"].dump() +
                         (t["seeds_to_decide"] == 1 ? " more seed" : " more seeds") +
                         " would decide it"
                   : ": no estimate of the seeds that would decide it";
      }
    }
    out += "\n";
  }
  // With 25 combinations, 20 are listed and this line counts the other 5.
  if (targets && combos.size() > kListed) {
    out += "  ... and " + std::to_string(combos.size() - kListed) + " more (plan.html)\n";
  }
  const Json& rounds = plan["rounds"];
  const Json& runs = plan["runs"];
  // Only a plan of several rounds can take fewer runs than a fixed number of seeds would, so only
  // then are the two set against each other.
  if (rounds["seeds"].size() > 1) {
    out += "runs: " + runs["taken"].dump() + " in " + rounds["merged"].dump() + " of " +
           std::to_string(rounds["seeds"].size()) + " rounds, against " +
           runs["fixed_seeds"].dump() + " at a fixed " + runs["seeds"].dump() +
           " seeds a combination\n";
  } else {
    out +=
        "runs: " + runs["taken"].dump() + " (" + runs["seeds"].dump() + " seeds a combination)\n";
  }
  // `due` is an object only while a round is waiting to be run; otherwise the text ends with the
  // runs.
  if (rounds["due"].is_object()) {
    out += "round " + rounds["due"]["round"].dump() + " is due: " + rounds["due"]["tasks"].dump() +
           " runs for the combinations with a target undecided\n";
  }
  return out;
}

}  // namespace sim::plan
