// The analysis as HTML tables for the run report page: the words and figures of summary.txt,
// a row per record. Long tables stop after their first rows; summary.json keeps every row.
#include <string>
#include <vector>

#include "sim/analysis/analysis.h"
#include "sim/report/text_escape.h"
#include "words.h"

namespace sim::analysis {
namespace {

using report::html_escape;

// Renders the finished analysis as a run of HTML sections without changing it. For each kind of
// record, to_html counts the totals for a title and hands the records to table together with a
// function that turns one record into its cells; section then wraps title and table. Text is
// escaped in two places only, in a cell and in a section's title. Column heads, class names and
// table bodies go in as they are, so they must come from fixed text or from these helpers.
std::string cell(const std::string& text, const char* cls = nullptr) {
  std::string out = cls ? std::string("<td class=\"") + cls + "\">" : std::string("<td>");
  return out + html_escape(text) + "</td>";
}

// The names are not escaped, and nothing checks their number against the cells: each list must
// match the order and count of the cells its row function returns.
std::string head_row(const std::vector<const char*>& names) {
  std::string out = "<tr>";
  for (const char* n : names) out += std::string("<th>") + n + "</th>";
  return out + "</tr>\n";
}

// A table of `items`, at most `max_rows` rows of them, then a line with how many more there are.
template <typename T, typename F>
std::string table(const std::vector<T>& items, size_t max_rows, const char* what,
                  const std::vector<const char*>& names, F row) {
  // An empty list gets a short note in place of a table, so no column heads appear without rows.
  if (items.empty()) return "<p class=\"an-none\">None.</p>\n";
  std::string out = "<table class=\"an-table\">\n<thead>" + head_row(names) + "</thead>\n<tbody>\n";
  // With 250 items and max_rows at 100, the first 100 are shown and the note below says 150 more.
  // With max_rows at 0 the table has heads only and the note counts every item.
  const size_t shown = items.size() < max_rows ? items.size() : max_rows;
  // The row function returns only the cells, already escaped by cell; the row tags are added here,
  // and escaping again would show the markup as text.
  for (size_t i = 0; i < shown; ++i) out += "<tr>" + row(items[i]) + "</tr>\n";
  out += "</tbody>\n</table>\n";
  if (shown < items.size()) {
    out += "<p class=\"an-more\">" + std::to_string(items.size() - shown) + " more " + what +
           " in summary.json (the first " + std::to_string(shown) + " are shown).</p>\n";
  }
  return out;
}

// The body is markup and must not be escaped, unlike the title. The id becomes part of a class
// name: "storms" gives an-storms.
std::string section(const char* id, const std::string& title, const std::string& body) {
  return std::string("<section class=\"an-section an-") + id + "\">\n<h3>" + html_escape(title) +
         "</h3>\n" + body + "</section>\n";
}

// Only a count of exactly one takes the singular, so zero reads "0 samples".
std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// The row limit holds for each table by itself, not for the page as a whole.
std::string RunAnalysis::to_html(size_t max_rows) const {
  const Analysis& a = out_;
  std::string out = "<div class=\"an-analysis\">\n";

  // Totals in the titles run over all the records, so they stay right when the table is cut short.
  size_t ok = 0;
  for (const Cycle& c : a.cycles) ok += c.outcome == Outcome::Ok ? 1 : 0;
  out += section(
      "cycles",
      "Sampling cycles: " + std::to_string(a.cycles.size()) + ", " + std::to_string(ok) + " ok",
      table(a.cycles, max_rows, "cycles",
            {"start (UTC)", "since power-on", "trigger", "depth (cm)", "to bottle (mL)",
             "prime (s)", "sample (s)", "purge (s)", "outcome"},
            [this](const Cycle& c) {
              // One cell per column, in the order of the heads above. The last cell takes its
              // words from outcome_words but its class from the outcome alone, so everything other
              // than Ok is marked as bad.
              return cell(utc_at(cfg_, c.start_us)) + cell(elapsed_text(c.start_us)) +
                     cell(trigger_name(c.trigger)) + cell(num_text(c.water_depth_cm, 1), "an-num") +
                     cell(num_text(c.to_bottle_ml(), 1), "an-num") +
                     cell(num_text(c.prime_s(), 1), "an-num") +
                     cell(num_text(c.sample_s(), 1), "an-num") +
                     cell(num_text(c.purge_s(), 1), "an-num") +
                     cell(outcome_words(c), c.outcome == Outcome::Ok ? "an-ok" : "an-bad");
            }));

  size_t sampled = 0;
  for (const SiteStorm& s : a.storms) sampled += s.sampled() ? 1 : 0;
  out += section(
      "storms",
      "Storms of the site: " + std::to_string(a.storms.size()) + ", " + std::to_string(sampled) +
          " sampled",
      table(a.storms, max_rows, "storms",
            {"start (UTC)", "end (UTC)", "length", "base flow", "crest", "samples",
             "first sample or why none"},
            [this](const SiteStorm& s) {
              // A storm still going when the run ended shows "to the end" instead of an end time,
              // while its length is still reckoned up to end_us. The last column depends on
              // sampled(): first_sample_us is used only when there is a sample, otherwise
              // storm_why gives the reason.
              return cell(utc_at(cfg_, s.start_us)) +
                     cell(s.open_at_end ? "to the end" : utc_at(cfg_, s.end_us)) +
                     cell(span_text(s.end_us - s.start_us)) +
                     cell(num_text(s.base_cm, 1) + " cm", "an-num") +
                     cell(num_text(s.crest_cm, 1) + " cm at " + utc_at(cfg_, s.crest_us)) +
                     (s.sampled() ? cell(plural(s.samples, "sample", "samples"), "an-ok")
                                  : cell("no sample", "an-bad")) +
                     cell(s.sampled()
                              ? span_text(s.first_sample_us - s.start_us) + " after its start"
                              : storm_why(s, cfg_.wall_start_s),
                          "an-text");
            }));

  if (follows_quality()) {
    // The table shows the first constituent only, so at least one must be configured. The units
    // may be missing; the leading space is part of the unit so that a value without one has no
    // trailing blank.
    const std::string unit = cfg_.constituent_units.empty() ? "" : " " + cfg_.constituent_units[0];
    size_t representative = 0;
    for (const SiteStorm& s : a.storms) representative += s.quality.representative ? 1 : 0;
    out += section(
        "quality",
        "Sample quality (" + cfg_.constituents[0] +
            "): " + plural(representative, "storm", "storms") + " sampled representatively",
        table(a.storms, max_rows, "storms",
              {"start (UTC)", "volume (m3)", "event mean", "composite", "error", "aliquots",
               "first after the rise", "volume spanned", "qualifies", "rules"},
              [this, &unit](const SiteStorm& s) {
                const StormQuality& q = s.quality;
                // An empty text means that no rule was missed. The last cell tests it for both its
                // words and its class, so the two cannot disagree.
                const std::string misses = quality_misses(s, cfg_.permit);
                return cell(utc_at(cfg_, s.start_us)) + cell(num_text(q.volume_m3, 0), "an-num") +
                       cell(num_text(q.emc[0], 1) + unit, "an-num") +
                       cell(num_text(q.composite[0], 1) + unit, "an-num") +
                       cell(num_text(q.error[0] * 100, 1) + " %", "an-num") +
                       cell(std::to_string(q.aliquots), "an-num") +
                       cell(q.pace.has_first ? span_text(q.pace.first_delay_us) : "-") +
                       cell(num_text(q.span_share * 100, 0) + " %", "an-num") +
                       cell(q.qualifies ? "yes" : "no (" + span_text(q.dry_before_us) + " dry)") +
                       cell(misses.empty() ? "every rule met" : misses,
                            misses.empty() ? "an-ok" : "an-bad");
              }));
  }

  size_t stretches_sampled = 0;
  for (const Stretch& s : a.stretches) stretches_sampled += s.sampled() ? 1 : 0;
  out += section(
      "stretches",
      "At or above the firmware's threshold: " + std::to_string(a.stretches.size()) + ", " +
          std::to_string(stretches_sampled) + " with a sample",
      table(a.stretches, max_rows, "stretches",
            {"start (UTC)", "end (UTC)", "length", "threshold", "crest", "samples", "first sample"},
            [this](const Stretch& s) {
              // Laid out like the storms, but the delay of the first sample counts from the moment
              // the level crossed the threshold, not from the start of a storm.
              return cell(utc_at(cfg_, s.start_us)) +
                     cell(s.open_at_end ? "to the end" : utc_at(cfg_, s.end_us)) +
                     cell(span_text(s.end_us - s.start_us)) +
                     cell(num_text(s.threshold_cm, 1) + " cm", "an-num") +
                     cell(num_text(s.crest_cm, 1) + " cm at " + utc_at(cfg_, s.crest_us)) +
                     (s.sampled() ? cell(plural(s.samples, "sample", "samples"), "an-ok")
                                  : cell("no sample", "an-bad")) +
                     cell(s.sampled()
                              ? span_text(s.first_sample_us - s.start_us) + " after the crossing"
                              : "-");
            }));

  // Shared by the missed windows and the waits, which have the same columns; a change to the cells
  // here needs the same change in window_head.
  const auto window_row = [this](const MissedWindow& w) {
    return cell(utc_at(cfg_, w.start_us)) +
           cell(span_text(w.end_us - w.start_us) + (w.open_at_end ? " (to the end)" : "")) +
           cell(reason_words(w.reason)) + cell(num_text(w.max_depth_cm, 1) + " cm", "an-num") +
           cell(num_text(w.threshold_cm, 1) + " cm", "an-num");
  };
  const std::vector<const char*> window_head = {"start (UTC)", "length", "reason", "max depth",
                                                "threshold"};
  out += section("missed", "Missed windows: " + std::to_string(a.windows.size()),
                 table(a.windows, max_rows, "windows", window_head, window_row));
  // Waits are listed apart so that the count of missed windows does not include time the sampling
  // interval accounts for.
  out += section(
      "waits",
      "Waiting for the sampling interval (V3), not missed: " + std::to_string(a.waits.size()),
      table(a.waits, max_rows, "waits", window_head, window_row));

  // The entries arrive sorted by time from diagnose, so a table cut short keeps the earliest ones.
  out += section("diagnoses", "Diagnoses: " + std::to_string(a.diagnoses.size()),
                 table(a.diagnoses, max_rows, "diagnoses", {"kind", "time", "what happened"},
                       [this](const Diagnosis& d) {
                         return cell(d.kind) + cell(when_text(cfg_, d.at_us)) +
                                cell(d.text, "an-text");
                       }));
  return out + "</div>\n";
}

}  // namespace sim::analysis
