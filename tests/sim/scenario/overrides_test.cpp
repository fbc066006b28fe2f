// Settings of the command line over a scenario file: each lands where its key leads and is read
// as strictly as the file; a refusal names the setting where the file's would name a line.
#include "sim/scenario/overrides.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "sim/scenario/scenario.h"

namespace sim::scenario {
namespace {

constexpr TimeUs kS = 1000000;

// The file the settings go over: a bottle, a field plan of two segments, one operator write.
constexpr const char* kFile = R"(name = "river"
[bottle]
capacity_ml = 3600
initial_ml = 100
[water]
depth_cm = 10
[[water.segment]]
shape = "rise"
duration = "1h"
depth_cm = 20
[[water.segment]]
shape = "fall"
duration = "1h"
depth_cm = 15
[[operator]]
at = "5s"
pin = 1
value = 100
[expect]
console = ["From Initialize to Purging", "From Idle to Priming"]
)";

Scenario with(const std::vector<std::string>& texts, const std::string& file = kFile) {
  std::vector<Override> overrides;
  for (const std::string& t : texts) overrides.push_back(parse_override(t));
  return parse_scenario(file, "field.toml", overrides);
}

std::string error_of(const std::vector<std::string>& texts, const std::string& file = kFile) {
  try {
    with(texts, file);
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(Overrides, SetTheKeyTheyNameAndKeepTheRestOfTheFile) {
  struct Case {
    std::vector<std::string> settings;
    std::function<void(const Scenario&)> check;
  } cases[] = {
      {{"bottle.capacity_ml=1000"},
       [](const Scenario& sc) {
         EXPECT_EQ(sc.world.bottle_capacity_ml, 1000.0);
         EXPECT_EQ(sc.world.bottle_initial_ml, 100.0);
         EXPECT_EQ(sc.name, "river");
       }},
      // Tables that the file lacks are made on the way.
      {{"device.cost.net_call_us=7"},
       [](const Scenario& sc) {
         EXPECT_EQ(sc.device.cost.net_call_us, 7u);
         EXPECT_EQ(sc.device.cost.process_us, CostModel{}.process_us);
       }},
      {{"water.segment[1].depth_cm=12.5"},
       [](const Scenario& sc) {
         ASSERT_EQ(sc.world.depth_cm.segments().size(), 2u);
         EXPECT_EQ(sc.world.depth_cm.segments()[0].to, 20.0);
         EXPECT_EQ(sc.world.depth_cm.segments()[1].to, 12.5);
       }},
      // A bare word that is no TOML value is a string: here a duration in a new table.
      {{"random_faults.mean_interval=2h"},
       [](const Scenario& sc) { EXPECT_EQ(sc.random_faults.mean_interval_us, 7200 * kS); }},
      {{"dash.login=silent", "description=a rise, then a fall"},
       [](const Scenario& sc) {
         EXPECT_EQ(sc.dash.login, DashSettings::Login::Silent);
         EXPECT_EQ(sc.description, "a rise, then a fall");
       }},
      {{"start=2026-07-01T06:00:00Z", "seed=42"},
       [](const Scenario& sc) {
         EXPECT_EQ(sc.device.wall_clock_start_s, 1782885600);
         EXPECT_EQ(sc.seed, 42u);
       }},
      // A quoted value is the string it holds; the value is all after the first '='.
      {{"name=\"42\"", "device.id=a=b"},
       [](const Scenario& sc) {
         EXPECT_EQ(sc.name, "42");
         EXPECT_EQ(sc.device.device_id, "a=b");
       }},
      {{"expect.console[1]=From Reporting to Idle", "expect.samples=2"},
       [](const Scenario& sc) {
         EXPECT_EQ(sc.expect.console, (std::vector<std::string>{"From Initialize to Purging",
                                                                "From Reporting to Idle"}));
         EXPECT_EQ(sc.expect.samples, 2u);
       }},
      {{"expect.console=[\"Idle\"]"},
       [](const Scenario& sc) { EXPECT_EQ(sc.expect.console, std::vector<std::string>{"Idle"}); }},
      {{"bottle.capacity_ml=1000", "bottle.capacity_ml=2e3"},
       [](const Scenario& sc) { EXPECT_EQ(sc.world.bottle_capacity_ml, 2000.0); }},
      // The operator's writes at power-on come first, in the order given.
      {{"operator.V4=20", "operator.V9=\"1\""},
       [](const Scenario& sc) {
         ASSERT_EQ(sc.operator_writes.size(), 3u);
         const OperatorWrite& a = sc.operator_writes[0];
         const OperatorWrite& b = sc.operator_writes[1];
         const OperatorWrite& file = sc.operator_writes[2];
         EXPECT_EQ(std::tie(a.at, a.pin, a.value), std::make_tuple(TimeUs{0}, 4, "20"));
         EXPECT_EQ(std::tie(b.at, b.pin, b.value), std::make_tuple(TimeUs{0}, 9, "1"));
         EXPECT_EQ(std::tie(file.at, file.pin, file.value), std::make_tuple(5 * kS, 1, "100"));
         // Made before the device is online, they wait for its login; the file's is as written.
         EXPECT_TRUE(a.hold && b.hold);
         EXPECT_FALSE(file.hold);
       }},
      // The whole array set in between replaces the writes before it; a later write at
      // power-on still comes first.
      {{"operator.V4=20", "operator=[{ at = \"9s\", pin = 3, value = 15 }]", "operator.V1=5"},
       [](const Scenario& sc) {
         ASSERT_EQ(sc.operator_writes.size(), 2u);
         EXPECT_EQ(sc.operator_writes[0].pin, 1);
         EXPECT_EQ(sc.operator_writes[1].pin, 3);
       }},
      // An index counts the writes that earlier settings put before the file's.
      {{"operator.V4=20", "operator[1].value=250"},
       [](const Scenario& sc) {
         ASSERT_EQ(sc.operator_writes.size(), 2u);
         EXPECT_EQ(sc.operator_writes[1].pin, 1);
         EXPECT_EQ(sc.operator_writes[1].value, "250");
       }},
  };
  for (const Case& c : cases) {
    const std::string label = ::testing::PrintToString(c.settings);
    SCOPED_TRACE(label);
    try {
      const Scenario sc = with(c.settings);
      EXPECT_EQ(sc.overrides, c.settings) << "the scenario lists its settings as given";
      EXPECT_EQ(sc.file, "field.toml");
      c.check(sc);
    } catch (const ScenarioError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(Overrides, WithoutAFileSetOverTheDefaults) {
  const Scenario sc = with({"duration=2h", "operator.V1=250"}, "");
  EXPECT_EQ(sc.duration_us, 7200 * kS);
  ASSERT_EQ(sc.operator_writes.size(), 1u);
  EXPECT_EQ(sc.operator_writes[0].value, "250");
  EXPECT_EQ(sc.world.bottle_capacity_ml, Scenario{}.world.bottle_capacity_ml);
}

// A value from a setting is refused as the file's would be, with the setting in place of the
// file's line; a fault that lies in the file's own value still names its line.
TEST(Overrides, AreReadAsStrictlyAsTheFile) {
  struct Case {
    std::vector<std::string> settings;
    std::string where;  // prefix of the message
    const char* words;  // the rest, or a part of it
  } cases[] = {
      // An unknown key names the one it most likely meant, in the option's form.
      {{"bottle.capcity_ml=5"},
       "--set bottle.capcity_ml=5: ",
       "bottle.capcity_ml: unknown key; did you mean bottle.capacity_ml (--set "
       "bottle.capacity_ml=5)?"},
      {{"botle.capacity_ml=a b"},
       "--set 'botle.capacity_ml=a b': ",
       "botle: unknown key; did you mean bottle (--set 'bottle.capacity_ml=a b')?"},
      {{"tide.height_cm=5"}, "--set tide.height_cm=5: ", "tide: unknown key"},
      {{"bottle.capacity_ml=lots"},
       "--set bottle.capacity_ml=lots: ",
       "bottle.capacity_ml: expected a number, found a string"},
      {{"bottle.capacity_ml=-5"},
       "--set bottle.capacity_ml=-5: ",
       "bottle.capacity_ml: must be a positive volume in mL"},
      {{"duration=ninety"}, "--set duration=ninety: ", "duration: bad duration \"ninety\""},
      {{"start=2026-06-12"}, "--set start=2026-06-12: ", "start: expected a date-time"},
      // Named as it may be typed again at a shell.
      {{"expect.console=[\"a\", 3]"},
       "--set 'expect.console=[\"a\", 3]': ",
       "expect.console: expected strings only"},
      {{"name=\"river's"}, "--set 'name=\"river'\\''s': ", "name: not a TOML value"},
      {{"dash.stored.200=1"},
       "--set dash.stored.200=1: ",
       "dash.stored.200: expected a virtual pin number 0..127"},
      // A table made for a setting is named by it when it lacks what it needs.
      {{"random_faults.span_min=1s"},
       "--set random_faults.span_min=1s: ",
       "random_faults.mean_interval: missing"},
      {{"water.segment[2].depth_cm=5"},
       "--set 'water.segment[2].depth_cm=5': ",
       "water.segment[2]: out of range: water.segment has 2 entries"},
      {{"signal[0].at=1s"},
       "--set 'signal[0].at=1s': ",
       "signal[0]: out of range: there is no signal"},
      {{"water.segment.shape=steady"},
       "--set water.segment.shape=steady: ",
       "water.segment: is an array: pick an entry, such as water.segment[0]"},
      {{"name.first=x"}, "--set name.first=x: ", "name: is a string, not a table"},
      {{"bottle[0].capacity_ml=1"},
       "--set 'bottle[0].capacity_ml=1': ",
       "bottle[0]: bottle is a table, not an array"},
      {{"operator.V200=1"}, "--set operator.V200=1: ", "operator[0].pin: must be a virtual pin"},
      {{"operator.V4=20", "operator.V9=yes"},
       "--set operator.V9=yes: ",
       "operator[1].value: V9 takes a whole number"},
      // A setting that contradicts a value of the file: the file's value is where it shows.
      {{"bottle.capacity_ml=50"}, "field.toml:4:", "bottle.initial_ml: more than the bottle's"},
  };
  for (const Case& c : cases) {
    const std::string msg = error_of(c.settings);
    EXPECT_EQ(msg.rfind(c.where, 0), 0u) << msg;
    EXPECT_NE(msg.find(c.words, c.where.size()), std::string::npos) << msg;
  }
}

// The operator's shorthand is refused with the words the file's [[operator]] write gets.
TEST(Overrides, OperatorShorthandIsRefusedAsTheFileIs) {
  const std::string file_text = "[[operator]]\nat = \"0s\"\npin = 4\nvalue = \"ten\"\n";
  const std::string in_file = error_of({}, file_text);
  const size_t key = in_file.find("operator[0].value: V4 takes a whole number");
  ASSERT_NE(key, std::string::npos) << in_file;
  EXPECT_EQ(error_of({"operator.V4=ten"}, ""), "--set operator.V4=ten: " + in_file.substr(key));
}

TEST(Overrides, ReadTheirKeyAsAPathOfNamesAndIndices) {
  const Override o = parse_override("water.segment[12].depth_cm=a=b");
  ASSERT_EQ(o.key.size(), 3u);
  EXPECT_EQ(o.key[0].name, "water");
  EXPECT_FALSE(o.key[0].index);
  EXPECT_EQ(o.key[1].name, "segment");
  EXPECT_EQ(o.key[1].index, 12u);
  EXPECT_EQ(o.key[2].name, "depth_cm");
  EXPECT_EQ(o.value, "a=b");
  EXPECT_FALSE(o.operator_pin);
  EXPECT_EQ(parse_override("operator.V04=1").operator_pin, 4);
}

TEST(Overrides, RefuseAMalformedKey) {
  struct Case {
    const char* text;
    const char* words;
  } cases[] = {
      {"bottle.capacity_ml", "expected KEY=VALUE"},
      {"=5", "KEY before '=' is empty"},
      {"bottle..capacity_ml=5", "KEY \"bottle..capacity_ml\" has an empty part"},
      {".seed=1", "has an empty part"},
      {"seed.=1", "has an empty part"},
      {"bottle capacity=1", "\"bottle capacity\" in KEY: a name is letters, digits, _ and -"},
      {"[1]=2", "a name is letters"},
      {"water.segment[x].depth_cm=1", "bad index in \"segment[x]\""},
      {"water.segment[].depth_cm=1", "bad index"},
      {"water.segment[-1].depth_cm=1", "bad index"},
      {"water.segment[1.depth_cm=1", "bad index"},
      {"water.segment[1]x.depth_cm=1", "bad index"},
      {"water.segment[1][0]=1", "bad index"},
      {"water.segment[9999999999].depth_cm=1", "bad index"},
      {"operator.at=5s", "the operator's writes are set as operator.VN=VALUE"},
      {"operator.V=1", "operator.VN=VALUE"},
      {"operator.V4x=1", "operator.VN=VALUE"},
      {"operator.V4.value=1", "operator.VN=VALUE"},
      {"operator.V4[0]=1", "operator.VN=VALUE"},
  };
  for (const Case& c : cases) {
    try {
      parse_override(c.text);
      ADD_FAILURE() << c.text << ": accepted";
    } catch (const OverrideSyntaxError& e) {
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos)
          << c.text << " -> " << e.what();
    }
  }
}

}  // namespace
}  // namespace sim::scenario
