// The analysis as data (summary.json) and as a compact block of words (summary.txt).
#include <cmath>
#include <string>

#include "sim/analysis/analysis.h"
#include "words.h"

namespace sim::analysis {
namespace {

// JSON has no NaN, so such a figure is written as null, which a reader can tell from a measured 0.
Json number(double v) {
  return std::isnan(v) ? Json(nullptr) : Json(v);
}

// Keep it even: rows() shows half of it from each end, so an odd value would show one row fewer
// than its "more" count assumes.
constexpr size_t kTextRows = 40;  // longer tables show their first and last rows

// Appends what line() returns for each item, leaving out the middle of a long table. With 100
// items it writes items 0 to 19, then at i = 20 the note "60 more", then items 80 to 99.
template <typename T, typename F>
void rows(std::string& out, const std::vector<T>& items, F line) {
  for (size_t i = 0; i < items.size(); ++i) {
    // True once at most: it needs at least 41 items, so the jump lands on 21 or later and i never
    // equals 20 again.
    if (items.size() > kTextRows && i == kTextRows / 2) {
      out += "      ... " + std::to_string(items.size() - kTextRows) + " more in summary.json\n";
      // The item jumped to is written by the call below in this same pass, so the tail starts with
      // it and loses no row.
      i = items.size() - kTextRows / 2;
    }
    out += line(items[i], i);
  }
}

}  // namespace

// Without a default case, a compiler that checks switches can point out a trigger that has no name
// here. The words go to summary.json as well as to the text table, whose column for them is 17
// characters wide.
const char* trigger_name(Trigger t) {
  switch (t) {
    case Trigger::StartupPurge:
      return "start-up purge";
    case Trigger::Operator:
      return "operator request";
    case Trigger::Schedule:
      break;
  }
  return "schedule";
}

// Fills "failed_phase" in summary.json; a cycle with no failed phase gives the string "none"
// there, not null.
const char* phase_name(Phase p) {
  switch (p) {
    case Phase::Prime:
      return "prime";
    case Phase::Sample:
      return "sample";
    case Phase::Purge:
      return "purge";
    case Phase::Report:
      return "report";
    case Phase::None:
      break;
  }
  return "none";
}

// Keys for summary.json only; the text table takes its wording from outcome_words(), which gets
// the whole cycle.
const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::Ok:
      return "ok";
    case Outcome::Error:
      return "error";
    case Outcome::CutByRestart:
      return "cut_by_restart";
    case Outcome::RunEnded:
      break;
  }
  return "run_ended";
}

// Keys for summary.json. storm_miss_name() returns them too, so a storm's "miss" and a window's
// "reason" share one vocabulary and a renamed key changes both.
const char* reason_name(Reason r) {
  switch (r) {
    case Reason::IntervalNotDue:
      return "interval_not_due";
    case Reason::BottleCountReached:
      return "bottle_count_reached";
    case Reason::HaltedInError:
      return "halted_in_error";
    case Reason::PumpRunning:
      return "pump_running";
    case Reason::DepthNotMeasured:
      return "depth_not_measured";
    case Reason::NoVolume:
      return "no_volume";
    case Reason::StartingUp:
      return "starting_up";
    case Reason::Unexplained:
      break;
  }
  return "unexplained";
}

// The wording for the window lines of to_text(). A new reason also needs its key in reason_name()
// and its clause in storm_reason_words().
const char* reason_words(Reason r) {
  switch (r) {
    case Reason::IntervalNotDue:
      return "interval not yet due since the last sample";
    case Reason::BottleCountReached:
      return "bottle count reached (V5)";
    case Reason::HaltedInError:
      return "halted in its error state";
    case Reason::PumpRunning:
      return "a pump phase already running";
    case Reason::DepthNotMeasured:
      return "depth not yet measured above the threshold";
    case Reason::NoVolume:
      return "no volume set (V1)";
    case Reason::StartingUp:
      return "starting up";
    case Reason::Unexplained:
      break;
  }
  return "every start condition held, yet no cycle started";
}

