// Scenario files: every key lands where it belongs, and a bad file is refused with its name,
// the line and the key of the fault.
#include "sim/scenario/scenario.h"
#include "sim/scenario/scenario_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "sim/scenario/scenario_writer.h"

namespace sim::scenario {
namespace {

// TimeUs counts microseconds, so a time in seconds is written as a number times kS: 7200 * kS is
// two hours.
constexpr TimeUs kS = 1000000;

// Parses the text under the fixed name field.toml, so the places expected below start with that
// name. A text that parses gives "(accepted)", which fails the caller's prefix check and shows in
// its message. Only ScenarioError is caught; another exception leaves the function and fails the
// test by itself.
std::string error_of(const std::string& text) {
  try {
    parse_scenario(text, "field.toml");
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "(accepted)";
}

// One text with a key from many tables is parsed once, then each field is compared with what was
// written. Where the stored unit or type differs from the file's, the expected value shows the
// conversion.
TEST(Scenario, ReadsEveryKey) {
  const Scenario sc = parse_scenario(R"(
name = "river day"
description = "a rise in the afternoon"
duration = "2h"
seed = 99
start = 2026-07-01T06:00:00Z

[device]
id = "0123456789abcdef01234567"
clock_start_ms = 4294960000
signal_strength = 50.0
signal_quality = -1
console_ready = false
cloud_connected = false
[device.cost]
loop_overhead_us = 900
process_us = 30
clock_read_us = 2
pin_access_us = 3
analog_read_us = 12
net_call_us = 6
console_char_us = 1

[water]
points = [ { at = "0s", depth_cm = 10 }, { at = "1h", depth_cm = 40.5 } ]

[intake]
line_volume_ml = 25.0
initial_fill_ml = 5
height_cm = 2.5

[pump]
ml_per_step = 0.0085

[bottle]
capacity_ml = 1000
initial_ml = 100

[level_sensor]
noise_counts = 2.5

[battery]
volts = 11.8

[dash]
token = "another-token-0123456789abcdefgh"
login = 9
ping_interval_ms = 0
[dash.stored]
1 = 250
7 = "text"

[[operator]]
at = "20s"
pin = 1
value = 100
[[operator]]
at = "20s"
pin = 9
value = "1"

[expect]
final_state = "Idle"
samples = 2
bottle_min_ml = 490
bottle_max_ml = 510
findings = 0
console = ["From Initialize to Purging", "From Reporting to Idle"]
)",
                                     "river.toml");
  EXPECT_EQ(sc.file, "river.toml");
  EXPECT_EQ(sc.name, "river day");
  EXPECT_EQ(sc.description, "a rise in the afternoon");
  EXPECT_EQ(sc.duration_us, 7200 * kS);
  EXPECT_EQ(sc.seed, 99u);
  // The date-time becomes whole Unix seconds in UTC: 20635 days to 2026-07-01 times 86400 is
  // 1782864000, plus 21600 for 06:00.
  EXPECT_EQ(sc.device.wall_clock_start_s, 1782885600);
  EXPECT_EQ(sc.device.device_id, "0123456789abcdef01234567");
  // The file gives milliseconds and the field holds microseconds. The product, 4294960000000,
  // needs more than 32 bits. The start lies 7296 ms short of 2^32 ms, so a 32-bit millisecond
  // count begun here would wrap soon after.
  EXPECT_EQ(sc.device.clock_start_us, 4294960000ull * 1000);
  // A percentage is scaled to a raw figure where 100 would be 65536: 50.0 gives 32768.
  EXPECT_EQ(sc.device.signal_strength_raw, 32768);
  // A quality of -1 is accepted though it is no percentage, and must stay negative in raw form.
  // Only the sign is checked, not the figure.
  EXPECT_LT(sc.device.signal_quality_raw, 0);
  EXPECT_FALSE(sc.device.console_ready);
  EXPECT_FALSE(sc.device.cloud_connected);
  const CostModel& c = sc.device.cost;
  EXPECT_EQ(c.loop_overhead_us, 900u);
  EXPECT_EQ(c.process_us, 30u);
  EXPECT_EQ(c.clock_read_us, 2u);
  EXPECT_EQ(c.pin_access_us, 3u);
  EXPECT_EQ(c.analog_read_us, 12u);
  EXPECT_EQ(c.net_call_us, 6u);
  EXPECT_EQ(c.console_char_us, 1u);
  const world::WorldConfig& w = sc.world;
  // Between points the depth runs in a straight line, and after the last it holds. At 1800 s, half
  // of the hour from 10 to 40.5, it is 10 + 30.5 / 2 = 25.25; at 7200 s it is still 40.5.
  EXPECT_DOUBLE_EQ(w.depth_cm.at(0), 10.0);
  EXPECT_DOUBLE_EQ(w.depth_cm.at(1800 * kS), 25.25);
  EXPECT_DOUBLE_EQ(w.depth_cm.at(7200 * kS), 40.5);
  EXPECT_EQ(w.line_volume_ml, 25.0);
  EXPECT_EQ(w.line_initial_ml, 5.0);
  EXPECT_EQ(w.intake_height_cm, 2.5);
  EXPECT_EQ(w.ml_per_step, 0.0085);
  EXPECT_EQ(w.bottle_capacity_ml, 1000.0);
  EXPECT_EQ(w.bottle_initial_ml, 100.0);
  EXPECT_EQ(w.level_noise_counts, 2.5);
  // A single volts figure makes a profile that is level, so a time picked at random, here 99 s,
  // reads the same 11.8.
  EXPECT_DOUBLE_EQ(w.battery_volts.at(99 * kS), 11.8);
  EXPECT_EQ(sc.dash.token, "another-token-0123456789abcdefgh");
  // The login key takes a text or a number. A number selects Login::Status and is itself kept in
  // login_status, so both fields have to be checked together.
  EXPECT_EQ(sc.dash.login, DashSettings::Login::Status);
  EXPECT_EQ(sc.dash.login_status, 9);
  EXPECT_EQ(sc.dash.ping_interval_ms, 0u);
  // Stored pin values are kept as text whatever their type in the file: the integer 250 becomes
  // "250", and the key 7 becomes an int.
  EXPECT_EQ(sc.dash.stored, (std::map<int, std::string>{{1, "250"}, {7, "text"}}));
  // An ASSERT, because the lines below index into the list and would read past its end if an entry
  // were lost.
  ASSERT_EQ(sc.operator_writes.size(), 2u);
  // Both writes are at 20 s. Equal times are not out of order, and the two keep the order of the
  // file: pin 1 first, then pin 9.
  EXPECT_EQ(sc.operator_writes[0].at, 20 * kS);
  EXPECT_EQ(sc.operator_writes[0].pin, 1);
  EXPECT_EQ(sc.operator_writes[0].value, "100");
  EXPECT_EQ(sc.operator_writes[1].pin, 9);
  EXPECT_EQ(sc.operator_writes[1].value, "1");
  const Expectations& e = sc.expect;
  EXPECT_EQ(e.final_state, "Idle");
  EXPECT_EQ(e.samples, 2u);
  EXPECT_EQ(e.bottle_min_ml, 490.0);
  EXPECT_EQ(e.bottle_max_ml, 510.0);
  EXPECT_EQ(e.findings, 0u);
  EXPECT_EQ(e.console,
            (std::vector<std::string>{"From Initialize to Purging", "From Reporting to Idle"}));
}

// The reference is a default-constructed Scenario rather than figures, so a changed default needs
// no edit here. What it guards is that parsing nothing leaves these fields untouched and sets no
// expectation.
TEST(Scenario, AnEmptyFileKeepsEveryDefault) {
  const Scenario sc = parse_scenario("", "empty.toml");
  const Scenario d;
  EXPECT_EQ(sc.duration_us, d.duration_us);
  EXPECT_EQ(sc.seed, d.seed);
  EXPECT_EQ(sc.device.wall_clock_start_s, d.device.wall_clock_start_s);
  EXPECT_EQ(sc.world.line_volume_ml, d.world.line_volume_ml);
  EXPECT_FALSE(sc.expect.any());
}

// [site]: what the site calls a storm, its defaults, its ranges, and the table written back.
TEST(Scenario, TheSitesStormRule) {
  const Scenario d = parse_scenario("", "empty.toml");
  EXPECT_DOUBLE_EQ(d.site.storm_rise_cm, 5.0);
  // The ull suffix makes the product 64-bit from the start: six hours are 21600000000
  // microseconds, which would overflow a 32-bit int.
  EXPECT_EQ(d.site.dry_gap_us, 6ull * 3600 * 1000000);
  EXPECT_EQ(d.site.base_window_us, 24ull * 3600 * 1000000);

  const Scenario sc = parse_scenario(
      "[site]\nstorm_rise_cm = 2.5\ndry_gap = \"3h\"\nbase_window = \"2d\"\n", "site.toml");
  EXPECT_DOUBLE_EQ(sc.site.storm_rise_cm, 2.5);
  EXPECT_EQ(sc.site.dry_gap_us, 3ull * 3600 * 1000000);
  EXPECT_EQ(sc.site.base_window_us, 48ull * 3600 * 1000000);
  // Overrides are the third argument and apply even when the text has no such table: with an empty
  // file the rise becomes 8 instead of the default 5.
  const Scenario set = parse_scenario("", "site.toml", {parse_override("site.storm_rise_cm=8")});
  EXPECT_DOUBLE_EQ(set.site.storm_rise_cm, 8.0);
  // A run saved from the console keeps the site's rule.
  const Scenario saved = parse_scenario(scenario_as_run(sc, {}, {}), "saved.toml");
  // The three values (2.5 cm, 3 h, 48 h) all differ from the defaults (5 cm, 6 h, 24 h), so a
  // writer that dropped the [site] table would fail here and could not pass on defaults.
  EXPECT_DOUBLE_EQ(saved.site.storm_rise_cm, 2.5);
  EXPECT_EQ(saved.site.dry_gap_us, sc.site.dry_gap_us);
  EXPECT_EQ(saved.site.base_window_us, sc.site.base_window_us);

  const struct {
    const char* text;
    const char* words;
  } bad[] = {
      {"[site]\nstorm_rise_cm = 0\n", "site.storm_rise_cm: must be above 0 cm"},
      {"[site]\nstorm_rise_cm = 1001\n", "site.storm_rise_cm: must be above 0 and at most 1000"},
      {"[site]\nstorm_rise_cm = \"5cm\"\n", "site.storm_rise_cm: expected a number"},
      {"[site]\ndry_gap = \"30s\"\n", "site.dry_gap: must be 1m..30d"},
      {"[site]\ndry_gap = \"31d\"\n", "site.dry_gap: must be 1m..30d"},
      {"[site]\ndry_gap = 360\n", "site.dry_gap: expected a duration text"},
      {"[site]\nbase_window = \"5m\"\n", "site.base_window: must be 10m..7d"},
      {"[site]\nbase_window = \"8d\"\n", "site.base_window: must be 10m..7d"},
      {"[site]\ndry_gap_min = 360\n", "site.dry_gap_min: unknown key"},
  };
  for (const auto& c : bad) {
    const std::string msg = error_of(c.text);
    // rfind with position 0 can match only at the start, so this is a starts-with test. The column
    // is left open because the prefix stops after the line number.
    EXPECT_EQ(msg.rfind("field.toml:2:", 0), 0u) << c.text << "\n-> " << msg;
    EXPECT_NE(msg.find(c.words), std::string::npos) << c.text << "\n-> " << msg;
  }
}

// Each bad file and the place and words its refusal must carry.
TEST(Scenario, RefusesBadFilesNamingFileLineAndKey) {
  struct Case {
    const char* text;
    const char* where;  // "file:line:column" prefix
    // The message gives the key by its full dotted path, with list entries counted from 0: the
    // second of two [[operator]] tables is operator[1]. Changing the wording of a refusal in the
    // parser means changing it here too.
    const char* words;  // part of the message
  } cases[] = {
      {"duration = \"90s\"\nspeed = 3\n", "field.toml:2:1: ", "speed: unknown key"},
      {"[water]\ndepth_cm = 3\ndepht_cm = 4\n",
       "field.toml:3:1: ", "water.depht_cm: unknown key; did you mean water.depth_cm?"},
      {"duraton = \"90s\"\n", "field.toml:1:1: ", "duraton: unknown key; did you mean duration?"},
      {"[watr]\ndepth_cm = 3\n", "field.toml:1:", "watr: unknown key; did you mean water?"},
      {"[device.cost]\nloop_us = 1\n", "field.toml:2:1: ", "device.cost.loop_us: unknown key"},
      {"[[water.points]]\nat = \"0s\"\ndepth_cm = 1\ncm = 2\n",
       "field.toml:4:1: ", "water.points[0].cm: unknown key"},
      {"[tide]\nx = 1\n", "field.toml:1:", "tide: unknown key"},
      {"duration = \"ninety\"\n", "field.toml:1:", "duration: bad duration \"ninety\""},
      {"duration = 90\n", "field.toml:1:", "duration: expected a duration text"},
      {"duration = \"0s\"\n", "field.toml:1:", "duration: must be longer than 0"},
      {"seed = \"seven\"\n", "field.toml:1:", "seed: expected an integer, found a string"},
      {"seed = -1\n", "field.toml:1:", "seed: must be 0 or more"},
      {"start = \"tomorrow\"\n", "field.toml:1:", "start: bad date-time \"tomorrow\""},
      {"\n[intake]\nline_volume_ml = \"lots\"\n",
       "field.toml:3:", "intake.line_volume_ml: expected a number, found a string"},
      {"[intake]\nline_volume_ml = -5\n", "field.toml:2:", "intake.line_volume_ml: must be 0"},
      {"[intake]\nline_volume_ml = 5\ninitial_fill_ml = 6\n",
       "field.toml:3:", "intake.initial_fill_ml: more than the line's volume"},
      {"[bottle]\ncapacity_ml = 100\ninitial_ml = 200\n",
       "field.toml:3:", "bottle.initial_ml: more than the bottle's capacity"},
      {"[device]\nconsole_ready = 1\n",
       "field.toml:2:", "device.console_ready: expected true or false"},
      {"[device]\nsignal_quality = 150\n",
       "field.toml:2:", "device.signal_quality: must be a percentage"},
      {"water = 3\n", "field.toml:1:", "water: expected a table, found an integer"},
      {"[water]\ndepth_cm = 3\npoints = [{at = \"0s\", depth_cm = 1}]\n",
       "field.toml:3:", "water.points: give either depth_cm or points"},
      {"[[water.points]]\nat = \"10s\"\ndepth_cm = 1\n[[water.points]]\nat = \"5s\"\ndepth_cm = "
       "2\n",
       "field.toml:5:", "water.points[1].at: points are out of time order"},
      {"[[battery.points]]\nvolts = 12\n", "field.toml:1:", "battery.points[0].at: missing"},
      {"[expect]\nfinal_state = \"Sleeping\"\n",
       "field.toml:2:", "expect.final_state: unknown state \"Sleeping\""},
      {"[expect]\nconsole = [\"a\", 3]\n",
       "field.toml:2:", "expect.console: expected strings only"},
      {"[dash]\nlogin = \"maybe\"\n", "field.toml:2:", "dash.login: expected \"check\""},
      {"[dash.stored]\nx = 1\n", "field.toml:2:", "dash.stored.x: expected a virtual pin"},
      {"[dash.stored]\n1 = 2.5\n", "field.toml:2:", "dash.stored.1: expected an integer or a text"},
      {"[[operator]]\nat = \"5s\"\npin = 200\nvalue = 1\n",
       "field.toml:3:", "operator[0].pin: must be a virtual pin 0..127"},
      {"[[operator]]\nat = \"5s\"\npin = 1\n", "field.toml:1:", "operator[0].value: missing"},
      {"[[operator]]\nat = \"9s\"\npin = 1\nvalue = 1\n[[operator]]\nat = \"5s\"\npin = 9\n"
       "value = 1\n",
       "field.toml:6:", "operator[1].at: operator writes are out of time order"},
      {"[[operator]]\nat = \"5s\"\npin = 1\nvalue = 1\nvolume = 3\n",
       "field.toml:5:", "operator[0].volume: unknown key"},
      // A pin that takes a number refuses a text the firmware would misread as another number.
      {"[[operator]]\nat = \"5s\"\npin = 4\nvalue = \"ten\"\n",
       "field.toml:4:", "operator[0].value: V4 takes a whole number"},
      {"[[operator]]\nat = \"5s\"\npin = 1\nvalue = \"2.5\"\n", "field.toml:4:",
       "operator[0].value: V1 takes a whole number -2147483648..2147483647, found "
       "\"2.5\" (the firmware would read 2); add raw = true"},
      {"[[operator]]\nat = \"5s\"\npin = 3\nvalue = \"\"\n",
       "field.toml:4:", "operator[0].value: V3 takes a whole number"},
      {"[[operator]]\nat = \"5s\"\npin = 5\nvalue = \" 20\"\n",
       "field.toml:4:", "operator[0].value: V5 takes a whole number"},
      {"[[operator]]\nat = \"5s\"\npin = 9\nvalue = \"yes\"\n",
       "field.toml:4:", "operator[0].value: V9 takes a whole number"},
      {"[[operator]]\nat = \"5s\"\npin = 4\nvalue = 2147483648\n",
       "field.toml:4:", "(the firmware would read 2147483647)"},
      {"[[operator]]\nat = \"5s\"\npin = 4\nvalue = \"-2147483649\"\n",
       "field.toml:4:", "(the firmware would read -2147483648)"},
      {"[[operator]]\nat = \"5s\"\npin = 4\nvalue = \"ten\"\nraw = \"yes\"\n",
       "field.toml:5:", "operator[0].raw: expected true or false"},
      {"[dash.stored]\n1 = \"250 mL\"\n",
       "field.toml:2:", "dash.stored.1: V1 takes a whole number"},
      {"[dash.stored]\n1 = { value = \"x\", raw = false }\n",
       "field.toml:2:", "dash.stored.1.value: V1 takes a whole number"},
      {"[dash.stored]\n1 = { raw = true }\n", "field.toml:2:", "dash.stored.1.value: missing"},
      {"[dash.stored]\n1 = { value = \"x\", raw = true, note = 1 }\n",
       "field.toml:2:", "dash.stored.1.note: unknown key"},
      {"duration = \"90s\"\nduration = \"2m\"\n", "field.toml:2:", ""},  // TOML: a key twice
      {"[water\n", "field.toml:1:", ""},                                 // TOML syntax
  };
  for (const Case& c : cases) {
    const std::string msg = error_of(c.text);
    // Non-fatal checks, so one wrong refusal does not hide those after it. The text and the
    // message are both printed, since the cases have no names.
    EXPECT_EQ(msg.rfind(c.where, 0), 0u) << c.text << "\n-> " << msg;
    EXPECT_NE(msg.find(c.words), std::string::npos) << c.text << "\n-> " << msg;
  }
}

// What the firmware reads as the number meant goes through as written; a text that it would
// misread goes through only when marked raw, and pins that take text take any.
TEST(Scenario, PinValuesThatTakeANumberAreNumbersUnlessRaw) {
  struct Case {
    // May hold two lines, value and raw, because it is pasted in after the pin line as it stands.
    const char* entry;  // the value keys of one [[operator]] write
    // The pin decides the rule. Pins 1, 3, 4, 5 and 9 take whole numbers, so "ten" for pin 4 needs
    // raw = true, while pins 2 and 7 take the same sort of text unmarked.
    int pin;
    // An integer and its text form end up alike: 20 and "20" both give "20". A text is not
    // rewritten, so "+7" keeps its sign. The two ends of the 32-bit range, 2147483647 and
    // -2147483648, are both accepted.
    const char* value;  // as the server sends it
  } cases[] = {
      {"value = 20", 4, "20"},
      {"value = \"20\"", 4, "20"},
      {"value = \"-3\"", 3, "-3"},
      {"value = \"+7\"", 5, "+7"},
      {"value = 2147483647", 1, "2147483647"},
      {"value = \"-2147483648\"", 1, "-2147483648"},
      {"value = 0", 9, "0"},
      {"value = \"ten\"\nraw = true", 4, "ten"},
      {"value = \"\"\nraw = true", 9, ""},
      {"value = \"2.5\"\nraw = false", 2, "2.5"},  // V2 is the log: any text
      {"value = \"ten\"", 7, "ten"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("[[operator]]\nat = \"5s\"\npin = ") +
                             std::to_string(c.pin) + "\n" + c.entry + "\n";
    // The try sits inside the loop so that a refusal is reported with its text and the next case
    // still runs.
    try {
      const Scenario sc = parse_scenario(text, "field.toml");
      // A fatal check, for the next line reads entry 0. If it fails it leaves the whole test, not
      // just this case.
      ASSERT_EQ(sc.operator_writes.size(), 1u) << text;
      EXPECT_EQ(sc.operator_writes[0].value, c.value) << text;
    } catch (const ScenarioError& e) {
      ADD_FAILURE() << text << "\n-> " << e.what();
    }
  }
  // A stored pin may be a plain value or a table of value and raw. The table without raw follows
  // the number rule, so 900 passes for pin 5, while "deep" on pin 4 passes only by its raw = true.
  const Scenario sc = parse_scenario(
      "[dash.stored]\n1 = \"250\"\n4 = { value = \"deep\", raw = true }\n5 = { value = 900 }\n"
      "7 = \"text\"\n",
      "field.toml");
  EXPECT_EQ(sc.dash.stored,
            (std::map<int, std::string>{{1, "250"}, {4, "deep"}, {5, "900"}, {7, "text"}}));
}

// A segment without a start begins where the one before ended, and its level starts from the level
// reached there. So the plan runs: steady at 4 cm to 1 h, a rise to 10 cm at 1 h 30 min, a gap, a
// storm from 2 h to 10 h cresting at 40 cm, then a fall to 6.5 cm at 11 h.
TEST(Scenario, ReadsAFieldPlanOfSegments) {
  const Scenario sc = parse_scenario(R"(
[water]
depth_cm = 4
[[water.segment]]
shape = "steady"
duration = "1h"
[[water.segment]]
shape = "rise"
duration = "30m"
depth_cm = 10
[[water.segment]]              # a gap from 1h30m to 2h: the depth holds
shape = "storm"
start = "2h"
end = "10h"
rise = "2h"
peak_cm = 40
recession = "1h"
[[water.segment]]
shape = "fall"
duration = "1h"
depth_cm = 6.5

[pump]
drift_percent_per_day = -2.5

[battery]
volts = 12.8
[[battery.segment]]
shape = "fall"
start = "1h"
duration = "10h"
volts = 12.3
)",
                                     "plan.toml");
  const world::Profile& d = sc.world.depth_cm;
  // The gap adds no segment of its own: four were written and four are kept. This must hold before
  // segments()[2] is read below.
  ASSERT_EQ(d.segments().size(), 4u);
  // Times are chosen at joints and midpoints. 4500 s is halfway up the rise, 4 + 6 / 2 = 7; 6000 s
  // lies in the gap; 14400 s is the crest, two hours after the storm starts; 37800 s is halfway
  // down the fall, 10 - 3.5 / 2 = 8.25; the last is far past the plan's end, where the level
  // holds.
  struct Case {
    TimeUs t;
    double depth;
  } cases[] = {
      {0, 4.0},          {3600 * kS, 4.0},   {4500 * kS, 7.0},   {5400 * kS, 10.0},
      {6000 * kS, 10.0}, {14400 * kS, 40.0}, {36000 * kS, 10.0}, {37800 * kS, 8.25},
      {39600 * kS, 6.5}, {999999 * kS, 6.5},
  };
  for (const Case& c : cases) EXPECT_NEAR(d.at(c.t), c.depth, 1e-9) << "at " << c.t / kS << " s";
  const world::Segment& storm = d.segments()[2];
  EXPECT_EQ(storm.shape, world::Shape::Storm);
  EXPECT_EQ(storm.start, 7200 * kS);
  EXPECT_EQ(storm.end, 36000 * kS);
  EXPECT_DOUBLE_EQ(storm.to, 10.0) << "without depth_cm a storm recedes to where it began";
  // An hour after the crest the level is about 10 + 30 / e = 21.04. The tolerance is wide because
  // the storm must be at 10 exactly when it ends, six time constants after the crest, where a
  // plain exponential would still be 30 e^-6 = 0.07 cm above it.
  EXPECT_NEAR(d.at(18000 * kS), 10.0 + 30.0 * std::exp(-1.0), 0.1) << "one time constant on";
  EXPECT_EQ(sc.world.pump_drift_percent_per_day, -2.5);
  EXPECT_DOUBLE_EQ(sc.world.battery_volts.at(0), 12.8);
  // The battery falls from 12.8 to 12.3 between 1 h and 11 h, so 6 h is the midpoint: 12.8 - 0.25
  // = 12.55. Before the segment it reads the volts key, and after it the last level.
  EXPECT_DOUBLE_EQ(sc.world.battery_volts.at(6 * 3600 * kS), 12.55);
  EXPECT_DOUBLE_EQ(sc.world.battery_volts.at(48 * 3600 * kS), 12.3);
}

// Field plans that cannot be: each is refused at the key at fault.
TEST(Scenario, RefusesImpossibleFieldPlans) {
  const std::string water = "[water]\ndepth_cm = 10\n[[water.segment]]\n";
  const std::string second = "[[water.segment]]\n";
  struct Case {
    // A std::string, since the cases are joined from the pieces above; a const char* would be left
    // pointing into a temporary that is gone.
    std::string text;
    const char* where;
    // Some refusals depend on more than one key. Two steady segments of 20000d are each allowed,
    // but the second would end at 40000d, beyond 36500d, and is refused at its duration. A storm's
    // crest must also clear the level after it: 20 is above the starting 10, yet refused when
    // depth_cm is 25.
    const char* words;
  } cases[] = {
      {water + "shape = \"flood\"\nduration = \"1h\"\n", "field.toml:4:9: ",
       "water.segment[0].shape: unknown shape \"flood\" (steady, rise, fall, storm)"},
      {water + "duration = \"1h\"\n", "field.toml:3:", "water.segment[0].shape: missing"},
      {water + "shape = 3\nduration = \"1h\"\n",
       "field.toml:4:", "water.segment[0].shape: expected a string, found an integer"},
      {"[battery]\nvolts = 12\n[[battery.segment]]\nshape = \"storm\"\nduration = \"1h\"\n",
       "field.toml:4:", "battery.segment[0].shape: unknown shape \"storm\" (steady, rise, fall)"},
      {water + "shape = \"steady\"\nstart = \"2h\"\nduration = \"1h\"\n" + second +
           "shape = \"steady\"\nstart = \"1h\"\nduration = \"30m\"\n",
       "field.toml:9:", "water.segment[1].start: segments are out of time order"},
      {water + "shape = \"steady\"\nduration = \"2h\"\n" + second +
           "shape = \"rise\"\nstart = \"1h30m\"\nduration = \"1h\"\ndepth_cm = 20\n",
       "field.toml:8:", "water.segment[1].start: overlaps the segment before, which runs until 2h"},
      {water + "shape = \"steady\"\nduration = 60\n",
       "field.toml:5:", "water.segment[0].duration: expected a duration text"},
      {water + "shape = \"steady\"\nduration = \"2 hours\"\n",
       "field.toml:5:", "water.segment[0].duration: bad duration \"2 hours\""},
      {water + "shape = \"steady\"\nduration = \"0s\"\n",
       "field.toml:5:", "water.segment[0].duration: must be longer than 0"},
      {water + "shape = \"steady\"\nstart = \"36000d\"\nduration = \"1000d\"\n",
       "field.toml:6:", "water.segment[0].duration: ends beyond 36500d"},
      {water + "shape = \"steady\"\nduration = \"20000d\"\n" + second +
           "shape = \"steady\"\nduration = \"20000d\"\n",
       "field.toml:8:", "water.segment[1].duration: ends beyond 36500d"},
      {water + "shape = \"steady\"\n", "field.toml:3:", "water.segment[0].duration: missing"},
      {water + "shape = \"steady\"\nstart = \"3h\"\nend = \"2h\"\n",
       "field.toml:6:", "water.segment[0].end: must come after the segment's start at 3h"},
      {water + "shape = \"steady\"\nduration = \"1h\"\nend = \"2h\"\n",
       "field.toml:6:", "water.segment[0].end: give either duration or end"},
      {water + "shape = \"rise\"\nduration = \"1h\"\ndepth_cm = 8\n",
       "field.toml:6:", "water.segment[0].depth_cm: a rise must end above where it starts (10 cm)"},
      {water + "shape = \"fall\"\nduration = \"1h\"\ndepth_cm = 12\n",
       "field.toml:6:", "water.segment[0].depth_cm: a fall must end below where it starts (10 cm)"},
      {water + "shape = \"fall\"\nduration = \"1h\"\n",
       "field.toml:3:", "water.segment[0].depth_cm: missing"},
      {water + "shape = \"fall\"\nduration = \"1h\"\ndepth_cm = -2000\n",
       "field.toml:6:", "water.segment[0].depth_cm: must be -1000..1000 cm"},
      {water + "shape = \"steady\"\nduration = \"1h\"\ndepth_cm = 12\n",
       "field.toml:6:", "water.segment[0].depth_cm: a steady segment holds 10 cm"},
      {water + "shape = \"rise\"\nduration = \"1h\"\ndepth_cm = 12\npeak_cm = 20\n",
       "field.toml:7:", "water.segment[0].peak_cm: only a storm segment takes peak_cm"},
      {water + "shape = \"storm\"\nduration = \"4h\"\nrise = \"1h\"\npeak_cm = 8\n",
       "field.toml:7:", "water.segment[0].peak_cm: the crest must be above the level before"},
      {water + "shape = \"storm\"\nduration = \"4h\"\nrise = \"1h\"\npeak_cm = 20\n"
               "depth_cm = 25\n",
       "field.toml:7:", "water.segment[0].peak_cm: the crest must be above"},
      {water + "shape = \"storm\"\nduration = \"4h\"\nrise = \"4h\"\npeak_cm = 20\n",
       "field.toml:6:",
       "water.segment[0].rise: must be longer than 0 and shorter than the "
       "segment (4h)"},
      {water + "shape = \"storm\"\nduration = \"4h\"\npeak_cm = 20\n",
       "field.toml:3:", "water.segment[0].rise: missing"},
      {water + "shape = \"storm\"\nduration = \"4h\"\nrise = \"1h\"\npeak_cm = 20\n"
               "recession = \"1 h\"\n",
       "field.toml:8:", "water.segment[0].recession: bad duration"},
      {water + "shape = \"storm\"\nduration = \"4h\"\nrise = \"1h\"\npeak_cm = 20\n"
               "crest = \"1h\"\n",
       "field.toml:8:", "water.segment[0].crest: unknown key"},
      {"[water]\npoints = [{at = \"0s\", depth_cm = 1}]\n[[water.segment]]\nshape = "
       "\"steady\"\nduration = \"1h\"\n",
       "field.toml:3:", "water.segment: give either points or segments"},
      {"[pump]\ndrift_percent_per_day = -80\n",
       "field.toml:2:", "pump.drift_percent_per_day: must be -50..100 percent per day"},
      {"[pump]\ndrift_percent_per_day = \"2%\"\n",
       "field.toml:2:", "pump.drift_percent_per_day: expected a number, found a string"},
  };
  for (const Case& c : cases) {
    const std::string msg = error_of(c.text);
    EXPECT_EQ(msg.rfind(c.where, 0), 0u) << c.text << "\n-> " << msg;
    EXPECT_NE(msg.find(c.words), std::string::npos) << c.text << "\n-> " << msg;
  }
}

// What a run could not honour is refused before it starts: a device whose waiting loops would
// spin with the clock still, times beyond the clock's range or not whole microseconds, more
// drawn faults or restarts than a run can hold.
TEST(Scenario, RefusesWhatARunCannotHonour) {
  std::string restarts;
  for (int i = 1; i <= 10001; ++i) restarts += "[[restart]]\nat = \"" + std::to_string(i) + "s\"\n";
  // The console's restarts count with the [[restart]] entries: 9999 and 2 make one too many.
  std::string with_console;
  for (int i = 1; i <= 9999; ++i) {
    with_console += "[[restart]]\nat = \"" + std::to_string(i) + "s\"\n";
  }
  // Times of 1 s and 2 s are earlier than most of the restarts above. Order is kept within each
  // list, not between them, so the count is the only fault in this text.
  with_console += "[[console]]\nat = \"1s\"\naction = \"restart\"\n";
  with_console += "[[console]]\nat = \"2s\"\naction = \"restart\"\n";
  std::string writes;
  for (int i = 0; i <= 100000; ++i) writes += "[[operator]]\nat = \"1s\"\npin = 4\nvalue = 20\n";
  struct Case {
    std::string text;
    // Where a column is given for a bad value, it is that of the value and not of the key: in
    // "loop_overhead_us = 0" the 0 is at column 20. An entry beyond a count limit is placed at its
    // header, column 1.
    const char* where;
    const char* words;
  } cases[] = {
      {"[device.cost]\nloop_overhead_us = 0\n",
       "field.toml:2:20: ", "device.cost.loop_overhead_us: must be at least 1 microsecond"},
      {"[device.cost]\nprocess_us = 0\n",
       "field.toml:2:", "device.cost.process_us: must be at least"},
      {"[device.cost]\nclock_read_us = 0\n",
       "field.toml:2:", "device.cost.clock_read_us: must be at least"},
      {"[device.cost]\npin_access_us = 0\n",
       "field.toml:2:", "device.cost.pin_access_us: must be at least"},
      {"[device.cost]\nanalog_read_us = 0\n",
       "field.toml:2:", "device.cost.analog_read_us: must be at least"},
      {"[device.cost]\nnet_call_us = 0\n",
       "field.toml:2:", "device.cost.net_call_us: must be at least"},
      {"[device.cost]\nnet_call_us = 1000001\n",
       "field.toml:2:", "device.cost.net_call_us: must be 1..1000000 microseconds"},
      {"duration = \"0.999999999999d\"\n", "field.toml:1:12: ",
       "duration: bad duration \"0.999999999999d\" (not a whole number of microseconds)"},
      {"duration = \"36501d\"\n", "field.toml:1:",
       "duration: bad duration \"36501d\" (longer than 36500d, the most a duration may be)"},
      {"[water]\ndepth_cm = 4\n[[water.segment]]\nshape = \"storm\"\nduration = \"300000d\"\n"
       "rise = \"299999d23h59m59s999ms999us\"\npeak_cm = 30\n",
       "field.toml:5:", "water.segment[0].duration: bad duration \"300000d\" (longer than 36500d"},
      {"[[fault]]\nkind = \"dash_outage\"\nat = \"1h\"\nspan = \"40000d\"\n",
       "field.toml:4:", "fault[0].span: bad duration \"40000d\" (longer than"},
      {"[[fault]]\nkind = \"telemetry_slow\"\nat = \"1h\"\nspan = \"1m\"\ndelay = \"1h1us\"\n",
       "field.toml:5:", "fault[0].delay: must be 1h or less"},
      {"[random_faults]\nmean_interval = \"1ms\"\n", "field.toml:2:17: ",
       "random_faults.mean_interval: must be at least 1s: no more than one drawn fault per second"},
      {"[random_faults]\nmean_interval = \"999999us\"\n",
       "field.toml:2:", "random_faults.mean_interval: must be at least 1s"},
      {restarts, "field.toml:20001:1: ", "restart[10000].at: more than 10000 restarts"},
      {with_console, "field.toml:20004:",
       "console[1].action: more than 10000 restarts, [[restart]] entries and console restarts"},
      {writes, "field.toml:400001:1: ", "operator[100000].at: more than 100000 operator writes"},
  };
  for (const Case& c : cases) {
    const std::string msg = error_of(c.text);
    // Only the first 200 characters are printed, since the generated texts run to as many as
    // 400004 lines.
    EXPECT_EQ(msg.rfind(c.where, 0), 0u) << c.text.substr(0, 200) << "\n-> " << msg;
    EXPECT_NE(msg.find(c.words), std::string::npos) << c.text.substr(0, 200) << "\n-> " << msg;
  }
}

// Each limit itself is within it.
TEST(Scenario, AcceptsEachLimitItself) {
  std::string restarts;
  // Exactly 10000 entries, one fewer than the refused text. They go at the end of the scenario,
  // where each [[restart]] header closes the table before it.
  for (int i = 1; i <= 10000; ++i) restarts += "[[restart]]\nat = \"" + std::to_string(i) + "s\"\n";
  // The storm starts at 1d and rises for one microsecond less than 36499d, so it crests one
  // microsecond before the end and leaves that single microsecond for the recession. The six costs
  // that must be at least 1 are at 1, and console_char_us is at 0, which it alone may be.
  const Scenario sc = parse_scenario(R"(
duration = "36500d"
[device.cost]
loop_overhead_us = 1
process_us = 1
clock_read_us = 1
pin_access_us = 1
analog_read_us = 1
net_call_us = 1
console_char_us = 0
[water]
depth_cm = 4
[[water.segment]]
shape = "storm"
start = "1d"
end = "36500d"
rise = "36498d23h59m59s999ms999us"
recession = "1us"
peak_cm = 30
[random_faults]
mean_interval = "1s"
start = "36499d18h26m40s"
[[fault]]
kind = "telemetry_slow"
at = "1h"
span = "1m"
delay = "1h"
)" + restarts,
                                     "limits.toml");
  // Starting from TimeUs keeps the product out of int arithmetic: 36500 * 86400 is already
  // 3153600000, more than a 32-bit int holds.
  EXPECT_EQ(sc.duration_us, TimeUs{36500} * 86400 * kS);
  EXPECT_EQ(sc.device.cost.clock_read_us, 1u);
  EXPECT_EQ(sc.device.cost.console_char_us, 0u);
  EXPECT_EQ(sc.random_faults.mean_interval_us, kS);  // 20000 faults in the last 20000 s
  EXPECT_EQ(sc.faults.at(0).delay_us, 3600 * kS);
  EXPECT_EQ(sc.restarts.size(), 10000u);
  // A storm that crests a microsecond before its end, over the longest span: the crest is
  // where it belongs and the level meets its base at the end.
  const world::Profile& d = sc.world.depth_cm;
  const TimeUs end = TimeUs{36500} * 86400 * kS;
  // The whole recession lies between this time and the next, so a crest misplaced by one
  // microsecond would read about 4 here instead of 30.
  EXPECT_NEAR(d.at(end - 1), 30.0, 1e-6);
  EXPECT_DOUBLE_EQ(d.at(end), 4.0);
  // One day is the moment the storm begins, so the level must still be the 4 cm it starts from.
  EXPECT_DOUBLE_EQ(d.at(86400 * kS), 4.0);
}

// A summary keeps every setting as run under its dotted key: tables nested, lists of tables by
// entry, other lists on one line, a long list as its count and digest, and what the command
// line set after the file.
TEST(Scenario, SettingsFlattenToDottedKeys) {
  std::string points;
  // Runs to kMostListed inclusive, one entry more than is listed in full, so the battery points
  // are shortened to a count and digest. The times go up by a second each to stay in order.
  for (size_t i = 0; i <= kMostListed; ++i) {
    points += std::string(i ? ", " : "") + "{ at = \"" + std::to_string(i) + "s\", volts = 12.5 }";
  }
  Scenario sc = parse_scenario(
      "duration = \"1h\"\n[device.cost]\nclock_read_us = 2\n[[operator]]\nat = \"1s\"\npin = 1\n"
      "value = 100\n[expect]\nconsole = [\"a\", \"b\"]\n[battery]\npoints = [" +
          points + "]\n",
      "field.toml", {parse_override("bottle.capacity_ml=900")});
  // Changed in the struct after parsing, and the text has no seed key. The settings must show this
  // 9, which proves that they are taken from the scenario as it stands and not only from the
  // file's text.
  sc.seed = 9;
  const auto settings = scenario_settings(sc);
  // Building the map drops repeated keys, so an equal size shows that none was written twice. It
  // also allows lookup by key; at() throws if a setting is absent, which fails the test.
  const std::map<std::string, std::string> by_key(settings.begin(), settings.end());
  EXPECT_EQ(by_key.size(), settings.size()) << "each key once";
  EXPECT_EQ(by_key.at("device.cost.clock_read_us"), "2");
  // Values keep their form from the file: the integer 100 is shown bare although the write itself
  // holds text, while the time keeps its quotes.
  EXPECT_EQ(by_key.at("operator[0].value"), "100");
  EXPECT_EQ(by_key.at("operator[0].at"), "\"1s\"");
  EXPECT_EQ(by_key.at("expect.console"), "[\"a\", \"b\"]");
  // The file has no [bottle] table; this key comes only from the override passed to
  // parse_scenario.
  EXPECT_EQ(by_key.at("bottle.capacity_ml"), "900");
  EXPECT_EQ(by_key.at("seed"), "9");
  EXPECT_EQ(by_key.at("duration"), "\"1h\"");
  // Only the start is compared, so the test fixes the count and the wording but not the digest
  // itself.
  EXPECT_EQ(
      by_key.at("battery.points").rfind(std::to_string(kMostListed + 1) + " entries, digest ", 0),
      0u)
      << by_key.at("battery.points");
  // A shortened list must not be written out by entry as well, or a long one would still fill the
  // summary.
  EXPECT_EQ(by_key.count("battery.points[0].at"), 0u);
}

TEST(Scenario, AMissingFileIsNamed) {
  try {
    load_scenario("/nonexistent/field.toml");
    // Reached only if nothing was thrown; without it a load that succeeded would pass the test
    // unnoticed.
    FAIL() << "accepted a missing file";
  } catch (const ScenarioError& e) {
    // The path is followed straight by a colon and a space, with no line or column, since no text
    // was read that could have a place in it.
    EXPECT_EQ(std::string(e.what()).rfind("/nonexistent/field.toml: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace sim::scenario
