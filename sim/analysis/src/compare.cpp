// Runs compared: each summary.json read into figures, the storms matched by time, and the rows
// laid out for the terminal and for a page.
#include "sim/analysis/compare.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "sim/files/bounded_read.h"
#include "sim/report/text_escape.h"

namespace sim::analysis {
namespace {

using J = nlohmann::json;
namespace fs = std::filesystem;

// Readers that take a summary as it comes: a missing key or a value of another type is "none",
// never an exception, since the files may come from other versions of the simulator.
const J* at(const J& j, const char* key) {
  // Returning nullptr for anything but an object lets the callers chain lookups through sections
  // that may be absent. The pointer reaches into `j` and lives only as long as that document.
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}
const J& at_or_null(const J& j, const char* key) {
  // A static null, since a reference is returned. Every reader below finds nothing in a null, so a
  // missing section turns into missing figures without a check at each level.
  static const J null_json;
  const J* v = at(j, key);
  return v ? *v : null_json;
}
std::string text_at(const J& j, const char* key) {
  const J* v = at(j, key);
  // The type is tested first because get<std::string>() throws on a value of another type.
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
double number_at(const J& j, const char* key) {
  const J* v = at(j, key);
  return v && v->is_number() ? v->get<double>() : kNone;
}
uint64_t us_at(const J& j, const char* key) {
  const J* v = at(j, key);
  // The parser stores whole numbers without a minus sign as unsigned, so a negative, fractional or
  // missing time reads as 0. Callers can't tell that from a true 0.
  return v && v->is_number_unsigned() ? v->get<uint64_t>() : 0;
}
std::optional<int64_t> integer_at(const J& j, const char* key) {
  const J* v = at(j, key);
  // An empty optional keeps "not in the summary" apart from a count of 0; the table shows the
  // first as "-" and the second as "0".
  if (v && v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}
bool flag_at(const J& j, const char* key) {
  const J* v = at(j, key);
  return v && v->is_boolean() && v->get<bool>();
}
const J& array_at(const J& j, const char* key) {
  // Static for the same reason as the null above: callers loop over the returned reference, and a
  // missing array must give them zero passes.
  static const J empty = J::array();
  const J* v = at(j, key);
  return v && v->is_array() ? *v : empty;
}

// The kinds of diagnosis in a few words: the cause of a halt, or a row of the table.
std::string kind_words(const std::string& kind) {
  if (kind == "dry_prime") return "dry prime";
  if (kind == "prime_timeout") return "prime timed out";
  if (kind == "sample_over_limit") return "sample over its time limit";
  if (kind == "purge_over_limit") return "purge over its time limit";
  if (kind == "prime_near_limit") return "prime near its time limit";
  if (kind == "sample_near_limit") return "sample near its time limit";
  if (kind == "purge_near_limit") return "purge near its time limit";
  if (kind == "bottle_count_reached") return "bottle count reached";
  if (kind == "spill") return "spill";
  // An unknown kind keeps its key, so the table still shows a row for it.
  return kind;
}

// Why a storm got no sample, in a few words; a key of another version stays as it is.
std::string miss_words(const std::string& key) {
  if (key == "threshold_not_reached") return "the water never reached the threshold";
  if (key == "cycle_failed") return "a cycle began and took no sample";
  // Walks the enum by number, which needs the reasons to run from 0 to kReasonCount - 1 without
  // gaps.
  for (size_t i = 0; i < kReasonCount; ++i) {
    const Reason r = static_cast<Reason>(i);
    if (key == reason_name(r)) return reason_words(r);
  }
  return key;
}

// Takes its own copy because it sorts. An even count averages the middle two: 10, 20, 40, 60 gives
// 30. Callers must leave NaN out, as it has no place in the sort order; both do.
double median(std::vector<double> v) {
  if (v.empty()) return kNone;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

// The summary's "energy" and "data" sections.
EnergyFigures energy_figures_of(const J& s) {
  EnergyFigures e;
  const J& energy = at_or_null(s, "energy");
  if (const J* c = at(energy, "consumers"); c && c->is_object()) {
    // Default nlohmann objects keep their keys sorted, so the consumers arrive in alphabetical
    // order whatever order the file has. An entry without the figure stays in the list as NaN and
    // shows as "-".
    for (const auto& [name, v] : c->items())
      e.mah_per_day.emplace_back(name, number_at(v, "mah_per_day"));
  }
  const J& total = at_or_null(energy, "total");
  e.total_mah_per_day = number_at(total, "mah_per_day");
  e.total_wh_per_day = number_at(total, "wh_per_day");
  e.lowest_volts = number_at(energy, "lowest_volts");
  const J& battery = at_or_null(energy, "battery");
  e.end_soc_percent = number_at(battery, "end_soc_percent");
  e.days_of_autonomy = number_at(battery, "days_of_autonomy");
  e.brown_outs = integer_at(energy, "brown_outs");
  const J& data = at_or_null(s, "data");
  const auto air = [](const std::string& name, const J& j) {
    return EnergyFigures::Air{name, number_at(j, "bytes_per_day"), number_at(j, "bytes_per_month")};
  };
  if (const J* sv = at(data, "services"); sv && sv->is_object()) {
    for (const auto& [name, v] : sv->items()) e.services.push_back(air(name, v));
  }
  e.total = air("all", at_or_null(data, "total"));
  e.billed_per_month = number_at(at_or_null(data, "total"), "billed_per_month");
  return e;
}

// The storms' quality from the analysis's own block, matched to the storms by their start.
void quality_of(const J& analysis, RunFigures& f) {
  // Needs f.storms complete, as it writes into those entries. Storm and quality entry are paired
  // by index and then confirmed by start time.
  const J& q = at_or_null(analysis, "quality");
  const J& list = array_at(q, "storms");
  const J& constituents = array_at(q, "constituents");
  if (!constituents.empty()) {
    f.constituent = text_at(constituents[0], "name");
    f.unit = text_at(constituents[0], "unit");
  }
  std::vector<double> errors;
  for (size_t i = 0; i < list.size() && i < f.storms.size(); ++i) {
    ComparedStorm& cs = f.storms[i];
    const J& sq = list[i];
    // A pair whose starts disagree is skipped rather than searched for, so the storm keeps
    // has_quality false and its cell shows "-".
    if (us_at(sq, "start_us") != cs.start_us) continue;
    // The figures are arrays with one entry per constituent, and only entry 0 is compared. An
    // empty array or a null entry, which is how the JSON library writes NaN, reads as kNone.
    const auto first = [&](const char* key) {
      const J& v = array_at(sq, key);
      return v.empty() || !v[0].is_number() ? kNone : v[0].get<double>();
    };
    cs.has_quality = true;
    cs.emc = first("emc");
    cs.composite = first("composite");
    cs.error = first("error");
    cs.rules_met = flag_at(sq, "rules_met");
    cs.representative = flag_at(sq, "representative");
    cs.qualifies = flag_at(sq, "qualifies");
    // Storms that don't qualify keep their own figures for the per-storm rows but stay out of the
    // counts and the median error.
    if (!cs.qualifies) continue;
    ++f.qualifying;
    f.representative += cs.representative ? 1 : 0;
    // The size of the error counts, not its sign; otherwise one storm at +20 % and one at -20 %
    // would have a median of 0 instead of 20 %.
    if (!std::isnan(cs.error)) errors.push_back(std::abs(cs.error));
  }
  f.median_error = median(errors);
}

// Reduces one summary to the figures the table needs. Apart from the label, each value goes
// through the tolerant readers or a type check, so a damaged or older section costs only its own
// figures.
RunFigures figures_of(const RunForComparison& run) {
  RunFigures f;
  f.label = run.label;
  const J& s = run.summary;
  f.scenario = text_at(s, "scenario");
  // Kept as the number's JSON text, so a large integer seed isn't rounded by a trip through
  // double.
  if (const J* seed = at(s, "seed"); seed && seed->is_number()) f.seed = seed->dump();
  for (const J& o : array_at(s, "overrides")) {
    if (o.is_string()) f.overrides.push_back(o.get<std::string>());
  }
  if (const J* settings = at(s, "settings"); settings && settings->is_object()) {
    for (const auto& [key, value] : settings->items()) {
      if (value.is_string()) f.settings[key] = value.get<std::string>();
    }
  }
  const J& a = at_or_null(s, "analysis");

  const J& diagnoses = array_at(a, "diagnoses");
  for (const J& d : diagnoses) ++f.diagnoses[text_at(d, "kind")];

  for (const J& c : array_at(a, "cycles")) {
    const std::string outcome = text_at(c, "outcome");
    ++f.cycles[outcome];
    if (flag_at(c, "sample_taken")) ++f.samples;
    if (outcome != "error") continue;
    // Every error cycle is counted, but only the first goes on to fill in the time and cause: the
    // post-increment yields 0 for that one alone.
    if (f.halts++ > 0) continue;
    f.first_halt_utc = text_at(c, "end_utc");
    // The diagnosis drawn at the moment of the error names it better than the phase does.
    const uint64_t end_us = us_at(c, "end_us");
    // The failed phase is the fallback; a diagnosis timed exactly at the cycle's end replaces it.
    f.first_halt_cause = "error in " + text_at(c, "failed_phase");
    for (const J& d : diagnoses) {
      const std::string kind = text_at(d, "kind");
      // The two bottle kinds are passed over because they don't explain a halt. A spill is stamped
      // with its cycle's end, so without this test it could be taken for the cause when that cycle
      // also failed.
      if (us_at(d, "at_us") == end_us && kind != "bottle_count_reached" && kind != "spill") {
        f.first_halt_cause = kind_words(kind);
        break;
      }
    }
  }

  std::vector<double> delays;
  for (const J& st : array_at(a, "storms")) {
    ComparedStorm cs;
    cs.start_us = us_at(st, "start_us");
    // Never before the start, so a missing end gives a storm of zero length. Such a storm overlaps
    // nothing and gets a row of its own when the runs are matched.
    cs.end_us = std::max(us_at(st, "end_us"), cs.start_us);
    cs.start_utc = text_at(st, "start_utc");
    const std::optional<int64_t> samples = integer_at(st, "samples");
    // A missing or negative count becomes 0, which puts the storm among the unsampled ones instead
    // of wrapping to a huge unsigned number.
    cs.samples = samples && *samples > 0 ? static_cast<uint32_t>(*samples) : 0;
    cs.delay_s = number_at(st, "first_sample_delay_s");
    if (cs.samples > 0) {
      ++f.storms_sampled;
      if (!std::isnan(cs.delay_s)) delays.push_back(cs.delay_s);
    } else {
      cs.miss = text_at(st, "miss");
      // A storm without a reason is still tallied, under "unexplained", so the reasons add up to
      // the number of unsampled storms. Its own `miss` stays empty and its cell shows just the
      // count.
      ++f.storms_missed[cs.miss.empty() ? "unexplained" : cs.miss];
    }
    f.storms.push_back(cs);
  }
  // Must follow the loop above, which fills the storms it is matched against.
  quality_of(a, f);
  f.median_delay_s = median(delays);
  if (!delays.empty()) f.longest_delay_s = *std::max_element(delays.begin(), delays.end());

  for (const J& w : array_at(a, "interval_waits")) {
    const uint64_t start = us_at(w, "start_us"), end = us_at(w, "end_us");
    ++f.waits.count;
    // Unsigned times: an end before the start would wrap around, so such a wait counts but adds no
    // time.
    f.waits.total_us += end > start ? end - start : 0;
  }
  for (const J& w : array_at(a, "missed_windows")) {
    const std::string reason = text_at(w, "reason");
    MissedTotal& m = f.missed[reason];
    ++m.count;
    const uint64_t start = us_at(w, "start_us"), end = us_at(w, "end_us");
    m.total_us += end > start ? end - start : 0;
    // Keeps the first such window in the summary's order; the emptiness test stops later ones from
    // overwriting it.
    if (reason == "bottle_count_reached" && f.first_count_refusal_utc.empty()) {
      f.first_count_refusal_utc = text_at(w, "start_utc");
    }
  }

  const J& world = at_or_null(s, "world");
  f.bottle_ml = number_at(world, "bottle_ml");
  f.bottle_capacity_ml = number_at(world, "bottle_capacity_ml");
  f.spilled_ml = number_at(world, "spilled_ml");
  const J& peers = at_or_null(s, "peers");
  const J& telemetry = at_or_null(peers, "telemetry");
  f.telemetry_requests = integer_at(telemetry, "requests");
  f.telemetry_points = integer_at(telemetry, "points");
  // Left unset when the summary has no boolean here, so that the table shows "-" instead of
  // claiming "no".
  if (const J* online = at(at_or_null(peers, "dash"), "online"); online && online->is_boolean()) {
    f.dash_online = online->get<bool>();
  }
  f.energy = energy_figures_of(s);
  return f;
}

// The shared length of two half-open spans: 100-400 and 300-600 share 300-400, so 100. Spans that
// merely touch, as 100-300 and 300-500 do, share 0; the test before the subtraction keeps disjoint
// spans from wrapping.
uint64_t overlap(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) {
  const uint64_t lo = std::max(a0, b0), hi = std::min(a1, b1);
  return hi > lo ? hi - lo : 0;
}

// Each storm joins the row it overlaps most that has none of its run yet; a storm that
// overlaps none (or only rows its run already fills) makes a row of its own.
std::vector<StormRow> match_storms(const std::vector<RunFigures>& runs) {
  std::vector<StormRow> rows;
  // Runs are taken in order, and rows widen as storms join, so an earlier run's storms shape what
  // later ones can match. The first run always gets one row per storm.
  for (size_t r = 0; r < runs.size(); ++r) {
    for (size_t k = 0; k < runs[r].storms.size(); ++k) {
      const ComparedStorm& s = runs[r].storms[k];
      StormRow* best = nullptr;
      uint64_t best_overlap = 0;
      for (StormRow& row : rows) {
        // A row holds one storm per run. If the first run has a storm at 0-100 s and the second
        // has two, at 10-40 s and 50-90 s, the first of these joins the row and the other opens a
        // new one, with -1 for the first run.
        if (row.storm[r] >= 0) continue;
        const uint64_t o = overlap(s.start_us, s.end_us, row.start_us, row.end_us);
        // Strictly greater: zero overlap never matches, and on a tie the row found first stays.
        if (o > best_overlap) {
          best = &row;
          best_overlap = o;
        }
      }
      if (best == nullptr) {
        rows.push_back(
            StormRow{s.start_us, s.end_us, s.start_utc, std::vector<int>(runs.size(), -1)});
        // push_back may move the rows, so the pointer is taken afterwards; no earlier pointer is
        // in use here, as `best` was null.
        best = &rows.back();
      }
      best->storm[r] = static_cast<int>(k);
      // The text moves with the number, so start_utc still names the start the row now has.
      if (s.start_us < best->start_us) {
        best->start_us = s.start_us;
        best->start_utc = s.start_utc;
      }
      best->end_us = std::max(best->end_us, s.end_us);
    }
  }
  // Rows opened by later runs were appended at the end, so the list has to be put back in time
  // order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const StormRow& a, const StormRow& b) { return a.start_us < b.start_us; });
  return rows;
}

// "45 s", "1 min 44 s", "1 h 5 min".
std::string delay_text(double s) {
  if (std::isnan(s)) return "-";
  // Clamped before the conversion to unsigned, and rounded before the unit is chosen: 59.6 s
  // becomes 60 and reads "1 min", not "60 s".
  const uint64_t whole = static_cast<uint64_t>(std::llround(std::max(s, 0.0)));
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) {
    return std::to_string(whole / 60) + " min" +
           (whole % 60 ? " " + std::to_string(whole % 60) + " s" : std::string());
  }
  return span_text(whole * 1000000);
}

std::string count_text(const std::optional<int64_t>& v) {
  return v ? std::to_string(*v) : "-";
}

// Keys in their usual order first, then any other in alphabetical order.
template <typename V>
std::vector<std::string> keys_of(const std::vector<RunFigures>& runs,
                                 const std::map<std::string, V> RunFigures::*member,
                                 const std::vector<std::string>& usual) {
  std::vector<std::string> out;
  // A usual key is listed only if at least one run has it; the break keeps it from being added
  // once per run.
  for (const std::string& k : usual) {
    for (const RunFigures& f : runs) {
      if ((f.*member).count(k)) {
        out.push_back(k);
        break;
      }
    }
  }
  // Marks where the usual keys end, so the sort below touches only the rest. With usual keys ok
  // and error, and runs that hold error, zeta, ok and alpha, the result is ok, error, alpha, zeta.
  const size_t usual_found = out.size();
  for (const RunFigures& f : runs) {
    for (const auto& kv : f.*member) {
      if (std::find(out.begin(), out.end(), kv.first) == out.end()) out.push_back(kv.first);
    }
  }
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(usual_found), out.end());
  return out;
}

// Builds the table section by section. A section must be opened before the first row, since rows
// are added to the last section. It keeps a reference to the runs, which must outlive it.
class Sections {
 public:
  explicit Sections(const std::vector<RunFigures>& runs) : runs_(runs) {}

  void section(const std::string& title) { out_.push_back(ComparedSection{title, {}}); }
  template <typename F>
  void row(const std::string& name, F value, int level = 0) {
    ComparedRow r;
    r.name = name;
    r.level = level;
    // The callback runs here, once per run and in the runs' order, and is not stored. That is why
    // callers may capture loop variables by reference.
    for (const RunFigures& f : runs_) r.values.push_back(value(f));
    add(std::move(r));
  }
  // For rows whose cells can't be computed from one run alone, such as matched storms. The caller
  // supplies one value per run, in the runs' order.
  void row_values(const std::string& name, std::vector<std::string> values, int level) {
    add(ComparedRow{name, level, std::move(values), false});
  }
  // Moves the sections out, so it belongs at the end of the layout.
  std::vector<ComparedSection> take() { return std::move(out_); }

 private:
  void add(ComparedRow r) {
    // Compares the finished text, not the figures behind it: two values that round to the same
    // text are not marked. With a single run nothing can differ.
    for (const std::string& v : r.values) r.differs = r.differs || v != r.values.front();
    out_.back().rows.push_back(std::move(r));
  }

  const std::vector<RunFigures>& runs_;
  std::vector<ComparedSection> out_;
};

// What tells the runs apart: the --set settings of each, then every setting whose value is not
// the same in all (the seed has its own row); "default" where a run's scenario does not set it.
void settings_rows(const std::vector<RunFigures>& runs, Sections& s) {
  // Always shown, with "-" for a run without overrides, so a difference in the settings given by
  // hand is visible first.
  s.row("--set", [](const RunFigures& f) {
    std::string text;
    for (const std::string& o : f.overrides) text += (text.empty() ? "" : " ") + o;
    return text.empty() ? std::string("-") : text;
  });
  std::set<std::string> keys;
  for (const RunFigures& f : runs) {
    for (const auto& kv : f.settings) keys.insert(kv.first);
  }
  size_t same = 0;
  for (const std::string& k : keys) {
    // Skipped before the comparison, so the seed is not counted among the equal settings either.
    if (k == "seed") continue;
    std::vector<std::string> values;
    for (const RunFigures& f : runs) {
      const auto it = f.settings.find(k);
      // A setting missing from one run is compared as the word "default". A run that spells out
      // the default value therefore still shows as different from one that leaves it out.
      values.push_back(it == f.settings.end() ? "default" : it->second);
    }
    // Equal settings are only counted, which keeps a long configuration down to the rows that
    // explain a difference. With one run, every setting ends up in this count.
    if (std::all_of(values.begin(), values.end(),
                    [&](const std::string& v) { return v == values.front(); })) {
      ++same;
      continue;
    }
    s.row_values(k, std::move(values), 1);
  }
  if (!keys.empty()) {
    s.row("settings the same in every run",
          [same](const RunFigures&) { return std::to_string(same); });
  }
}

// A figure or "-" where the run has none.
std::string or_dash(double v, int decimals, const std::string& unit) {
  return std::isnan(v) ? std::string("-") : num_text(v, decimals) + unit;
}

// Bytes as data plans count them, in powers of 1000.
std::string bytes_words(double b) {
  // The unit follows the size: 1500 B becomes 1.5 kB and 2345678 B becomes 2.35 MB.
  if (std::isnan(b)) return "-";
  if (b < 1e3) return num_text(b, 0) + " B";
  if (b < 1e6) return num_text(b / 1e3, 1) + " kB";
  return num_text(b / 1e6, 2) + " MB";
}

// Names in the order the runs list them, each once.
template <typename Names>
std::vector<std::string> union_of(const std::vector<RunFigures>& runs, Names names) {
  std::vector<std::string> out;
  for (const RunFigures& f : runs) {
    for (const std::string& n : names(f)) {
      // Keeps first-seen order and, unlike keys_of, sorts nothing: lists a, c and b, c give a, c,
      // b.
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
  }
  return out;
}

// Energy a day by consumer, the battery's lowest voltage, charge left and autonomy, brown-outs;
// the air a day and a month by service, and what a carrier bills.
void energy_rows(const std::vector<RunFigures>& runs, Sections& s) {
  s.section("Energy");
  s.row("energy a day", [](const RunFigures& f) {
    const EnergyFigures& e = f.energy;
    return std::isnan(e.total_mah_per_day) ? std::string("-")
                                           : num_text(e.total_mah_per_day, 1) + " mAh, " +
                                                 num_text(e.total_wh_per_day, 2) + " Wh";
  });
  // The runs may have different consumers; the union gives each one a row, and a run without it
  // shows "-".
  const std::vector<std::string> consumers = union_of(runs, [](const RunFigures& f) {
    std::vector<std::string> n;
    for (const auto& c : f.energy.mah_per_day) n.push_back(c.first);
    return n;
  });
  for (const std::string& c : consumers) {
    s.row(
        c,
        [&c](const RunFigures& f) {
          for (const auto& [name, v] : f.energy.mah_per_day) {
            if (name == c) return or_dash(v, 1, " mAh");
          }
          return std::string("-");
        },
        1);
  }
  s.row("lowest voltage",
        [](const RunFigures& f) { return or_dash(f.energy.lowest_volts, 2, " V"); });
  s.row("state of charge at the end",
        [](const RunFigures& f) { return or_dash(f.energy.end_soc_percent, 1, " %"); });
  s.row("days of autonomy at this draw",
        [](const RunFigures& f) { return or_dash(f.energy.days_of_autonomy, 1, ""); });
  s.row("brown-outs", [](const RunFigures& f) { return count_text(f.energy.brown_outs); });

  s.section("Data");
  s.row("data a day", [](const RunFigures& f) { return bytes_words(f.energy.total.per_day); });
  s.row("data a month (30 days)",
        [](const RunFigures& f) { return bytes_words(f.energy.total.per_month); });
  const std::vector<std::string> services = union_of(runs, [](const RunFigures& f) {
    std::vector<std::string> n;
    for (const EnergyFigures::Air& a : f.energy.services) n.push_back(a.service);
    return n;
  });
  for (const std::string& name : services) {
    s.row(
        name,
        [&name](const RunFigures& f) {
          for (const EnergyFigures::Air& a : f.energy.services) {
            if (a.service == name) {
              return bytes_words(a.per_day) + " a day, " + bytes_words(a.per_month) + " a month";
            }
          }
          return std::string("-");
        },
        1);
  }
  s.row("billed a month", [](const RunFigures& f) {
    // A missing bill has its own wording because the figure exists only where a carrier's minimum
    // session applies.
    return std::isnan(f.energy.billed_per_month) ? std::string("- (no minimum session)")
                                                 : bytes_words(f.energy.billed_per_month);
  });
}

// Are the samples any good: only when a run followed what the water carried.
void quality_rows(const std::vector<RunFigures>& runs, const std::vector<StormRow>& storm_rows,
                  Sections& s) {
  // Returns before opening the section, so a comparison where no run names a constituent has no
  // empty heading. One run that does is enough; the others then show "-".
  if (std::none_of(runs.begin(), runs.end(),
                   [](const RunFigures& f) { return !f.constituent.empty(); })) {
    return;
  }
  s.section("Sample quality");
  s.row("constituent", [](const RunFigures& f) {
    return f.constituent.empty() ? std::string("-") : f.constituent + " (" + f.unit + ")";
  });
  s.row("qualifying storms", [](const RunFigures& f) { return std::to_string(f.qualifying); });
  s.row(
      "sampled representatively",
      [](const RunFigures& f) { return std::to_string(f.representative); }, 1);
  s.row("median composite error", [](const RunFigures& f) {
    return std::isnan(f.median_error) ? std::string("-") : num_text(f.median_error * 100, 1) + " %";
  });
  if (storm_rows.empty()) return;
  // An empty row that serves as a heading for the indented storms below; its cells are all equal,
  // so it is never marked.
  s.row("event mean / composite per storm", [](const RunFigures&) { return std::string(); });
  for (const StormRow& sr : storm_rows) {
    std::vector<std::string> values;
    for (size_t i = 0; i < runs.size(); ++i) {
      // Index into that run's storms; -1 means the run had none in this row and must be ruled out
      // before the cast to size_t.
      const int k = sr.storm[i];
      if (k < 0) {
        values.push_back("no storm");
        continue;
      }
      const ComparedStorm& st = runs[i].storms[static_cast<size_t>(k)];
      if (!st.has_quality) {
        values.push_back("-");
        continue;
      }
      std::string v = num_text(st.emc, 1) + " / " + num_text(st.composite, 1);
      if (!std::isnan(st.error)) {
        // The plus sign is added by hand so the direction is plain. An event mean of 80 and a
        // composite of 92 have an error of 0.15, shown as "+15.0 %".
        v += " (" + std::string(st.error > 0 ? "+" : "") + num_text(st.error * 100, 1) + " %)";
      }
      // The strongest verdict wins: "rules met" appears only when the sampling kept the rules but
      // the storm was not judged representative.
      v += st.representative ? ", representative" : st.rules_met ? ", rules met" : ", rules missed";
      values.push_back(v);
    }
    // Without a clock time, the row is named by the time since power-on.
    s.row_values("from " + (sr.start_utc.empty() ? elapsed_text(sr.start_us) : sr.start_utc),
                 std::move(values), 1);
  }
}

// The order of calls here is the order of both the terminal table and the page. Section titles and
// row names are also the keys that Comparison::row looks up, so rewording one breaks lookups that
// use the old text.
std::vector<ComparedSection> lay_out(const std::vector<RunFigures>& runs,
                                     const std::vector<StormRow>& storm_rows) {
  Sections s(runs);
  s.section("Run");
  s.row("scenario", [](const RunFigures& f) { return f.scenario.empty() ? "-" : f.scenario; });
  s.row("seed", [](const RunFigures& f) { return f.seed.empty() ? "-" : f.seed; });
  settings_rows(runs, s);

  s.section("Sampling");
  s.row("samples taken", [](const RunFigures& f) { return std::to_string(f.samples); });
  s.row("cycles", [](const RunFigures& f) {
    uint32_t n = 0;
    for (const auto& kv : f.cycles) n += kv.second;
    return std::to_string(n);
  });
  const std::vector<std::string> outcomes = {"ok", "error", "cut_by_restart", "run_ended"};
  // Outcomes outside the usual list still get a row, so the indented rows add up to the total
  // above.
  for (const std::string& o : keys_of(runs, &RunFigures::cycles, outcomes)) {
    const std::string name = o == "error"            ? "ended in error"
                             : o == "cut_by_restart" ? "cut by a restart"
                             : o == "run_ended"      ? "run ended during it"
                                                     : o;
    s.row(
        name,
        [&o](const RunFigures& f) {
          const auto it = f.cycles.find(o);
          return std::to_string(it == f.cycles.end() ? 0 : it->second);
        },
        1);
  }

  s.section("Storms");
  s.row("storms", [](const RunFigures& f) { return std::to_string(f.storms.size()); });
  s.row(
      "sampled", [](const RunFigures& f) { return std::to_string(f.storms_sampled); }, 1);
  // Can't wrap below zero: storms_sampled is counted from these same storms.
  s.row(
      "not sampled",
      [](const RunFigures& f) { return std::to_string(f.storms.size() - f.storms_sampled); }, 1);
  const std::vector<std::string> misses = {"threshold_not_reached", "cycle_failed"};
  // Reasons that aren't in the short list follow in alphabetical order of their keys, not of the
  // words shown.
  for (const std::string& key : keys_of(runs, &RunFigures::storms_missed, misses)) {
    s.row(
        "why: " + miss_words(key),
        [&key](const RunFigures& f) {
          const auto it = f.storms_missed.find(key);
          return std::to_string(it == f.storms_missed.end() ? 0 : it->second);
        },
        1);
  }
  s.row("median delay to the first sample",
        [](const RunFigures& f) { return delay_text(f.median_delay_s); });
  s.row("longest delay to the first sample",
        [](const RunFigures& f) { return delay_text(f.longest_delay_s); });
  if (!storm_rows.empty()) {
    s.row("samples per storm", [](const RunFigures&) { return std::string(); });
    for (const StormRow& sr : storm_rows) {
      std::vector<std::string> samples;
      for (size_t i = 0; i < runs.size(); ++i) {
        const int k = sr.storm[i];
        if (k < 0) {
          samples.push_back("no storm");
          continue;
        }
        const ComparedStorm& st = runs[i].storms[static_cast<size_t>(k)];
        // Reads "3" for a sampled storm, or "0" with the reason in brackets for one that was
        // missed.
        samples.push_back(std::to_string(st.samples) +
                          (st.miss.empty() ? "" : " (" + miss_words(st.miss) + ")"));
      }
      s.row_values("from " + (sr.start_utc.empty() ? elapsed_text(sr.start_us) : sr.start_utc),
                   std::move(samples), 1);
    }
  }

  quality_rows(runs, storm_rows, s);

  s.section("Missed windows");
  s.row("windows", [](const RunFigures& f) {
    uint32_t n = 0;
    for (const auto& kv : f.missed) n += kv.second.count;
    return std::to_string(n);
  });
  // Waiting for the interval is listed apart (below); a summary of an older analysis may still
  // hold such windows under the misses.
  const Reason all_reasons[] = {Reason::BottleCountReached, Reason::HaltedInError,
                                Reason::PumpRunning,        Reason::DepthNotMeasured,
                                Reason::NoVolume,           Reason::StartingUp,
                                Reason::Unexplained,        Reason::IntervalNotDue};
  std::vector<std::string> reasons;
  for (Reason r : all_reasons) reasons.push_back(reason_name(r));
  // The list above fixes the order of the rows; only reasons that occur in some run get one.
  for (const std::string& key : keys_of(runs, &RunFigures::missed, reasons)) {
    std::string name = key;  // a reason of another version of the analysis stays as its key
    for (Reason r : all_reasons) {
      if (key == reason_name(r)) name = reason_words(r);
    }
    s.row(
        name,
        [&key](const RunFigures& f) {
          const auto it = f.missed.find(key);
          if (it == f.missed.end()) return std::string("0");
          // Count and total time share one cell, so a row is marked when either differs.
          return std::to_string(it->second.count) + ", " + span_text(it->second.total_us);
        },
        1);
  }

  s.section("Waiting for the sampling interval (V3), not missed");
  s.row("stretches", [](const RunFigures& f) {
    return f.waits.count == 0 ? std::string("0")
                              : std::to_string(f.waits.count) + ", " + span_text(f.waits.total_us);
  });

  s.section("Bottle");
  s.row("real fill", [](const RunFigures& f) {
    std::string t = num_text(f.bottle_ml, 1) + " of " + num_text(f.bottle_capacity_ml, 1) + " mL";
    // False for a capacity of 0 and for NaN alike, which avoids a division by zero and leaves the
    // percentage out. 4500 of 9000 mL adds "(50 %)".
    if (f.bottle_capacity_ml > 0)
      t += " (" + num_text(100.0 * f.bottle_ml / f.bottle_capacity_ml, 0) + " %)";
    return t;
  });
  s.row("spilled", [](const RunFigures& f) { return num_text(f.spilled_ml, 1) + " mL"; });
  s.row("first cycle refused for the bottle count", [](const RunFigures& f) {
    return f.first_count_refusal_utc.empty() ? "never" : f.first_count_refusal_utc;
  });

  s.section("Halts");
  s.row("halts in error", [](const RunFigures& f) { return std::to_string(f.halts); });
  // Tested on the count and not on the text, so a halt without a recorded time is not shown as no
  // halt.
  s.row(
      "first halt", [](const RunFigures& f) { return f.halts == 0 ? "-" : f.first_halt_utc; }, 1);
  s.row(
      "its cause", [](const RunFigures& f) { return f.halts == 0 ? "-" : f.first_halt_cause; }, 1);

  s.section("Links");
  s.row("telemetry requests", [](const RunFigures& f) { return count_text(f.telemetry_requests); });
  s.row("telemetry points", [](const RunFigures& f) { return count_text(f.telemetry_points); });
  s.row("Dash online at the end", [](const RunFigures& f) {
    // Three states: "-" when the summary doesn't say, otherwise yes or no.
    return !f.dash_online ? "-" : *f.dash_online ? "yes" : "no";
  });

  energy_rows(runs, s);

  s.section("Diagnoses");
  s.row("diagnoses", [](const RunFigures& f) {
    uint32_t n = 0;
    for (const auto& kv : f.diagnoses) n += kv.second;
    return std::to_string(n);
  });
  // The near-limit kinds are not in this list, so they come after it in alphabetical order.
  const std::vector<std::string> kinds = {
      "dry_prime",        "prime_timeout",        "sample_over_limit",
      "purge_over_limit", "bottle_count_reached", "spill"};
  for (const std::string& k : keys_of(runs, &RunFigures::diagnoses, kinds)) {
    s.row(
        kind_words(k),
        [&k](const RunFigures& f) {
          const auto it = f.diagnoses.find(k);
          return std::to_string(it == f.diagnoses.end() ? 0 : it->second);
        },
        1);
  }
  return s.take();
}

std::string pad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string labels_text(const Comparison& c) {
  std::string out;
  for (size_t i = 0; i < c.runs.size(); ++i) out += (i ? ", " : "") + c.runs[i].label;
  return out;
}

}  // namespace

// Insists only on valid JSON with an "analysis" object; anything else may be missing and is left
// to the readers in figures_of. On failure `error` is set and nothing is returned.
std::optional<RunForComparison> parse_run(const std::string& text, const std::string& label,
                                          const std::string& file, std::string& error) {
  RunForComparison run;
  try {
    run.summary = J::parse(text);
  } catch (const J::exception& e) {
    // A syntax error, or a number past what a double holds (out_of_range).
    error = file + " is not valid JSON: " + e.what();
    return std::nullopt;
  }
  const J* analysis = at(run.summary, "analysis");
  if (analysis == nullptr || !analysis->is_object()) {
    error = file +
            " has no \"analysis\": it was written by a simulator without the run analysis; run "
            "the scenario again";
    return std::nullopt;
  }
  run.label = label;
  return run;
}

std::optional<RunForComparison> load_run(const std::string& dir, std::string& error) {
  std::error_code ec;
  // The error_code overload reports failure as false instead of throwing, so a missing path and a
  // plain file both end in the message below.
  if (!fs::is_directory(dir, ec)) {
    error = "no run folder at " + dir;
    return std::nullopt;
  }
  const fs::path file = fs::path(dir) / "summary.json";
  const files::Reading r = files::read_bounded(file.string(), kSummaryMaxBytes);
  // A missing file gets its own message because it usually points to a wrong folder or an
  // unfinished run. Every other refusal goes through the reader's own reason below.
  if (r.refusal == files::Refusal::kUnreadable && r.error == ENOENT) {
    error = dir + " holds no summary.json: not a run folder, or its run did not finish";
    return std::nullopt;
  }
  if (!r.text) {
    error = file.string() + " " + r.why;
    return std::nullopt;
  }
  // The folder's own name, also when given as "." or with a trailing slash.
  fs::path p = fs::absolute(dir, ec).lexically_normal();
  // A trailing slash leaves the last path component empty: "runs/a/" has no filename, while its
  // parent "runs/a" yields "a". A "." normalises to the same form.
  if (p.filename().empty()) p = p.parent_path();
  return parse_run(*r.text, p.filename().string(), file.string(), error);
}

const ComparedRow* Comparison::row(const std::string& title, const std::string& name) const {
  for (const ComparedSection& s : sections) {
    // Both names must match exactly, and the first match wins. The pointer returned reaches into
    // `sections` and is valid only while those stay unchanged.
    if (s.title != title) continue;
    for (const ComparedRow& r : s.rows) {
      if (r.name == name) return &r;
    }
  }
  return nullptr;
}

// The steps build on one another: storms are matched on the figures, and the rows index into both.
// storm_rows holds positions in c.runs and its storms, so neither may be reordered afterwards.
Comparison compare(const std::vector<RunForComparison>& runs) {
  Comparison c;
  for (const RunForComparison& r : runs) c.runs.push_back(figures_of(r));
  c.storm_rows = match_storms(c.runs);
  c.sections = lay_out(c.runs, c.storm_rows);
  return c;
}

// A value as a cell of the terminal's table: one line, and cut past 48 characters so a long
// setting (a list of expected lines) keeps the columns readable; the page shows it whole.
std::string cell(const std::string& v) {
  constexpr size_t kMost = 48;
  std::string out = v;
  for (char& ch : out) ch = ch == '\n' ? ' ' : ch;
  // A 60-character value is cut to 45 plus three dots, exactly 48. The width pass and the printing
  // both go through this function, so the columns fit what is printed.
  return out.size() <= kMost ? out : out.substr(0, kMost - 3) + "...";
}

std::string compare_text(const Comparison& c) {
  size_t name_width = 0;
  std::vector<size_t> widths;
  for (const RunFigures& f : c.runs) widths.push_back(f.label.size());
  // A first pass over all sections finds the widths, so the columns line up across the whole table
  // and not just within a section. Each level adds two characters for its indent.
  for (const ComparedSection& s : c.sections) {
    for (const ComparedRow& r : s.rows) {
      name_width = std::max(name_width, r.name.size() + 2 * static_cast<size_t>(r.level));
      for (size_t i = 0; i < r.values.size() && i < widths.size(); ++i) {
        widths[i] = std::max(widths[i], cell(r.values[i]).size());
      }
    }
  }
  // "* " marks a row that differs; then the row's name and a column per run.
  auto line = [&](const std::string& mark, const std::string& name,
                  const std::vector<std::string>& values) {
    std::string out = mark + pad(name, name_width);
    for (size_t i = 0; i < values.size(); ++i) out += "  " + pad(cell(values[i]), widths[i]);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = "Runs compared: " + labels_text(c) + "\n\n";
  std::vector<std::string> labels;
  for (const RunFigures& f : c.runs) labels.push_back(f.label);
  out += line("  ", "", labels);
  for (const ComparedSection& s : c.sections) {
    out += s.title + "\n";
    for (const ComparedRow& r : s.rows) {
      // The indent is part of the name passed in, matching the width counted for it above.
      out += line(r.differs ? "* " : "  ",
                  std::string(2 * static_cast<size_t>(r.level), ' ') + r.name, r.values);
    }
  }
  // With a single run no row can be marked, so the legend is dropped.
  if (c.runs.size() > 1) out += "\n* the runs differ in this figure\n";
  return out;
}

std::string compare_html(const Comparison& c) {
  using report::html_escape;
  const std::string title = "Runs compared: " + labels_text(c);
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
      html_escape(title) +
      "</title>\n<style>\n"
      "body{font-family:sans-serif;margin:2em;color:#222}\n"
      "table{border-collapse:collapse}\n"
      "th,td{padding:.25em .8em;text-align:left;border-bottom:1px solid #ddd}\n"
      "thead th{border-bottom:2px solid #888}\n"
      "tr.section th{padding-top:1em;font-size:1.05em;border-bottom:2px solid #888}\n"
      "td.name{color:#444}\n"
      "td:not(.name){white-space:nowrap}\n"
      "tr.sub td.name{padding-left:2em}\n"
      "tr.differs td{background:#fff2b3}\n"
      "tr.differs td.name{font-weight:bold}\n"
      "p.legend span{background:#fff2b3;padding:0 .4em}\n"
      "</style>\n</head>\n<body>\n<h1>" +
      html_escape(title) + "</h1>\n<table>\n<thead><tr><th></th>";
  for (const RunFigures& f : c.runs) out += "<th>" + html_escape(f.label) + "</th>";
  out += "</tr></thead>\n<tbody>\n";
  // Section headings span the name column and one column per run: 3 runs give 4.
  const std::string span = std::to_string(c.runs.size() + 1);
  for (const ComparedSection& s : c.sections) {
    out += "<tr class=\"section\"><th colspan=\"" + span + "\">" + html_escape(s.title) +
           "</th></tr>\n";
    for (const ComparedRow& r : s.rows) {
      std::string cls = r.level > 0 ? "sub" : "";
      // The space matters when both classes apply: an indented row that differs gets "sub
      // differs", and both style rules take effect.
      if (r.differs) cls += cls.empty() ? "differs" : " differs";
      out += cls.empty() ? "<tr>" : "<tr class=\"" + cls + "\">";
      out += "<td class=\"name\">" + html_escape(r.name) + "</td>";
      // Labels, settings and reasons come from folders and summaries and may contain "<" or "&",
      // which the browser would otherwise read as markup. Unlike in the terminal, the value isn't
      // shortened.
      for (const std::string& v : r.values) out += "<td>" + html_escape(v) + "</td>";
      out += "</tr>\n";
    }
  }
  out += "</tbody>\n</table>\n";
  if (c.runs.size() > 1) {
    out += "<p class=\"legend\"><span>Highlighted</span> rows differ between the runs.</p>\n";
  }
  return out + "</body>\n</html>\n";
}

}  // namespace sim::analysis