// Reads the results and changes nothing. Call it after finish(): until then the storms have no
// verdict, the bottles no composites, and whatever is still open is not in the lists.
Json RunAnalysis::to_json() const {
  const Analysis& a = out_;
  Json cycles = Json::array();
  for (const Cycle& c : a.cycles) {
    cycles.push_back(Json{{"start_us", c.start_us},
                          {"start_utc", utc_at(cfg_, c.start_us)},
                          {"since_power_on", elapsed_text(c.start_us)},
                          {"trigger", trigger_name(c.trigger)},
                          {"water_depth_cm", number(c.water_depth_cm)},
                          {"firmware_depth_cm", number(c.firmware_depth_cm)},
                          {"volume_setting_ml", c.volume_setting_ml},
                          {"to_bottle_ml", number(c.to_bottle_ml())},
                          {"prime_s", number(c.prime_s())},
                          {"sample_s", number(c.sample_s())},
                          {"purge_s", number(c.purge_s())},
                          {"outcome", outcome_name(c.outcome)},
                          {"failed_phase", phase_name(c.failed_phase)},
                          {"sample_taken", c.sample_taken()},
                          {"spilled", c.spilled},
                          {"end_us", c.end_us},
                          {"end_utc", utc_at(cfg_, c.end_us)}});
  }
  Json storms = Json::array();
  for (const SiteStorm& s : a.storms) {
    // Null for a storm that was sampled, and then both "miss" and "why" are null. The first
    // sample's delay is the reverse: it is worked out only for a sampled storm, since
    // first_sample_us is still 0 without one and the difference would mean nothing.
    const char* miss = storm_miss_name(s);
    storms.push_back(
        Json{{"start_us", s.start_us},
             {"start_utc", utc_at(cfg_, s.start_us)},
             {"end_us", s.end_us},
             {"end_utc", utc_at(cfg_, s.end_us)},
             {"open_at_end", s.open_at_end},
             {"drawn", s.drawn},
             {"base_cm", number(s.base_cm)},
             {"crest_cm", number(s.crest_cm)},
             {"crest_us", s.crest_us},
             {"threshold_cm", number(s.threshold_cm)},
             {"above_threshold_s", s.above_threshold_s},
             {"sampled", s.sampled()},
             {"samples", s.samples},
             {"cycles_begun", s.cycles_begun},
             {"first_sample_delay_s",
              s.sampled() ? Json((s.first_sample_us - s.start_us) / 1000000.0) : Json(nullptr)},
             {"miss", miss ? Json(miss) : Json(nullptr)},
             {"why", miss ? Json(storm_why(s, cfg_.wall_start_s)) : Json(nullptr)}});
  }
  // These follow the firmware's threshold and not the site's rise, so they need not match the
  // storms one for one. They carry no reason of their own: the reasons are in the windows below.
  Json stretches = Json::array();
  for (const Stretch& s : a.stretches) {
    stretches.push_back(
        Json{{"start_us", s.start_us},
             {"start_utc", utc_at(cfg_, s.start_us)},
             {"end_us", s.end_us},
             {"open_at_end", s.open_at_end},
             {"threshold_cm", number(s.threshold_cm)},
             {"crest_cm", number(s.crest_cm)},
             {"crest_us", s.crest_us},
             {"sampled", s.sampled()},
             {"samples", s.samples},
             {"cycles_begun", s.cycles_begun},
             {"first_sample_delay_s",
              s.sampled() ? Json((s.first_sample_us - s.start_us) / 1000000.0) : Json(nullptr)}});
  }
  // Serves both window lists, which hold the same type. close_window() sorted them by reason, so
  // each entry under "interval_waits" has the reason "interval_not_due".
  const auto window_list = [this](const std::vector<MissedWindow>& list) {
    Json out = Json::array();
    for (const MissedWindow& w : list) {
      out.push_back(Json{{"start_us", w.start_us},
                         {"start_utc", utc_at(cfg_, w.start_us)},
                         {"end_us", w.end_us},
                         {"open_at_end", w.open_at_end},
                         {"reason", reason_name(w.reason)},
                         {"max_depth_cm", number(w.max_depth_cm)},
                         {"threshold_cm", number(w.threshold_cm)}});
    }
    return out;
  };
  Json diagnoses = Json::array();
  for (const Diagnosis& d : a.diagnoses) {
    diagnoses.push_back(Json{{"kind", d.kind},
                             {"warning", d.warning},
                             {"at_us", d.at_us},
                             {"text", d.text},
                             {"figures", d.figures}});
  }
  // dash_sampled_s counts only the samples in which the dashboard's state was known, so the online
  // share is dash_online_s over dash_sampled_s, not over the length of the run.
  const Links& l = a.links;
  Json links{{"dash_sampled_s", l.dash_sampled_s},
             {"dash_online_s", l.dash_online_s},
             {"telemetry_sends", l.telemetry_sends},
             {"telemetry_sends_ok", l.telemetry_sends_ok},
             {"telemetry_points", l.telemetry_points}};
  const SiteRule& site = cfg_.site;
  // The site's rule goes out with the storms because it decides what counts as one. Its times are
  // cut to whole seconds: a gap of 1500000 us would read 1.
  Json out{{"end_us", a.end_us},
           {"restarts", a.restarts},
           {"restart_causes", a.restart_causes},
           {"samples", a.samples},
           {"bottle_swap_ml", a.bottle_swap_ml},
           {"site", Json{{"storm_rise_cm", site.storm_rise_cm},
                         {"dry_gap_s", site.dry_gap_us / 1000000},
                         {"base_window_s", site.base_window_us / 1000000}}},
           {"cycles", cycles},
           {"storms", storms},
           {"threshold_stretches", stretches},
           {"missed_windows", window_list(a.windows)},
           {"interval_waits", window_list(a.waits)},
           {"diagnoses", diagnoses},
           {"bottle_swaps", a.bottle_swaps},
           {"bottle_full", a.bottle_full},
           {"links", links}};
  // The key is absent, not null, in a run that does not follow water quality.
  if (follows_quality()) out["quality"] = quality_json();
  return out;
}

