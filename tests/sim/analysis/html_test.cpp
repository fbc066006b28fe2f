// The analysis tables of the run report page: their rows in summary.txt's words, the escaping
// of the diagnoses' text, and the cap on long tables.
#include <gtest/gtest.h>

#include <string>

#include "driver.h"

namespace sim::analysis::test {
namespace {

// The part of `html` from `from` up to the next `to`.
std::string between(const std::string& html, const std::string& from, const std::string& to) {
  // The result includes the opening mark but not the closing one. A missing opening gives a note
  // that shows up in the failure message. With no closing mark the length is larger than what is
  // left, and substr stops at the end of the page.
  const size_t start = html.find(from);
  if (start == std::string::npos) return "(no " + from + ")";
  return html.substr(start, html.find(to, start) - start);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Stepping on by one character would also count overlapping matches, but the row mark searched
  // for here cannot overlap itself.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(AnalysisHtml, TablesOfAStormSampledOnce) {
  Driver d;
  d.water(3.0).measured(3.0).startup().write(60, 1, 250);
  // The first sample at 14 cm is the one at 1000 s, which is 10:16:40Z, the start of both the
  // storm and the stretch over the threshold.
  d.until(999).water(14.0).measured(14.0);  // the interval of 30 min is not due before 1800 s
  d.cycle(1800.2, 4.0, 30.0, 250.0);
  // The level is back at 3 cm from 3000 s, so the storm lasts 2000 s, shown as 33 min.
  d.until(2999).water(3.0).measured(3.0);
  d.finish(3600);
  const std::string html = d.a.to_html();

  // The tables are a fragment to be placed in a larger page, so they must not bring an html
  // element of their own.
  EXPECT_EQ(html.find("<html"), std::string::npos);
  const std::string cycles =
      between(html, "<section class=\"an-section an-cycles\">", "</section>");
  EXPECT_NE(cycles.find("<h3>Sampling cycles: 2, 2 ok</h3>"), std::string::npos) << cycles;
  EXPECT_NE(cycles.find("<tr><td>2026-06-12T10:30:00Z</td><td>00:30:00</td><td>schedule</td>"
                        "<td class=\"an-num\">14.0</td><td class=\"an-num\">250.0</td>"
                        "<td class=\"an-num\">4.0</td><td class=\"an-num\">30.0</td>"
                        "<td class=\"an-num\">6.0</td><td class=\"an-ok\">ok</td></tr>"),
            std::string::npos)
      << cycles;
  // The start-up purge primes and samples nothing.
  EXPECT_NE(cycles.find("<td>start-up purge</td><td class=\"an-num\">3.0</td>"
                        "<td class=\"an-num\">0.0</td><td class=\"an-num\">-</td>"
                        "<td class=\"an-num\">-</td><td class=\"an-num\">6.0</td>"),
            std::string::npos)
      << cycles;

  const std::string storms = between(html, "an-storms\">", "</section>");
  EXPECT_NE(storms.find("<h3>Storms of the site: 1, 1 sampled</h3>"), std::string::npos) << storms;
  // The level jumps to its peak within one sample and stays there, so the peak carries the time of
  // the start. The cycle follows 800 s later, shown as 13 min.
  EXPECT_NE(storms.find("<tr><td>2026-06-12T10:16:40Z</td><td>2026-06-12T10:50:00Z</td>"
                        "<td>33 min</td><td class=\"an-num\">3.0 cm</td>"
                        "<td>14.0 cm at 2026-06-12T10:16:40Z</td><td class=\"an-ok\">1 sample</td>"
                        "<td class=\"an-text\">13 min after its start</td></tr>"),
            std::string::npos)
      << storms;
  const std::string stretches = between(html, "an-stretches\">", "</section>");
  EXPECT_NE(stretches.find("<h3>At or above the firmware&#39;s threshold: 1, 1 with a sample</h3>"),
            std::string::npos)
      << stretches;
  EXPECT_NE(stretches.find("<td>13 min after the crossing</td>"), std::string::npos) << stretches;

  // Both stretches without a cycle waited for the 30 min interval: the sampler doing as set.
  const std::string missed = between(html, "an-missed\">", "</section>");
  EXPECT_NE(missed.find("<h3>Missed windows: 0</h3>\n<p class=\"an-none\">None.</p>"),
            std::string::npos)
      << missed;
  const std::string waits = between(html, "an-waits\">", "</section>");
  EXPECT_NE(waits.find("<h3>Waiting for the sampling interval (V3), not missed: 2</h3>"),
            std::string::npos)
      << waits;
  // The wait runs from the crossing to the cycle at 1800 s. Its last two cells are the depth and
  // the threshold, which is the driver's default of 5 cm.
  EXPECT_NE(waits.find("<tr><td>2026-06-12T10:16:40Z</td><td>13 min</td>"
                       "<td>interval not yet due since the last sample</td>"
                       "<td class=\"an-num\">14.0 cm</td><td class=\"an-num\">5.0 cm</td></tr>"),
            std::string::npos)
      << waits;

  EXPECT_NE(between(html, "an-diagnoses\">", "</section>")
                .find("<h3>Diagnoses: 0</h3>\n<p class=\"an-none\">None.</p>"),
            std::string::npos)
      << html;
}

TEST(AnalysisHtml, AFailedCycleAndItsDiagnosisEscaped) {
  AnalysisSettings s = base_settings();
  s.intake_height_cm = 6.0;
  Driver d(s);
  d.water(4.0).measured(4.0).startup().write(15, 1, 250).write(15, 9, 1);
  // There is no pump event in this run: the states and the depth below the intake are enough for
  // the dry prime.
  d.state(15.2, "Idle", "Priming").state(45.3, "Priming", "Error");
  d.finish(75);
  const std::string html = d.a.to_html();
  // The write to V9 just before the cycle makes it the operator's, where the cycles of the other
  // tests here come from the schedule.
  EXPECT_NE(html.find("<td>operator request</td>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td class=\"an-bad\">error in prime</td>"), std::string::npos) << html;
  const std::string diagnoses = between(html, "an-diagnoses\">", "</section>");
  EXPECT_NE(diagnoses.find("<tr><td>dry_prime</td>"
                           "<td>2026-06-12T10:00:45Z (00:00:45 after power-on)</td>"
                           "<td class=\"an-text\">Dry prime at 2026-06-12T10:00:45Z"),
            std::string::npos)
      << diagnoses;
  // The text's own words, with its apostrophes escaped.
  EXPECT_NE(diagnoses.find("set the threshold V4 above the intake&#39;s 6.0 cm"), std::string::npos)
      << diagnoses;
  // The plain form must be gone as well, so the escaped text replaces the raw one and does not
  // merely stand beside it.
  EXPECT_EQ(diagnoses.find("intake's"), std::string::npos);
}

TEST(AnalysisHtml, LongTablesStopAfterTheirFirstRows) {
  Driver d;
  d.water(20.0).measured(20.0).startup().write(60, 1, 250);
  // Multiplying keeps the starts close to the half hours: 1800.2, 3600.4, 5400.6 and 7200.8 s show
  // as 10:30, 11:00, 11:30 and 12:00.
  for (int i = 1; i <= 4; ++i) d.cycle(1800.2 * i, 4.0, 30.0, 250.0);
  d.finish(9000);
  // The start-up purge is the first of the five, so a cap of 3 leaves room for two of the
  // scheduled cycles, and the 11:00 one is the last shown.
  ASSERT_EQ(d.a.result().cycles.size(), 5u);

  const std::string capped = d.a.to_html(3);
  const std::string cycles = between(capped, "an-cycles\">", "</section>");
  EXPECT_EQ(count(cycles, "<tr><td>"), 3u) << cycles;
  EXPECT_NE(cycles.find("<td>2026-06-12T11:00:00Z</td>"), std::string::npos) << cycles;  // 3rd
  EXPECT_EQ(cycles.find("<td>2026-06-12T11:30:00Z</td>"), std::string::npos) << cycles;  // 4th
  // The note counts the rows left out, 5 - 3 = 2, and names the file that holds them.
  EXPECT_NE(cycles.find("<p class=\"an-more\">2 more cycles in summary.json (the first 3 are "
                        "shown).</p>"),
            std::string::npos)
      << cycles;

  // Without an argument the default cap applies. Five rows stay within it, so each is shown and
  // the note is absent.
  const std::string whole = between(d.a.to_html(), "an-cycles\">", "</section>");
  EXPECT_EQ(count(whole, "<tr><td>"), 5u) << whole;
  EXPECT_EQ(whole.find("an-more"), std::string::npos) << whole;
}

}  // namespace
}  // namespace sim::analysis::test
