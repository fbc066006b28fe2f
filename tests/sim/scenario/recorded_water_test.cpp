// A gauge's CSV export read as the site's water: its timestamps, zones, units and gaps, and each
// bad row refused with the file and its line.
#include "sim/scenario/recorded_water.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sim/scenario/scenario.h"
#include "temp_dir.h"

namespace sim::scenario {
namespace {

// Runs CSV text through `parse_recording`, the readings through `recording_profile`, and whole
// scenarios through `load_scenario`, comparing depths in cm, times in microseconds and the wording
// of refusals. The first group works on strings in memory with a `RecordingLayout` that says how
// to read them. The `RecordedScenario` fixture instead writes real CSV and TOML files into a
// temporary folder, since there the recording is found by its path. Refusals are mostly compared
// by their opening text, so the file, line and column at the front must match exactly while the
// tail may vary.
constexpr int64_t kS = 1000000;
// 2026-06-12T10:00:00Z in Unix seconds.
constexpr int64_t kJune12At10 = 1781258400;

// Builds the smallest layout for a depth column; what it leaves unset keeps the defaults of
// `RecordingLayout`. The unit must be one `depth_unit_cm` knows, because its optional result is
// dereferenced without a check.
RecordingLayout depth_in(const char* unit, const char* column = "depth") {
  RecordingLayout l;
  l.value_column = column;
  l.scale = *depth_unit_cm(unit);
  return l;
}

// Turns a refusal into text that can be compared. An accepted recording yields "(accepted)", which
// no expected message begins with, so a bad row that slips through shows up as a mismatch instead
// of passing unnoticed.
std::string error_of(const std::string& csv, const RecordingLayout& layout,
                     const world::Rating* rating = nullptr) {
  try {
    parse_recording(csv, "gauge.csv", layout, rating);
  } catch (const RecordingError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(RecordedWater, ReadsAGaugeExport) {
  // A logger's preamble, a byte-order mark, CRLF line ends, a comment, quoted fields with the
  // delimiter inside, local time in a stated zone and one row without a value.
  RecordingLayout l = depth_in("m", "Level (m)");
  l.time_column = "Date/Time";
  l.delimiter = ';';
  l.decimal = ',';
  l.skip_lines = 2;
  // Minutes east of UTC, so 12:00 local less 120 minutes is 10:00Z.
  l.zone_offset_min = 120;
  const std::string csv =
      "\xEF\xBB\xBF"
      "Station;Creek at the mill\r\n"
      "Exported;2026-06-13\r\n"
      "Date/Time;Level (m);Remark\r\n"
      "2026-06-12 12:00:00;0,105;\"ok; checked\"\r\n"
      "# the logger restarted here\r\n"
      "2026-06-12 12:05:00;;gap\r\n"
      "2026-06-12T10:10:00Z;0,5;\"said \"\"high\"\"\"\r\n"
      "2026-06-12 12:15:30.25;+1,25e-1;\r\n";
  const Recording r = parse_recording(csv, "gauge.csv", l, nullptr);
  // Four data rows follow the header. The 12:05 row has an empty value, so it adds to `missing`
  // and leaves no reading; the comment line counts in neither.
  ASSERT_EQ(r.readings.size(), 3u);
  EXPECT_EQ(r.missing, 1u);
  EXPECT_EQ(r.readings[0].at_us, kJune12At10 * kS);  // 12:00 at +02:00
  EXPECT_DOUBLE_EQ(r.readings[0].depth_cm, 10.5);
  EXPECT_EQ(r.readings[0].line, 4u);
  EXPECT_EQ(r.readings[1].at_us, (kJune12At10 + 600) * kS);  // its own offset, Z
  EXPECT_DOUBLE_EQ(r.readings[1].depth_cm, 50.0);
  // 12:15:30.25 less two hours is 10:15:30.25, that is 15 x 60 + 30 = 930 s after 10:00 and 250000
  // us more.
  EXPECT_EQ(r.readings[2].at_us, (kJune12At10 + 930) * kS + 250000);
  // The decimal comma holds together with a sign and an exponent: +1,25e-1 m is 0.125 m, or 12.5
  // cm.
  EXPECT_DOUBLE_EQ(r.readings[2].depth_cm, 12.5);
  EXPECT_EQ(r.readings[2].line, 8u);
}

// An offset written in the text decides the instant; the stated zone serves only text without one,
// and with neither the time is refused. For example 05:00 at -05 is 10:00Z, and 11:00 with a zone
// of 60 minutes is 10:00Z as well. The refused forms include a 29 February outside a leap year,
// hour 24, second 60, seven fraction digits and a point with no digits after it.
TEST(RecordedWater, TimestampForms) {
  struct Case {
    const char* text;
    std::optional<int> zone;
    std::optional<int64_t> unix_s;  // nothing: refused
  } cases[] = {
      {"2026-06-12T10:00:00Z", std::nullopt, kJune12At10},
      {"2026-06-12 12:00:00+02:00", std::nullopt, kJune12At10},
      {"2026-06-12T12:00+0200", std::nullopt, kJune12At10},
      {"2026-06-12 05:00:00-05", std::nullopt, kJune12At10},
      {"2026-06-12 11:00:00", 60, kJune12At10},               // local time, stated zone
      {"2026-06-12 11:00:00+00:00", 60, kJune12At10 + 3600},  // its own offset wins
      {"2024-02-29 00:00Z", std::nullopt, 1709164800},        // a leap day
      {"2026-06-12 10:00:00", std::nullopt, std::nullopt},    // local time, no zone stated
      {"2026-02-29 00:00Z", std::nullopt, std::nullopt},
      {"2026-13-01 00:00Z", std::nullopt, std::nullopt},
      {"2026-06-12 24:00Z", std::nullopt, std::nullopt},
      {"2026-06-12 10:00:60Z", std::nullopt, std::nullopt},
      {"2026-06-12T10:00:00+19:00", std::nullopt, std::nullopt},
      {"2026-06-12T10:00:00.1234567Z", std::nullopt, std::nullopt},
      {"2026-06-12T10:00:00.Z", std::nullopt, std::nullopt},
      {"12/06/2026 10:00", 0, std::nullopt},
      {"2026-06-12", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string problem;
    const auto t = parse_timestamp(c.text, c.zone, problem);
    if (c.unix_s) {
      // Compares the optional itself with a number: an empty one is unequal to any value, so a
      // wrongly refused form fails here and prints its problem without being dereferenced.
      EXPECT_EQ(t, *c.unix_s * kS) << c.text << ": " << problem;
    } else {
      EXPECT_FALSE(t.has_value()) << c.text;
      EXPECT_FALSE(problem.empty()) << c.text;
    }
  }
}

// Each row states one depth in another unit, so a wrong factor shows as a wrong depth. Flows also
// go back through the rating: 24.6862 L/s is 0.0246862 m3/s, which the V-notch formula turns into
// 0.2 m of head, 20 cm.
TEST(RecordedWater, UnitsGiveTheDepthInCm) {
  struct Case {
    const char* unit;
    bool flow;
    double value;
    double depth_cm;
  } cases[] = {
      {"m", false, 0.25, 25.0},
      {"cm", false, 25.0, 25.0},
      {"mm", false, 250.0, 25.0},
      {"ft", false, 1.0, 30.48},
      {"in", false, 10.0, 25.4},
      // A 90-degree V-notch: 0.2 m of head carries 0.0246862 m3/s (1.38 x 0.2^2.5).
      {"m3/s", true, 0.0246862, 20.0},
      {"L/s", true, 24.6862, 20.0},
      {"ft3/s", true, 0.0246862 / 0.028316846592, 20.0},
  };
  world::Rating weir;
  weir.section = world::Section::VNotch;
  for (const Case& c : cases) {
    RecordingLayout l;
    l.value_column = "v";
    l.flow = c.flow;
    // Flow and depth units have separate lookups, and a unit of one kind is unknown to the other,
    // as the last two checks of this test confirm.
    l.scale = c.flow ? *flow_unit_m3s(c.unit) : *depth_unit_cm(c.unit);
    const std::string csv = "time,v\n2026-06-12T10:00:00Z," + std::to_string(c.value) + "\n";
    const Recording r = parse_recording(csv, "gauge.csv", l, &weir);
    ASSERT_EQ(r.readings.size(), 1u);
    // `std::to_string` writes six decimals, so 0.0246862 reaches the parser as 0.024686. With head
    // going as flow to the power 0.4, that moves 20 cm by less than 0.0001 cm, well inside the
    // tolerance.
    EXPECT_NEAR(r.readings[0].depth_cm, c.depth_cm, 1e-3) << c.unit;
  }
  EXPECT_FALSE(depth_unit_cm("L/s").has_value());
  EXPECT_FALSE(flow_unit_m3s("m").has_value());
}

// The cases cover the time, the field count, the number, the quoting, the range, the gap, the
// rating and the header. Where a whole file is at fault, as with no readings or no header line,
// the message carries the file name without a line number.
TEST(RecordedWater, RefusesEachBadRowWithItsLine) {
  const std::string head = "time,depth,note\n2026-06-12T10:00:00Z,10,\n";
  world::Rating pipe;
  pipe.section = world::Section::Pipe;
  pipe.diameter_m = 0.3;
  RecordingLayout flow = depth_in("cm");
  flow.flow = true;
  flow.scale = 0.001;  // L/s
  // With a comma as the decimal mark the point is no longer one, so "1.5" is refused rather than
  // read as 1.5 or 15.
  RecordingLayout comma = depth_in("cm");
  comma.decimal = ',';
  comma.delimiter = ';';
  struct Case {
    std::string csv;
    RecordingLayout layout;
    std::string error;
  } cases[] = {
      {head + "2026-13-12T10:05:00Z,11,\n", depth_in("cm"),
       "gauge.csv:3: bad timestamp \"2026-13-12T10:05:00Z\": no such date or time"},
      {head + "2026-06-12T10:05:00,11,\n", depth_in("cm"),
       "gauge.csv:3: bad timestamp \"2026-06-12T10:05:00\": local time without a zone"},
      {head + "2026-06-12T10:05:00Z,11,\n2026-06-12T10:05:00Z,12,\n", depth_in("cm"),
       "gauge.csv:4: timestamp \"2026-06-12T10:05:00Z\" is not after the reading at line 3"},
      {head + "2026-06-12T09:55:00Z,11,\n", depth_in("cm"), "gauge.csv:3: timestamp"},
      {head + "2026-06-12T10:05:00Z,11\n", depth_in("cm"),
       "gauge.csv:3: has 2 fields, the header 3"},
      {head + "2026-06-12T10:05:00Z,eleven,\n", depth_in("cm"),
       "gauge.csv:3: bad depth \"eleven\": not a number"},
      {head + "2026-06-12T10:05:00Z,11 cm,\n", depth_in("cm"),
       "gauge.csv:3: bad depth \"11 cm\": not a number"},
      {head + "2026-06-12T10:05:00Z,1e999,\n", depth_in("cm"), "gauge.csv:3: bad depth"},
      {head + "2026-06-12T10:05:00Z,+-1,\n", depth_in("cm"), "gauge.csv:3: bad depth \"+-1\""},
      {head + "2026-06-12T10:05:00Z,inf,\n", depth_in("cm"), "gauge.csv:3: bad depth \"inf\""},
      {head + "2026-06-12T10:05:00Z,11,\"open\n", depth_in("cm"),
       "gauge.csv:3: a quoted field is not closed"},
      {head + "2026-06-12T10:05:00Z,12,\n", depth_in("m"),
       "gauge.csv:3: a depth of 12 gives a depth of 1200 cm, outside -1000..1000 cm"},
      {head + "2026-06-12T10:05:00Z,11,\n2026-06-12T11:05:01Z,12,\n", depth_in("cm"),
       "gauge.csv:4: a gap of 1h1s since the reading at line 3 is longer than max_gap (1h)"},
      {head + "2026-06-12T10:05:00Z,-1,\n", flow, "gauge.csv:3: a flow of -1 is negative"},
      {head + "2026-06-12T10:05:00Z,500,\n", flow,
       "gauge.csv:3: a flow of 500 is more than the pipe carries by its rating"},
      {"time;depth\n2026-06-12T10:00:00Z;1.5\n", comma,
       "gauge.csv:2: bad depth \"1.5\": not a number"},
      {"when,depth\n", depth_in("cm"),
       "gauge.csv:1: no column \"time\" (water.recorded.time_column) in the header; its columns: "
       "\"when\", \"depth\""},
      {"time,depth\n", depth_in("cm"), "gauge.csv: no readings after the header"},
      {"# nothing but a comment\n", depth_in("cm"), "gauge.csv: no header line"},
  };
  for (const Case& c : cases) {
    // The pipe goes to the depth cases too; their layouts do not ask for a flow, so their expected
    // errors do not involve it.
    const std::string e = error_of(c.csv, c.layout, &pipe);
    // `rfind` from position 0 can match only at the very start, which makes this a prefix test: a
    // case may stop after "bad depth" and leave the reason open.
    EXPECT_EQ(e.rfind(c.error, 0), 0u) << "got: " << e << "\nwanted: " << c.error;
  }
}

TEST(RecordedWater, ShortGapsAreInterpolatedAndLongOnesHeldWhenAsked) {
  RecordingLayout l = depth_in("cm");
  // The limit is inclusive: the gap from 10:10 to 10:40 is exactly 30 minutes and is still
  // interpolated. Rows without a value do not shorten a gap, which runs from one reading with a
  // value to the next.
  l.max_gap_us = 30 * 60 * kS;
  l.hold_long_gaps = true;
  // Every 10 min, two rows without a value (a 30 min gap: interpolated), then a 2 h outage.
  const std::string csv =
      "time,depth\n"
      "2026-06-12T09:50:00Z,8\n"
      "2026-06-12T10:10:00Z,10\n"
      "2026-06-12T10:20:00Z,NA\n"
      "2026-06-12T10:30:00Z,\n"
      "2026-06-12T10:40:00Z,40\n"
      "2026-06-12T12:40:00Z,20\n"
      "2026-06-12T12:50:00Z,22\n"
      "2026-06-12T13:00:00Z,24\n";
  const Recording r = parse_recording(csv, "gauge.csv", l, nullptr);
  ASSERT_EQ(r.readings.size(), 6u);
  EXPECT_EQ(r.missing, 2u);
  // Index 3 is the 12:40 reading, the first after the two-hour outage; `step` marks that the depth
  // jumps there instead of sloping from 40 to 20.
  EXPECT_TRUE(r.readings[3].step);
  std::string why;
  // Profile time 0 is 10:00Z and the run ends 2 h 45 min later at 12:45, between two readings at
  // both ends.
  const auto p = recording_profile(r, kJune12At10 * kS, 2 * 3600 * kS + 45 * 60 * kS, why);
  ASSERT_TRUE(p.has_value()) << why;
  const auto at = [&](int minutes) { return p->at(static_cast<TimeUs>(minutes) * 60 * kS); };
  EXPECT_DOUBLE_EQ(at(0), 9.0);     // power-on between two readings
  // 10:25 lies 15 of the 30 minutes between 10 cm at 10:10 and 40 cm at 10:40, so the depth is 10
  // + 30 x 15/30 = 25.
  EXPECT_DOUBLE_EQ(at(25), 25.0);   // across the short gap, a straight line
  EXPECT_DOUBLE_EQ(at(100), 40.0);  // the outage holds the reading before it
  EXPECT_DOUBLE_EQ(at(160), 20.0);  // the next reading, from its own time
  EXPECT_DOUBLE_EQ(at(165), 21.0);

  // A run not wholly inside the recording is refused.
  EXPECT_FALSE(recording_profile(r, kJune12At10 * kS, 4 * 3600 * kS, why).has_value());
  EXPECT_NE(why.find("gauge.csv: the recording runs from 2026-06-12T09:50:00.000Z to "
                     "2026-06-12T13:00:00.000Z"),
            std::string::npos)
      << why;
  // Starts at 09:00, before the first reading at 09:50; the refusal above was for an end at 14:00,
  // past the last one at 13:00.
  EXPECT_FALSE(recording_profile(r, (kJune12At10 - 3600) * kS, 60 * kS, why).has_value());
}

// Gives each test its own folder, named after the test, with a `site` directory for the scenario
// and its recordings.
class RecordedScenario : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_ / "site"); }
  const test::TempDir tmp_{std::string("recorded-") +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  // A reference into `tmp_`, so it must stay declared after it: members are initialised in the
  // order of declaration.
  const std::filesystem::path& dir_ = tmp_.path();
  std::string write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned. Writing an existing name replaces its content.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  // Inside the fixture's tests this hides the free function of the same name. It overwrites the
  // same `site/field.toml` on each call, and only a `ScenarioError` becomes text; another type of
  // exception would fail the test.
  std::string error_of(const std::string& toml) {
    try {
      load_scenario(write("site/field.toml", toml));
    } catch (const ScenarioError& e) {
      return e.what();
    }
    return "(accepted)";
  }
};

TEST_F(RecordedScenario, ReplaysTheFileBesideTheScenario) {
  write("site/flow.csv",
        "time,Q (L/s)\n2026-06-12T09:00:00Z,0\n2026-06-12T10:00:00Z,24.6862\n"
        "2026-06-12T11:00:00Z,0\n");
  // The raw string needs its own delimiter, because the column name ends in a parenthesis followed
  // by a quote, which would close a plain one early.
  const Scenario sc = load_scenario(write("site/field.toml", R"toml(
duration = "1h"
[rating]
section = "vnotch"
zero_cm = 5
[water.recorded]
file = "flow.csv"
flow_column = "Q (L/s)"
unit = "L/s"
)toml"));
  ASSERT_TRUE(sc.recorded);
  ASSERT_TRUE(sc.world.rating);
  // Time 0 lands on the 10:00 reading: 24.6862 L/s is 20 cm of head, and `zero_cm` adds 5. An hour
  // later the flow is 0 and the depth is the 5 cm of the vertex.
  EXPECT_NEAR(sc.world.depth_cm.at(0), 25.0, 1e-4);  // 0.2 m over the vertex at 5 cm
  EXPECT_DOUBLE_EQ(sc.world.depth_cm.at(3600 * kS), 5.0);
  // The scenario as read names the recording wherever it is saved (the console saves it in the
  // run's folder).
  EXPECT_NE(sc.tables_toml.find("'" + (dir_ / "site/flow.csv").string() + "'"), std::string::npos)
      << sc.tables_toml;
}

// Positions are line:column in the TOML and point at the value at fault, or at a table's header
// when a key is missing: in `file = "bad.csv"` the value starts at column 8. A fault within the
// recording carries both places, first the TOML key and then the CSV file and its line. The last
// cases concern `[rating]` alone.
TEST_F(RecordedScenario, RefusesWhatCannotBeReplayed) {
  write("site/depth.csv",
        "time,d\n2026-06-12T09:00:00Z,1\n2026-06-12T10:00:00Z,2\n2026-06-12T11:00:00Z,2\n"
        "2026-06-12T12:00:00Z,2\n");
  write("site/bad.csv", "time,d\n2026-06-12T09:00:00Z,1\n2026-06-12T09:30:00Z,x\n");
  const std::string toml = (dir_ / "site/field.toml").string();
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"[water.recorded]\nfile = \"bad.csv\"\ndepth_column = \"d\"\nunit = \"m\"\n",
       toml + ":2:8: water.recorded.file: " + (dir_ / "site/bad.csv").string() +
           ":3: bad depth \"x\": not a number"},
      {"[water.recorded]\nfile = \"none.csv\"\ndepth_column = \"d\"\nunit = \"m\"\n",
       toml + ":2:8: water.recorded.file: " + (dir_ / "site/none.csv").string()},
      {"[water.recorded]\nfile = \".\"\ndepth_column = \"d\"\nunit = \"m\"\n",
       toml + ":2:8: water.recorded.file: " + (dir_ / "site/.").string() + ": is a folder"},
      {"[water]\ndepth_cm = 3\n[water.recorded]\nfile = \"depth.csv\"\ndepth_column = \"d\"\n"
       "unit = \"m\"\n",
       toml + ":2:12: water.depth_cm: [water.recorded] gives the water depth"},
      {"[water.recorded]\nfile = \"depth.csv\"\ndepth_column = \"d\"\nunit = \"L/s\"\n",
       toml + ":4:8: water.recorded.unit: unknown unit \"L/s\" for a depth"},
      {"[water.recorded]\nfile = \"depth.csv\"\nflow_column = \"d\"\nunit = \"L/s\"\n",
       toml + ":3:15: water.recorded.flow_column: a flow needs the site's [rating]"},
      {"[water.recorded]\nfile = \"depth.csv\"\ndepth_column = \"d\"\n",
       toml + ":1:1: water.recorded.unit: missing"},
      {"[water.recorded]\nfile = \"depth.csv\"\ndepth_column = \"d\"\nunit = \"m\"\n"
       "time_zone = \"CET\"\n",
       toml + ":5:13: water.recorded.time_zone: expected an offset"},
      {"duration = \"4h\"\n[water.recorded]\nfile = \"depth.csv\"\ndepth_column = \"d\"\n"
       "unit = \"m\"\n",
       toml + ":3:8: water.recorded.file: " + (dir_ / "site/depth.csv").string() +
           ": the recording runs from"},
      {"[random_weather]\n[water.recorded]\nfile = \"depth.csv\"\ndepth_column = \"d\"\n"
       "unit = \"m\"\n",
       toml + ":2:1: water.recorded: [random_weather] draws the water depth"},
      {"[rating]\nsection = \"vnotch\"\nn = 0.02\n",
       toml + ":3:5: rating.n: not a key of a vnotch"},
      {"[rating]\nsection = \"pipe\"\ndiameter_m = 0\n",
       toml + ":3:14: rating.diameter_m: must be"},
      {"[rating]\nsection = \"weir\"\n", toml + ":2:11: rating.section: unknown section"},
      {"[rating]\nn = 0.02\n", toml + ":1:1: rating.section: missing"},
      {"[rating]\nsection = \"rectangular\"\nslope = 2\n", toml + ":3:9: rating.slope: must be"},
  };
  for (const Case& c : cases) {
    const std::string e = error_of(c.body);
    EXPECT_EQ(e.rfind(c.error, 0), 0u) << "got: " << e << "\nwanted: " << c.error;
  }
}

}  // namespace
}  // namespace sim::scenario