// Each section is a heading with a count, then its rows. The counts and sums run over the whole
// lists, so they still hold when rows() leaves out the middle of a table.
std::string RunAnalysis::to_text() const {
  const Analysis& a = out_;
  size_t ok = 0;
  for (const Cycle& c : a.cycles) ok += c.outcome == Outcome::Ok ? 1 : 0;
  std::string out =
      "  cycles       " + std::to_string(a.cycles.size()) + ", " + std::to_string(ok) + " ok\n";
  // An empty table gets no column titles, only its count. The widths in these titles must stay in
  // step with the format string below.
  if (!a.cycles.empty()) {
    out +=
        "      start (UTC)           since on     trigger           depth   to bottle  "
        "prime  sample  purge  outcome\n";
  }
  // The strings behind the c_str() calls are temporaries that live until snprintf returns, so they
  // must stay inside the call. A row longer than the buffer would be cut at 255 characters, losing
  // its line end.
  rows(out, a.cycles, [this](const Cycle& c, size_t) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "      %-21s %-12s %-17s %5s cm %7s mL %6s %7s %6s  %s\n",
                  utc_at(cfg_, c.start_us).c_str(), elapsed_text(c.start_us).c_str(),
                  trigger_name(c.trigger), num_text(c.water_depth_cm, 1).c_str(),
                  num_text(c.to_bottle_ml(), 1).c_str(), num_text(c.prime_s(), 1).c_str(),
                  num_text(c.sample_s(), 1).c_str(), num_text(c.purge_s(), 1).c_str(),
                  outcome_words(c).c_str());
    return std::string(buf);
  });
  size_t sampled = 0;
  for (const SiteStorm& s : a.storms) sampled += s.sampled() ? 1 : 0;
  out += "  storms       " + std::to_string(a.storms.size()) + ", " + std::to_string(sampled) +
         " sampled (the site's: a rise of " + num_text(cfg_.site.storm_rise_cm, 1) +
         " cm above the base flow)\n";
  rows(out, a.storms, [this](const SiteStorm& s, size_t) {
    std::string l = "      " + utc_at(cfg_, s.start_us) + " for " +
                    span_text(s.end_us - s.start_us) + (s.open_at_end ? " (to the end)" : "") +
                    ", crest " + num_text(s.crest_cm, 1) + " cm at " + utc_at(cfg_, s.crest_us) +
                    ": ";
    // storm_why() returns an empty string for a sampled storm, so it is asked only in the other
    // branch.
    if (s.sampled()) {
      l += std::to_string(s.samples) + (s.samples == 1 ? " sample" : " samples") + ", the first " +
           span_text(s.first_sample_us - s.start_us) + " after its start";
    } else {
      l += "no sample: " + storm_why(s, cfg_.wall_start_s);
    }
    return l + "\n";
  });
  out += quality_text();
  // A stretch can exist without a storm. With a base flow of 28 cm, a threshold of 30 cm and a
  // storm rise of 5 cm, water at 31 cm is over the threshold but has risen only 3 cm.
  size_t stretches_sampled = 0;
  for (const Stretch& s : a.stretches) stretches_sampled += s.sampled() ? 1 : 0;
  out += "  threshold    " + std::to_string(a.stretches.size()) +
         (a.stretches.size() == 1 ? " stretch" : " stretches") +
         " at or above the firmware's threshold, " + std::to_string(stretches_sampled) +
         " with a sample\n";
  rows(out, a.stretches, [this](const Stretch& s, size_t) {
    std::string l = "      " + utc_at(cfg_, s.start_us) + " for " +
                    span_text(s.end_us - s.start_us) + (s.open_at_end ? " (to the end)" : "") +
                    ", crest " + num_text(s.crest_cm, 1) + " cm at " + utc_at(cfg_, s.crest_us) +
                    ": ";
    if (s.sampled()) {
      l += std::to_string(s.samples) + (s.samples == 1 ? " sample" : " samples") + ", the first " +
           span_text(s.first_sample_us - s.start_us) + " after the crossing";
    } else {
      l += "no sample";
    }
    return l + "\n";
  });
  // Used for the missed windows and for the waits. The second parameter is the index that rows()
  // passes, not needed here.
  const auto window_line = [this](const MissedWindow& w, size_t) {
    return "      " + utc_at(cfg_, w.start_us) + " for " + span_text(w.end_us - w.start_us) +
           (w.open_at_end ? " (to the end)" : "") + ": " + reason_words(w.reason) + "\n";
  };
  out += "  missed       " + std::to_string(a.windows.size()) +
         (a.windows.size() == 1 ? " window\n" : " windows\n");
  rows(out, a.windows, window_line);
  uint64_t waited_us = 0;
  // Windows do not overlap, so the sum is real time spent waiting. Waits shorter than the
  // configured minimum were dropped when they closed and are not in it.
  for (const MissedWindow& w : a.waits) waited_us += w.end_us - w.start_us;
  out += "  waiting      " + std::to_string(a.waits.size()) +
         (a.waits.size() == 1 ? " stretch" : " stretches") + " for the sampling interval (V3)" +
         (a.waits.empty() ? "" : ", " + span_text(waited_us)) +
         ": the sampler doing as set, not a miss\n";
  rows(out, a.waits, window_line);
  size_t warnings = 0;
  for (const Diagnosis& d : a.diagnoses) warnings += d.warning ? 1 : 0;
  // The two kinds are counted apart: five diagnoses of which two are warnings read "3, and 2
  // warnings (near misses)".
  out += "  diagnoses    " + std::to_string(a.diagnoses.size() - warnings) +
         (warnings ? ", and " + std::to_string(warnings) + " warning" + (warnings > 1 ? "s" : "") +
                         " (near misses)"
                   : std::string()) +
         "\n";
  // Written without rows(), so no diagnosis is ever left out, however many there are.
  for (const Diagnosis& d : a.diagnoses) out += (d.warning ? "    ! " : "    - ") + d.text + "\n";
  return out;
}

}  // namespace sim::analysis
