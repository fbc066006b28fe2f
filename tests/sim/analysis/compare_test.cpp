// Runs compared side by side: the figures read from each summary, storms lined up by time,
// differing rows marked, the page's escaping, and the refusal of folders that are no run.
#include "sim/analysis/compare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "driver.h"

namespace sim::analysis::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The water both runs meet: storms at 1300-2800 s, 5000-6500 s (measured by the firmware only
// from 5030 s) and 9000-9900 s. Every 20 min a sample of 250 mL while the bottle setting V5 has
// room for it, as the firmware does.
Driver& storm_water(Driver& d, int bottle_setting_ml) {
  // V1 is the sample volume and V3 the interval in minutes. The interval of 20 min is why the
  // second sample of a storm comes just over 1200 s after the first, at 2504.3 s after 1300.2 s.
  d.water(3.0).measured(3.0).startup().write(60, 1, 250).write(60, 3, 20);
  d.write(60, 5, bottle_setting_ml);
  int taken = 0;
  auto sample = [&](double s) {
    // Counts the sample about to be taken, so a setting that is filled exactly still allows it.
    // With 500 mL the second sample passes (500 > 500 is false) and the third is refused (750 >
    // 500); with 3600 mL all five pass.
    if ((taken + 1) * 250 > bottle_setting_ml) return;
    d.cycle(s, 4.0, 30.0, 250.0);
    ++taken;
  };
  // A level set after second 1299 makes the storm begin at 1300 s, which is 10:21:40Z in the rows
  // checked below. The other storms are set one second early in the same way.
  d.until(1299).water(12.0).measured(12.0);
  sample(1300.2);
  sample(2504.3);
  d.until(2799).water(3.0).measured(3.0);
  // The real water rises at 5000 s but the measured level only at 5030 s, so this storm's first
  // cycle cannot start before then. That is where the delay of 34.2 s comes from.
  d.until(4999).water(12.0).until(5029).measured(12.0);
  sample(5030.2);
  sample(6234.3);
  d.until(6499).water(3.0).measured(3.0);
  d.until(8999).water(12.0).measured(12.0);
  // This storm lasts 900 s, less than one interval, so it has room for a single sample.
  sample(9000.2);
  d.until(9899).water(3.0).measured(3.0);
  d.finish(12000);
  return d;
}

// A summary.json as the simulator writes it, around a real analysis.
json summary(const RunAnalysis& a, const std::string& scenario, double bottle_ml,
             uint64_t loop_passes) {
  // The run time and the analysis come from the driven run; the scenario, bottle fill and loop
  // passes are handed in, and the rest is fixed. A row built from a fixed figure, such as the
  // seed, must therefore never be marked as differing between two of these summaries.
  return json{
      {"scenario", scenario},
      {"seed", 5},
      {"ran_us", a.result().end_us},
      {"firmware", {{"final_state", "Idle"}, {"loop_passes", loop_passes}}},
      {"world", {{"bottle_ml", bottle_ml}, {"bottle_capacity_ml", 3600.0}, {"spilled_ml", 0.0}}},
      {"peers",
       {{"dash", {{"online", true}, {"frames", loop_passes / 1000}}},
        {"telemetry", {{"requests", 200}, {"points", 600}}}}},
      {"analysis", json(a.to_json())}};
}

// A site whose storms 40 min apart are storms of their own.
AnalysisSettings storm_site() {
  AnalysisSettings s = base_settings();
  s.site.dry_gap_us = us(600);
  return s;
}

// The same storms, one run with a bottle setting of 3600 mL, one with 500 mL.
Comparison every_storm_and_bottle_count() {
  Driver every(storm_site());
  storm_water(every, 3600);
  Driver count(storm_site());
  storm_water(count, 500);
  return compare({{"every-storm", summary(every.a, "storm week", 1250.0, 9923939)},
                  {"bottle-count", summary(count.a, "storm week", 500.0, 9911017)}});
}

std::vector<std::string> values(const Comparison& c, const std::string& section,
                                const std::string& name) {
  // A missing row comes back as a one-element placeholder, so the comparison in the caller fails
  // with the row's name in its message instead of reading through a null pointer.
  const ComparedRow* r = c.row(section, name);
  return r ? r->values : std::vector<std::string>{"(no row " + name + ")"};
}

bool differs(const Comparison& c, const std::string& section, const std::string& name) {
  const ComparedRow* r = c.row(section, name);
  // EXPECT_NE records the failure but does not stop the function, so the null check below is still
  // needed. A missing row returns false, yet the test fails all the same.
  EXPECT_NE(r, nullptr) << section << " / " << name;
  return r && r->differs;
}

using Values = std::vector<std::string>;

TEST(Compare, SameWaterOneRunHitsItsBottleCount) {
  const Comparison c = every_storm_and_bottle_count();
  ASSERT_EQ(c.runs.size(), 2u);
  const RunFigures& every = c.runs[0];
  const RunFigures& count = c.runs[1];
  EXPECT_EQ(every.samples, 5u);
  EXPECT_EQ(count.samples, 2u);
  EXPECT_EQ(every.cycles.at("ok"), 6u);  // the start-up purge is a cycle too
  EXPECT_EQ(every.storms_sampled, 3u);
  EXPECT_EQ(count.storms_sampled, 1u);
  // The first sample phase begins 4 s into a cycle; the second storm is measured 30 s late.
  EXPECT_NEAR(every.median_delay_s, 4.2, 1e-9);
  EXPECT_NEAR(every.longest_delay_s, 34.2, 1e-9);
  EXPECT_NEAR(count.longest_delay_s, 4.2, 1e-9);
  EXPECT_EQ(every.first_count_refusal_utc, "");
  // The count is full once the second sample's cycle ends at 2544.8 s: the rest of that storm
  // is refused already.
  EXPECT_EQ(count.first_count_refusal_utc, "2026-06-12T10:42:25Z");
  EXPECT_EQ(count.missed.at("bottle_count_reached").count, 3u);
  EXPECT_EQ(count.diagnoses.at("bottle_count_reached"), 1u);
  EXPECT_EQ(every.diagnoses.count("bottle_count_reached"), 0u);

  EXPECT_EQ(values(c, "Run", "scenario"), (Values{"storm week", "storm week"}));
  EXPECT_FALSE(differs(c, "Run", "scenario"));
  EXPECT_FALSE(differs(c, "Run", "seed"));
  EXPECT_EQ(values(c, "Sampling", "samples taken"), (Values{"5", "2"}));
  EXPECT_TRUE(differs(c, "Sampling", "samples taken"));
  EXPECT_EQ(values(c, "Storms", "not sampled"), (Values{"0", "2"}));
  EXPECT_EQ(values(c, "Storms", "median delay to the first sample"), (Values{"4 s", "4 s"}));
  EXPECT_FALSE(differs(c, "Storms", "median delay to the first sample"));
  EXPECT_EQ(values(c, "Storms", "longest delay to the first sample"), (Values{"34 s", "4 s"}));
  EXPECT_EQ(values(c, "Missed windows", "bottle count reached (V5)"), (Values{"0", "3, 44 min"}));
  EXPECT_EQ(values(c, "Bottle", "real fill"),
            (Values{"1250.0 of 3600.0 mL (35 %)", "500.0 of 3600.0 mL (14 %)"}));
  EXPECT_EQ(values(c, "Bottle", "first cycle refused for the bottle count"),
            (Values{"never", "2026-06-12T10:42:25Z"}));
  EXPECT_FALSE(differs(c, "Links", "telemetry requests"));
  EXPECT_EQ(values(c, "Diagnoses", "bottle count reached"), (Values{"0", "1"}));

  // The storms line up row by row: both sampled the first twice; the count then took none.
  ASSERT_EQ(c.storm_rows.size(), 3u);
  EXPECT_EQ(values(c, "Storms", "from 2026-06-12T10:21:40Z"), (Values{"2", "2"}));
  EXPECT_FALSE(differs(c, "Storms", "from 2026-06-12T10:21:40Z"));
  // A storm without a sample says why.
  EXPECT_EQ(values(c, "Storms", "from 2026-06-12T11:23:20Z"),
            (Values{"2", "0 (bottle count reached (V5))"}));
  EXPECT_TRUE(differs(c, "Storms", "from 2026-06-12T11:23:20Z"));
  EXPECT_EQ(values(c, "Storms", "from 2026-06-12T12:30:00Z"),
            (Values{"1", "0 (bottle count reached (V5))"}));
  EXPECT_EQ(values(c, "Storms", "why: bottle count reached (V5)"), (Values{"0", "2"}));
  // Both waited for the 20 min interval between samples: no miss, listed apart.
  EXPECT_EQ(values(c, "Missed windows", "windows"), (Values{"0", "3"}));
  EXPECT_EQ(c.row("Missed windows", "interval not yet due since the last sample"), nullptr);
  EXPECT_EQ(values(c, "Waiting for the sampling interval (V3), not missed", "stretches"),
            (Values{"5, 1 h 1 min", "1, 19 min"}));
}

TEST(Compare, TextMarksTheRowsThatDifferInFixedColumns) {
  const std::string text = compare_text(every_storm_and_bottle_count());
  // Returns the whole line around the first match. If the match is on the first line, rfind gives
  // npos and adding 1 wraps to 0, the start of the text; words that are not found give a
  // placeholder that shows up in the failed check.
  auto line_of = [&text](const std::string& words) {
    const size_t at = text.find(words);
    if (at == std::string::npos) return "(no line with " + words + ")";
    const size_t start = text.rfind('\n', at) + 1;
    return text.substr(start, text.find('\n', at) - start);
  };
  const size_t header_at = text.find("\n\n") + 2;  // the labels, under the title
  const std::string header = text.substr(header_at, text.find('\n', header_at) - header_at);
  const std::string samples = line_of("samples taken");
  const std::string scenario = line_of("scenario");
  // The mark and the two blanks of an unmarked row are equally wide, so marking a row does not
  // shift its columns.
  EXPECT_EQ(samples.substr(0, 2), "* ") << text;
  EXPECT_EQ(scenario.substr(0, 2), "  ") << text;
  EXPECT_EQ(line_of("2026-06-12T11:23:20Z").substr(0, 2), "* ") << text;
  // Every run's column starts at the same place on every line.
  const size_t first = header.find("every-storm"), second = header.find("bottle-count");
  ASSERT_NE(second, std::string::npos) << text;
  // The row's label holds no digit, so the first 5 is the left run's value and the last 2 the
  // right run's. The scenario is the same in both columns, so find and rfind reach the left and
  // the right copy.
  EXPECT_EQ(samples.find('5'), first) << text;
  EXPECT_EQ(samples.rfind('2'), second) << text;
  EXPECT_EQ(scenario.find("storm week"), first) << text;
  EXPECT_EQ(scenario.rfind("storm week"), second) << text;
  // Figures that change from run to run for no reason of the field's stay out.
  EXPECT_EQ(text.find("9923"), std::string::npos) << text;  // loop passes and Dash frames
}

// The settings head the columns: each run's --set settings, then only the settings whose
// values differ, a setting a run's scenario lacks shown as its default.
TEST(Compare, NamesTheSettingsThatTellTheRunsApart) {
  Driver d;
  storm_water(d, 3600);
  json a = summary(d.a, "storm week", 0, 1);
  json b = a;
  a["settings"] = {{"seed", "5"},
                   {"bottle.capacity_ml", "900"},
                   {"water.depth_cm", "30.0"},
                   {"operator[0].value", "100"}};
  b["settings"] = {{"seed", "6"},
                   {"water.depth_cm", "30.0"},
                   {"operator[0].value", "250"},
                   {"expect.console", std::string(60, 'x')}};
  b["overrides"] = {"operator[0].value=250", "seed=6"};
  const Comparison c = compare({{"a", a}, {"b", b}});
  EXPECT_EQ(values(c, "Run", "--set"),
            (std::vector<std::string>{"-", "operator[0].value=250 seed=6"}));
  EXPECT_EQ(values(c, "Run", "bottle.capacity_ml"), (std::vector<std::string>{"900", "default"}));
  EXPECT_EQ(values(c, "Run", "operator[0].value"), (std::vector<std::string>{"100", "250"}));
  EXPECT_EQ(values(c, "Run", "expect.console"),
            (std::vector<std::string>{"default", std::string(60, 'x')}));
  EXPECT_EQ(c.row("Run", "water.depth_cm"), nullptr) << "the same in both";
  EXPECT_EQ(c.row("Run", "seed")->values, (std::vector<std::string>{"5", "5"})) << "its own row";
  EXPECT_EQ(values(c, "Run", "settings the same in every run"),
            (std::vector<std::string>{"1", "1"}));
  // The terminal's table cuts a long value; the page keeps it whole.
  const std::string text = compare_text(c);
  EXPECT_NE(text.find(std::string(45, 'x') + "..."), std::string::npos) << text;
  EXPECT_EQ(text.find(std::string(46, 'x')), std::string::npos) << text;
  EXPECT_NE(compare_html(c).find(std::string(60, 'x')), std::string::npos);
}

// A modelled battery with a carrier's minimum session beside a volts profile and an older
// summary with no energy at all: the energy and data rows say what each has, "-" for the rest.
TEST(Compare, EnergyAndDataByConsumerAndService) {
  Driver d;
  storm_water(d, 3600);
  json modelled = summary(d.a, "storm week", 0, 1);
  json profile = modelled;
  const json older = modelled;
  const auto consumer = [](double mah_per_day) { return json{{"mah_per_day", mah_per_day}}; };
  modelled["energy"] = {
      {"consumers", {{"controller", consumer(360)}, {"modem", consumer(1347.25)}}},
      {"total", {{"mah_per_day", 1707.25}, {"wh_per_day", 21.5}}},
      {"lowest_volts", 12.341},
      {"brown_outs", 2},
      {"battery", {{"end_soc_percent", 94.12}, {"days_of_autonomy", 3.41}}}};
  const auto air = [](double day) {
    return json{{"bytes_per_day", day}, {"bytes_per_month", day * 30}};
  };
  json total = air(1524000);
  total["billed_per_month"] = 61000000.0;
  modelled["data"] = {{"services", {{"Dash", air(1360000)}, {"Telemetry", air(164000)}}},
                      {"total", total}};
  // A profile: no battery to drain, no consumer but the controller, no minimum session.
  profile["energy"] = {{"consumers", {{"controller", consumer(360)}, {"pump", consumer(0.04)}}},
                       {"total", {{"mah_per_day", 360.04}, {"wh_per_day", 4.5}}},
                       {"lowest_volts", 12.5},
                       {"brown_outs", 0},
                       {"battery", {{"model", "profile"}}}};
  profile["data"] = {{"services", {{"Telemetry", air(800)}}}, {"total", air(800)}};
  const Comparison c = compare({{"modelled", modelled}, {"profile", profile}, {"older", older}});
  EXPECT_EQ(values(c, "Energy", "energy a day"),
            (Values{"1707.2 mAh, 21.50 Wh", "360.0 mAh, 4.50 Wh", "-"}));
  EXPECT_EQ(values(c, "Energy", "controller"), (Values{"360.0 mAh", "360.0 mAh", "-"}));
  EXPECT_TRUE(differs(c, "Energy", "controller"));  // the older run has none
  EXPECT_EQ(values(c, "Energy", "modem"), (Values{"1347.2 mAh", "-", "-"}));
  EXPECT_EQ(values(c, "Energy", "pump"), (Values{"-", "0.0 mAh", "-"}));
  EXPECT_EQ(values(c, "Energy", "lowest voltage"), (Values{"12.34 V", "12.50 V", "-"}));
  EXPECT_EQ(values(c, "Energy", "state of charge at the end"), (Values{"94.1 %", "-", "-"}));
  EXPECT_EQ(values(c, "Energy", "days of autonomy at this draw"), (Values{"3.4", "-", "-"}));
  EXPECT_EQ(values(c, "Energy", "brown-outs"), (Values{"2", "0", "-"}));
  EXPECT_TRUE(differs(c, "Energy", "brown-outs"));
  EXPECT_EQ(values(c, "Data", "data a day"), (Values{"1.52 MB", "800 B", "-"}));
  EXPECT_EQ(values(c, "Data", "data a month (30 days)"), (Values{"45.72 MB", "24.0 kB", "-"}));
  EXPECT_EQ(values(c, "Data", "Dash"), (Values{"1.36 MB a day, 40.80 MB a month", "-", "-"}));
  EXPECT_EQ(values(c, "Data", "Telemetry"),
            (Values{"164.0 kB a day, 4.92 MB a month", "800 B a day, 24.0 kB a month", "-"}));
  EXPECT_EQ(values(c, "Data", "billed a month"),
            (Values{"61.00 MB", "- (no minimum session)", "- (no minimum session)"}));
  // The data after the energy.
  const std::string text = compare_text(c);
  EXPECT_LT(text.find("brown-outs"), text.find("data a day")) << text;
}

TEST(Compare, AHaltShowsWhenAndWhy) {
  AnalysisSettings dry = base_settings();
  // The water stays at 4 cm, below this intake at 6 cm, so priming draws no water and its halt is
  // put down to a dry prime.
  dry.intake_height_cm = 6.0;
  Driver halted(dry);
  halted.water(4.0).measured(4.0).startup().write(15, 1, 250).write(15, 9, 1);
  // Priming ends in error about 30 s after it began, and the halt at 45.3 s is shown as 10:00:45Z.
  halted.state(15.2, "Idle", "Priming").state(45.3, "Priming", "Error");
  // Restarted, asked again, halted again: the first halt is the one shown.
  halted.restart(300).state(303, "Initialize", "Purging").state(309, "Purging", "Reporting");
  halted.state(309.5, "Reporting", "Idle").write(320, 1, 250).write(320, 9, 1);
  halted.state(320.2, "Idle", "Priming").state(350.3, "Priming", "Error");
  halted.finish(600);
  // Same water with the base settings and no request: a run without a halt shows a dash for its
  // time and cause, and 0 for the counts.
  Driver fine;
  fine.water(4.0).measured(4.0).startup().finish(600);
  const Comparison c = compare({{"dry", summary(halted.a, "low water", 0.0, 1)},
                                {"wet", summary(fine.a, "low water", 0.0, 1)}});
  EXPECT_EQ(values(c, "Halts", "halts in error"), (Values{"2", "0"}));
  EXPECT_EQ(values(c, "Halts", "first halt"), (Values{"2026-06-12T10:00:45Z", "-"}));
  EXPECT_EQ(values(c, "Halts", "its cause"), (Values{"dry prime", "-"}));
  EXPECT_EQ(values(c, "Sampling", "ended in error"), (Values{"2", "0"}));
  EXPECT_EQ(values(c, "Diagnoses", "dry prime"), (Values{"2", "0"}));
  EXPECT_TRUE(differs(c, "Halts", "its cause"));
}

// A summary holding only storms, [start, end) in seconds since power-on.
json storms_only(const std::vector<std::pair<int, int>>& storms) {
  // Everything but the storms is absent, so compare() must also cope with a summary that lacks the
  // other sections. The base 1781258400 is 10:00:00Z, which makes a start of 1000 s read
  // 10:16:40Z.
  json list = json::array();
  for (const auto& [start, end] : storms) {
    list.push_back({{"start_us", us(start)},
                    {"start_utc", utc_text(1781258400 + start)},
                    {"end_us", us(end)},
                    {"samples", 1}});
  }
  return json{{"analysis", {{"storms", list}}}};
}

TEST(Compare, StormsOfTheRunsLineUpByTimeOverlap) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::pair<int, int>>> runs;
    std::vector<std::vector<int>> rows;  // per row, each run's storm or -1
  };
  // A storm joins at most one row. The long storm overlaps both short ones by 1000 s and goes with
  // the earlier; the storm at 1900-3900 s overlaps the first by 100 s and the second by 1800 s, so
  // it joins the second.
  const Case cases[] = {
      {"the same water",
       {{{1000, 2000}, {5000, 6000}}, {{1010, 1990}, {5020, 6100}}},
       {{0, 0}, {1, 1}}},
      {"a storm only one run saw",
       {{{1000, 2000}, {5000, 6000}}, {{5000, 6000}}},
       {{0, -1}, {1, 0}}},
      {"one long storm over two short ones",
       {{{1000, 9000}}, {{1000, 2000}, {5000, 6000}}},
       {{0, 0}, {-1, 1}}},
      {"a storm joins the one it overlaps most",
       {{{1000, 2000}, {2100, 4000}}, {{1900, 3900}}},
       {{0, -1}, {1, 0}}},
      {"a run without storms", {{{1000, 2000}}, {}, {{1500, 2500}}}, {{0, -1, 0}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<RunForComparison> runs;
    for (size_t i = 0; i < k.runs.size(); ++i) {
      runs.push_back({"run" + std::to_string(i), storms_only(k.runs[i])});
    }
    const Comparison c = compare(runs);
    // Stops the test on a wrong row count, since the loop below indexes storm_rows by the expected
    // rows.
    ASSERT_EQ(c.storm_rows.size(), k.rows.size());
    for (size_t r = 0; r < k.rows.size(); ++r) EXPECT_EQ(c.storm_rows[r].storm, k.rows[r]) << r;
  }
  const Comparison c = compare(
      {{"a", storms_only({{1000, 2000}, {5000, 6000}})}, {"b", storms_only({{5000, 6000}})}});
  // A run that saw no storm at that time says so in words; a 0 would mean that it met the storm
  // and took no sample.
  EXPECT_EQ(values(c, "Storms", "from 2026-06-12T10:16:40Z"), (Values{"1", "no storm"}));
}

// Two runs of the same storm, one with its aliquots at the rise and one late in the storm: the
// event mean is the same, the composites and their errors are not, and a run that followed no
// quality shows none. A storm at 100-400 s of 10 L/s at 50 mg/L, then 30 L/s at 100 mg/L.
TEST(Compare, SampleQualityLinesTheStormsUp) {
  AnalysisSettings s = base_settings();
  s.constituents = {"suspended_solids"};
  s.constituent_units = {"mg/L"};
  s.antecedent_dry_us = us(4 * 86400);
  const auto run = [&](double first, double second) {
    Driver d(s);
    const auto water_at = [&d](double t) -> Driver& {
      if (t < 100) return d.water(3).flow(2, 5).storm_key(0);
      if (t < 250) return d.storm_key(1).flow(10, 50);
      if (t < 400) return d.storm_key(1).flow(30, 100);
      return d.storm_key(0).flow(2, 5);
    };
    for (double t = 0; t < 3600; ++t) {
      water_at(t).until(t);
      if (t == first || t == second) d.aliquot(t, 100);
    }
    d.finish(3600);
    return summary(d.a, "storm", 200, 1);
  };
  Driver plain;  // no model of what the water carries
  plain.water(3).until(99).storm_key(1).until(399).storm_key(0).finish(3600);
  const Comparison c = compare({{"early", run(110, 120)},
                                {"late", run(300, 310)},
                                {"plain", summary(plain.a, "storm", 0, 1)}});
  // EMC = (150 x 10 x 50 + 150 x 30 x 100) / (1500 + 4500) = 87.5 mg/L.
  EXPECT_EQ(values(c, "Sample quality", "constituent"),
            (Values{"suspended_solids (mg/L)", "suspended_solids (mg/L)", "-"}));
  EXPECT_EQ(values(c, "Sample quality", "qualifying storms"), (Values{"1", "1", "0"}));
  EXPECT_EQ(values(c, "Sample quality", "median composite error"),
            (Values{"42.9 %", "14.3 %", "-"}));
  EXPECT_EQ(
      values(c, "Sample quality", "from 2026-06-12T10:01:40Z"),
      (Values{"87.5 / 50.0 (-42.9 %), rules missed", "87.5 / 100.0 (+14.3 %), rules missed", "-"}));
  EXPECT_TRUE(differs(c, "Sample quality", "median composite error"));
}

TEST(Compare, PageEscapesEveryTextAndHighlightsDifferences) {
  const std::string hostile_label = "<b onmouseover=\"go()\">&'";
  const std::string hostile_scenario = "<script>alert(1)</script>";
  Driver d;
  // Both runs share this one analysis, so only their label and scenario differ. That lets the test
  // expect the scenario row to be highlighted and the seed row to be plain.
  d.water(20.0).measured(20.0).startup().finish(100);
  const std::string page =
      compare_html(compare({{hostile_label, summary(d.a, hostile_scenario, 0, 1)},
                            {"plain", summary(d.a, "plain water", 0, 1)}}));
  EXPECT_EQ(page.find("<script"), std::string::npos);
  // The blank after the b keeps the search from matching the page's own body tag.
  EXPECT_EQ(page.find("<b "), std::string::npos);
  // Each special character is escaped once. If the ampersand were replaced after the others, the
  // &lt; here would come out as &amp;lt; instead.
  const std::string label = "&lt;b onmouseover=&quot;go()&quot;&gt;&amp;&#39;";
  EXPECT_NE(page.find("<title>Runs compared: " + label + ", plain</title>"), std::string::npos)
      << page;
  EXPECT_NE(page.find("<th>" + label + "</th>"), std::string::npos) << page;
  EXPECT_NE(page.find("<tr class=\"differs\"><td class=\"name\">scenario</td><td>"
                      "&lt;script&gt;alert(1)&lt;/script&gt;</td><td>plain water</td></tr>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<tr><td class=\"name\">seed</td><td>5</td><td>5</td></tr>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<style>"), std::string::npos);
}

class LoadRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders;
    // remove_all clears what an earlier process with the same id may have left.
    dir_ = fs::path(::testing::TempDir()) / ("compare-load-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A run folder holding `text` as its summary.json.
  std::string folder(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    fs::create_directories(p);
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // load_run reads it.
    std::ofstream(p / "summary.json") << text;
    return p.string();
  }

  // Run folders whose summary.json is something other than a small regular file.
  std::string fifo_folder(const std::string& name) {
    const fs::path p = dir_ / name;
    fs::create_directories(p);
    EXPECT_EQ(::mkfifo((p / "summary.json").c_str(), 0600), 0);
    return p.string();
  }
  std::string linked_folder(const std::string& name, const std::string& target) {
    const fs::path p = dir_ / name;
    fs::create_directories(p);
    fs::create_symlink(target, p / "summary.json");
    return p.string();
  }
  std::string folder_folder(const std::string& name) {
    const fs::path p = dir_ / name;
    fs::create_directories(p / "summary.json");
    return p.string();
  }
  std::string sparse_folder(const std::string& name, size_t size) {
    const std::string p = folder(name, "{}");
    fs::resize_file(fs::path(p) / "summary.json", size);
    return p;
  }

  fs::path dir_;
};

TEST_F(LoadRun, RefusesWhatIsNoFinishedRun) {
  fs::create_directories(dir_ / "empty");
  const struct {
    std::string what, dir, says;
  } cases[] = {
      {"no folder", (dir_ / "nowhere").string(), "no run folder at "},
      {"no summary", (dir_ / "empty").string(), "holds no summary.json"},
      {"broken JSON", folder("broken", "{\"scenario\": \"storm\", "), "is not valid JSON"},
      {"empty file", folder("blank", ""), "is not valid JSON"},
      {"a number past a double", folder("overflow", R"({"analysis": {}, "seed": 941E8083})"),
       "is not valid JSON"},
      {"no analysis", folder("old", R"({"scenario": "storm", "seed": 5})"), "has no \"analysis\""},
      {"analysis not an object", folder("odd", R"({"analysis": [1, 2]})"), "has no \"analysis\""},
      {"not an object", folder("list", "[1, 2, 3]"), "has no \"analysis\""},
      // Neither waited on nor read without end.
      {"a pipe with no writer", fifo_folder("fifo"), "summary.json is not a regular file"},
      {"a device", linked_folder("zero", "/dev/zero"), "summary.json is not a regular file"},
      {"a folder", folder_folder("nested"), "summary.json is a folder"},
      {"over the bound", sparse_folder("huge", kSummaryMaxBytes + 1),
       "summary.json is larger than 64 MiB"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::string error;
    EXPECT_FALSE(load_run(k.dir, error).has_value());
    EXPECT_NE(error.find(k.says), std::string::npos) << error;
  }
}

TEST_F(LoadRun, ReadsTheSummaryAndNamesTheRunAfterItsFolder) {
  const std::string dir =
      folder("every-storm", R"({"scenario": "storm week", "seed": 7, "analysis": {"cycles": []}})");
  // The last part of a path ending in a slash is empty, and after "/." it is a dot, so the label
  // has to come from the folder itself and not from the text as given.
  for (const std::string& given : {dir, dir + "/", dir + "/."}) {
    SCOPED_TRACE(given);
    std::string error;
    const std::optional<RunForComparison> run = load_run(given, error);
    ASSERT_TRUE(run.has_value()) << error;
    EXPECT_EQ(run->label, "every-storm");
    EXPECT_EQ(run->summary["seed"], 7);
  }
}

}  // namespace
}  // namespace sim::analysis::test
