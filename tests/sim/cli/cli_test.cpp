// sampler-sim end to end: exit codes, refusal of bad input before anything is written, the
// output folder, and byte-identical reports for the same scenario and seed.
#include "sim/cli/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sim/run/simulation.h"
#include "sim/scenario/scenario.h"
#include "sim/session/session.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace sim::cli {
namespace {

using namespace sim::scenario;
using namespace sim::run;

using sim::session::run_reported;

class SamplerSim : public ::testing::Test {
 protected:
  const test::TempDir tmp_{
      "sampler-sim-" +
      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
  const fs::path& dir_ = tmp_.path();

  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  int run(std::vector<std::string> args, const Terminal& terminal = {}) {
    args.insert(args.begin(), "sampler-sim");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    out_.str("");
    err_.str("");
    return sampler_sim_main(static_cast<int>(argv.size()), argv.data(), out_, err_, terminal);
  }

  std::ostringstream out_, err_;
};

TEST_F(SamplerSim, BadScenarioExitsTwoNamingFileLineAndKeyAndWritesNothing) {
  const std::string file = write("bad.toml", "duration = \"5s\"\n\n[pump]\nml_per_stp = 0.01\n");
  const fs::path out = dir_ / "out";
  EXPECT_EQ(run({"--scenario", file, "--out", out.string()}), kExitUsage);
  EXPECT_NE(err_.str().find(file + ":4:1: pump.ml_per_stp: unknown key"), std::string::npos)
      << err_.str();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(dir_ / "out.partial"));
}

TEST_F(SamplerSim, BadOptionsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--duration", "soon"},
      {"--duration", "0s"},
      {"--start", "2026-06-12 10:00"},
      {"--seed", "x"},
      {"--frobnicate"},
      {"--scenario", "/nonexistent/x.toml"},
      // Real servers only in real time, each as HOST:PORT with a port from 1 to 65535.
      {"--dash", "127.0.0.1:8080"},
      {"--realtime", "--dash", "127.0.0.1"},
      {"--realtime", "--dash", "127.0.0.1:0"},
      {"--realtime", "--telemetry", ":9012"},
      {"--realtime", "--telemetry", "127.0.0.1:65536"},
      {"--realtime", "--telemetry", "127.0.0.1:90x"},
      {"--log-level", "verbose"},
      {"--log-level", "Lean"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(run(args), kExitUsage) << args.back();
    EXPECT_NE(err_.str().find("sampler-sim: "), std::string::npos) << args.back();
  }
}

// A seed is a whole number from 0 to 2^63 - 1, as a scenario file takes it; a duration is exact
// and at most a century; a scenario file is a regular file of at most 1 MiB. Anything else is
// refused before the run, with its reason.
TEST_F(SamplerSim, RefusesSeedsDurationsAndScenarioFilesOutOfRange) {
  const fs::path fifo = dir_ / "pipe.toml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);  // no writer: a blocking open would wait forever
  const std::string big = write("big.toml", std::string(1048576, '#') + "\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string seed_message = ": expected a whole number from 0 to 9223372036854775807";
  const std::vector<Case> cases = {
      {{"--seed", "-1"}, "--seed -1" + seed_message},
      {{"--seed=-1"}, "--seed -1" + seed_message},
      {{"--seed", "9223372036854775808"}, "--seed 9223372036854775808" + seed_message},
      {{"--seed", "18446744073709551616"}, "--seed 18446744073709551616" + seed_message},
      {{"--seed", "+3"}, "--seed +3" + seed_message},
      {{"--seed", "3x"}, "--seed 3x" + seed_message},
      {{"--seed", " 3"}, "--seed  3" + seed_message},
      {{"--scenario", dir_.string()}, "--scenario " + dir_.string() + ": is a folder"},
      {{"--scenario", "/dev/zero"}, "--scenario /dev/zero: is not a regular file"},
      {{"--scenario", fifo.string()}, "--scenario " + fifo.string() + ": is not a regular file"},
      {{"--scenario", big}, "--scenario " + big + ": is larger than a scenario may be (1 MiB"},
      {{"--duration", "0.999999999999d"},
       "--duration 0.999999999999d: not a whole number of microseconds"},
      {{"--duration", "36501d"}, "--duration 36501d: longer than 36500d"},
      // A setting is checked as the file is, and named in place of the file's line.
      {{"--set", "bottle.capacity_ml=-5"},
       "bad scenario: --set bottle.capacity_ml=-5: bottle.capacity_ml: must be a positive "
       "volume in mL"},
      {{"--set", "bottle..capacity_ml=5"},
       "--set bottle..capacity_ml=5: KEY \"bottle..capacity_ml\""},
      {{"--set", "seed=1", "duration=1s"}, "The following argument was not expected: duration=1s"},
      // A mistyped option is named, with the one it most likely meant.
      {{"--dureation", "1h"}, "unknown option --dureation; did you mean --duration?"},
      {{"--scenario=x", "--qiuet"}, "unknown option --qiuet; did you mean --quiet?"},
      {{"--zzzzzz"}, "unknown option --zzzzzz (sampler-sim --help lists the options)"},
      {{"--scenario", (dir_ / "none.toml").string()},
       "--scenario " + (dir_ / "none.toml").string() + ": cannot be read: No such file"},
  };
  const fs::path out = dir_ / "out";
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    if (args[0] != "--duration") args.insert(args.end(), {"--duration", "1s"});
    args.insert(args.end(), {"--quiet", "--out", out.string()});
    EXPECT_EQ(run(args), kExitUsage) << c.message;
    EXPECT_NE(err_.str().find("sampler-sim: " + c.message), std::string::npos) << err_.str();
    EXPECT_EQ(out_.str(), "") << c.message << ": refused before the run";
    EXPECT_FALSE(fs::exists(out)) << c.message;
    EXPECT_FALSE(fs::exists(dir_ / "out.partial")) << c.message;
  }
}

TEST_F(SamplerSim, TakesSeedsAndScenarioFilesAtTheLimits) {
  // Exactly 1 MiB: a comment, then the scenario's one key.
  const std::string setting = "duration = \"2s\"\n";
  const std::string at_limit =
      write("limit.toml", std::string(1048576 - setting.size() - 1, '#') + "\n" + setting);
  ASSERT_EQ(fs::file_size(at_limit), 1048576u);
  for (const std::string seed : {"0", "9223372036854775807"}) {
    const fs::path out = dir_ / ("seed-" + seed);
    ASSERT_EQ(run({"--scenario", at_limit, "--seed", seed, "--quiet", "--out", out.string()}),
              kExitOk)
        << err_.str();
    const nlohmann::json s = nlohmann::json::parse(read(out / "summary.json"));
    EXPECT_EQ(s["seed"].get<uint64_t>(), std::stoull(seed));
    EXPECT_EQ(s["ran_us"], 2000000) << "the scenario file was read whole";
  }
}

// The output folder: DIR as given (a trailing slash too), its work folder DIR.partial, and
// what sampler-sim may replace. A refusal comes before the run (nothing on stdout) with exit
// code 2 and leaves every folder as it was.
TEST_F(SamplerSim, OutputFolderIsReplacedOnlyWhenItIsARunOfItsOwn) {
  const bool root = geteuid() == 0;  // root writes into read-only folders
  struct Case {
    const char* name;
    std::function<void()> before;  // what the folder of the test holds first
    std::string out;               // --out, under the folder of the test
    int exit_code;
    std::string message;          // on stderr; "" for none
    std::function<void()> after;  // what must hold then
  };
  // A run of sampler-sim into `name`, the one that later runs must replace or keep.
  auto earlier_run = [this](const std::string& name) {
    ASSERT_EQ(run({"--duration", "1s", "--seed", "11", "--quiet", "--out", (dir_ / name).string()}),
              kExitOk)
        << err_.str();
  };
  // The seed of the run in `name`; -1 when there is none, so that the next rows still run.
  auto seed_in = [this](const std::string& name) {
    const nlohmann::json s =
        nlohmann::json::parse(read(dir_ / name / "summary.json"), nullptr, false);
    return s.is_object() && s.contains("seed") ? s["seed"].get<int>() : -1;
  };
  auto whole_run_in = [&](const std::string& name, int seed) {
    EXPECT_EQ(seed_in(name), seed);
    for (const char* f : {"console.log", "events.jsonl", "summary.json", "summary.txt",
                          "report.html", "dash_traffic.log", "telemetry.csv", ".sampler-sim-run"}) {
      EXPECT_TRUE(fs::is_regular_file(dir_ / name / f)) << name << '/' << f;
    }
    EXPECT_FALSE(fs::exists(dir_ / (name + ".partial")));
  };
  const std::vector<Case> cases = {
      {"trailing slash replaces the earlier run", [&] { earlier_run("run"); }, "run/", kExitOk, "",
       [&] { whole_run_in("run", 5); }},
      {"trailing slashes, no earlier run", [] {}, "fresh//", kExitOk, "",
       [&] { whole_run_in("fresh", 5); }},
      {"an empty folder is filled", [&] { fs::create_directories(dir_ / "empty"); }, "empty",
       kExitOk, "", [&] { whole_run_in("empty", 5); }},
      {"parents are made", [] {}, "a/b/run", kExitOk, "", [&] { whole_run_in("a/b/run", 5); }},
      {"a work folder left by an earlier run is replaced",
       [&] {
         earlier_run("run");
         fs::rename(dir_ / "run", dir_ / "run.partial");
       },
       "run", kExitOk, "", [&] { whole_run_in("run", 5); }},
      {"a work folder sampler-sim did not make is kept",
       [&] {
         earlier_run("run");
         fs::create_directories(dir_ / "run.partial");
         write("run.partial/thesis.odt", "chapter 1");
       },
       "run", kExitUsage, "run.partial: holds thesis.odt, which sampler-sim did not write",
       [&] {
         EXPECT_EQ(read(dir_ / "run.partial" / "thesis.odt"), "chapter 1");
         EXPECT_EQ(seed_in("run"), 11);
       }},
      {"reports without the mark are not its own",
       [&] {
         fs::create_directories(dir_ / "notes");
         write("notes/summary.txt", "my summary");
       },
       "notes", kExitUsage, "notes: holds reports without sampler-sim's mark (.sampler-sim-run)",
       [&] { EXPECT_EQ(read(dir_ / "notes" / "summary.txt"), "my summary"); }},
      {"a run folder with a file added is kept",
       [&] {
         earlier_run("run");
         write("run/remarks.txt", "pump was noisy");
       },
       "run", kExitUsage, "run: holds remarks.txt, which sampler-sim did not write",
       [&] {
         EXPECT_EQ(read(dir_ / "run" / "remarks.txt"), "pump was noisy");
         EXPECT_EQ(seed_in("run"), 11);
       }},
      {"a file in the folder's place", [&] { write("file", "data"); }, "file", kExitUsage,
       "file: exists and is not a folder", [&] { EXPECT_EQ(read(dir_ / "file"), "data"); }},
      {"a link in the folder's place",
       [&] {
         earlier_run("run");
         fs::create_directory_symlink(dir_ / "run", dir_ / "link");
       },
       "link", kExitUsage, "link: is a symbolic link",
       [&] {
         EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
         EXPECT_EQ(seed_in("run"), 11);
       }},
      {"a file as a parent", [&] { write("file", "data"); }, "file/run", kExitUsage,
       "--out " + (dir_ / "file/run").string() + ": cannot make its parent folder " +
           (dir_ / "file").string() + ": ",
       [&] { EXPECT_EQ(read(dir_ / "file"), "data"); }},
      {"a read-only folder",
       [&] {
         fs::create_directories(dir_ / "ro");
         fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
       },
       "ro/run", root ? kExitOk : kExitUsage,
       root ? "" : (dir_ / "ro/run.partial").string() + ": cannot make the folder",
       [&] {
         EXPECT_EQ(fs::exists(dir_ / "ro/run"), root);
         fs::permissions(dir_ / "ro", fs::perms::owner_all);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.before();
    EXPECT_EQ(run({"--duration", "1s", "--seed", "5", "--quiet", "--out", (dir_ / c.out).string()}),
              c.exit_code)
        << err_.str();
    if (c.message.empty()) {
      EXPECT_EQ(err_.str(), "");
    } else {
      EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
    }
    if (c.exit_code == kExitUsage) {
      EXPECT_EQ(out_.str(), "") << "refused before the run";
    }
    c.after();
  }
}

// Places that cannot hold a folder are refused before the run, whoever runs it.
TEST_F(SamplerSim, RefusesAnOutputFolderThatCannotBeMade) {
  for (const char* out : {"/proc/sampler-sim-out", "/", "", ".", ".."}) {
    EXPECT_EQ(run({"--duration", "1s", "--quiet", "--out", out}), kExitUsage) << out;
    EXPECT_NE(err_.str().find("sampler-sim: --out "), std::string::npos) << err_.str();
    EXPECT_EQ(out_.str(), "") << out;
  }
  EXPECT_FALSE(fs::exists("/proc/sampler-sim-out.partial"));
}

TEST_F(SamplerSim, RefusesToReplaceAFolderItDidNotWrite) {
  const fs::path out = dir_ / "mine";
  fs::create_directories(out);
  write("mine/notes.txt", "keep me");
  EXPECT_EQ(run({"--duration", "1s", "--quiet", "--out", out.string()}), kExitUsage);
  EXPECT_EQ(read(out / "notes.txt"), "keep me");
}

TEST_F(SamplerSim, WritesTheReportsAndReplacesAnEarlierRun) {
  const fs::path out = dir_ / "run";
  ASSERT_EQ(run({"--duration", "3s", "--seed", "5", "--quiet", "--out", out.string()}), kExitOk)
      << err_.str();
  for (const char* f : {"console.log", "events.jsonl", "summary.json", "summary.txt"}) {
    EXPECT_TRUE(fs::exists(out / f)) << f;
  }
  const nlohmann::json s = nlohmann::json::parse(read(out / "summary.json"));
  EXPECT_EQ(s["seed"], 5);
  EXPECT_EQ(s["ran_us"], 3000000);
  EXPECT_EQ(s["exit_code"], 0);
  EXPECT_TRUE(s["wall_clock"].contains("speed"));
  const std::string text = read(out / "summary.txt");
  EXPECT_EQ(text.rfind("speed: "), text.rfind('\n', text.size() - 2) + 1) << "speed comes last";
  EXPECT_EQ(out_.str(), text) << "stdout ends with the same summary";

  ASSERT_EQ(run({"--duration", "2s", "--quiet", "--out", out.string()}), kExitOk);
  EXPECT_EQ(nlohmann::json::parse(read(out / "summary.json"))["ran_us"], 2000000);
  EXPECT_FALSE(fs::exists(dir_ / "run.partial"));
}

// --set changes the scenario before it runs, and the reports say which settings made the run.
// The dedicated options come after the settings and win.
TEST_F(SamplerSim, SetChangesTheScenarioAndTheReportsListIt) {
  const std::string file = write("bottle.toml", R"(
[bottle]
capacity_ml = 1000
[[operator]]
at = "20s"
pin = 9
value = 1
)");
  const fs::path out = dir_ / "run";
  // Without the volume of V1, which the firmware takes back at start-up, it takes no sample;
  // with it, 100 mL go into a bottle of 50. The threshold written at power-on reaches the
  // firmware once it is online.
  const std::vector<std::string> settings = {"bottle.capacity_ml=50", "operator.V1=100",
                                             "operator.V4=20",        "expect.ml_to_collect=100",
                                             "expect.threshold=20",   "duration=1h"};
  std::vector<std::string> args = {"--scenario", file,    "--duration", "60s",
                                   "--quiet",    "--out", out.string()};
  for (const std::string& s : settings) args.insert(args.end(), {"--set", s});
  ASSERT_EQ(run(args), kExitOk) << err_.str() << out_.str();
  const nlohmann::json s = nlohmann::json::parse(read(out / "summary.json"));
  EXPECT_EQ(s["overrides"], settings);
  EXPECT_EQ(s["ran_us"], 60000000);
  EXPECT_EQ(s["world"]["bottle_capacity_ml"], 50.0);
  EXPECT_EQ(s["firmware"]["samples"], 1);
  ASSERT_EQ(s["findings"].size(), 1u) << s.dump(2);
  EXPECT_EQ(s["findings"][0]["kind"], "bottle_overflow");
  ASSERT_EQ(s["expectations"].size(), 2u);
  EXPECT_TRUE(s["expectations"][0]["ok"] && s["expectations"][1]["ok"]) << s["expectations"].dump();
  EXPECT_NE(read(out / "summary.txt")
                .find("\n  --set        bottle.capacity_ml=50\n               operator.V1=100\n"
                      "               operator.V4=20\n"),
            std::string::npos)
      << read(out / "summary.txt");
  const std::string events = read(out / "events.jsonl");
  const nlohmann::json start = nlohmann::json::parse(events.substr(0, events.find('\n')));
  EXPECT_EQ(start["type"], "run_start");
  EXPECT_EQ(start["overrides"], settings);

  // Without --scenario the settings go over the defaults.
  ASSERT_EQ(run({"--set", "duration=2s", "--set", "seed=9", "--quiet", "--out", out.string()}),
            kExitOk)
      << err_.str();
  const nlohmann::json d = nlohmann::json::parse(read(out / "summary.json"));
  EXPECT_EQ(d["ran_us"], 2000000);
  EXPECT_EQ(d["seed"], 9);
  EXPECT_EQ(d["file"], "");
}

TEST_F(SamplerSim, AFailedExpectationExitsOne) {
  const std::string file = write("expect.toml", R"(
duration = "2s"
[expect]
final_state = "Error"
samples = 3
)");
  const fs::path out = dir_ / "run";
  EXPECT_EQ(run({"--scenario", file, "--quiet", "--out", out.string()}), kExitFailed);
  const nlohmann::json s = nlohmann::json::parse(read(out / "summary.json"));
  EXPECT_EQ(s["exit_code"], 1);
  ASSERT_EQ(s["expectations"].size(), 2u);
  EXPECT_FALSE(s["expectations"][0]["ok"]);
  EXPECT_FALSE(s["expectations"][1]["ok"]);
  EXPECT_NE(out_.str().find("FAILED final state Error"), std::string::npos) << out_.str();
}

// A bottle too small for the sample: the world reports the spill, the firmware carries on, and
// the run itself is fine (no expectation was set).
TEST_F(SamplerSim, BottleOverflowIsAFindingNotAFailure) {
  const std::string file = write("small_bottle.toml", R"(
duration = "60s"
[bottle]
capacity_ml = 50
[[operator]]
at = "10s"
pin = 1
value = 100
[[operator]]
at = "10s"
pin = 9
value = 1
)");
  const fs::path out = dir_ / "run";
  ASSERT_EQ(run({"--scenario", file, "--quiet", "--out", out.string()}), kExitOk) << out_.str();
  const nlohmann::json s = nlohmann::json::parse(read(out / "summary.json"));
  ASSERT_EQ(s["findings"].size(), 1u) << s.dump(2);
  EXPECT_EQ(s["findings"][0]["kind"], "bottle_overflow");
  EXPECT_EQ(s["world"]["bottle_ml"], 50.0);
  EXPECT_NEAR(s["world"]["spilled_ml"].get<double>(), 50.0, 0.1);
  EXPECT_EQ(s["firmware"]["final_state"], "Idle");
  EXPECT_EQ(s["firmware"]["samples"], 1);
  const std::string events = read(out / "events.jsonl");
  EXPECT_NE(events.find("\"type\":\"finding\",\"kind\":\"bottle_overflow\""), std::string::npos);
}

// Everything but the wall-clock figures must repeat byte for byte.
TEST_F(SamplerSim, SameScenarioAndSeedGiveIdenticalReports) {
  Scenario sc = load_scenario(SAMPLER_SCENARIO_DIR "/default.toml");
  const RunOutput a = run_reported(sc);
  const RunOutput b = run_reported(sc);
  EXPECT_EQ(a.console_log, b.console_log);
  EXPECT_EQ(a.events_jsonl, b.events_jsonl);
  nlohmann::json ja = nlohmann::json::parse(a.summary_json);
  nlohmann::json jb = nlohmann::json::parse(b.summary_json);
  ja.erase("wall_clock");
  jb.erase("wall_clock");
  EXPECT_EQ(ja, jb);
  auto without_speed = [](const std::string& t) { return t.substr(0, t.rfind("speed: ")); };
  EXPECT_EQ(without_speed(a.summary_text), without_speed(b.summary_text));
  EXPECT_EQ(a.exit_code, kExitOk) << a.summary_text;
  EXPECT_NE(a.console_log.find("] From Sampling to Purging\n"), std::string::npos) << a.console_log;

  // The peers' logs sit in the event log at their own times.
  bool login_seen = false, post_seen = false;
  std::istringstream events(a.events_jsonl);
  for (std::string line; std::getline(events, line);) {
    const nlohmann::json e = nlohmann::json::parse(line);
    if (e["type"] != "peer") continue;
    const std::string log = e["log"];
    const uint64_t t = e["t_us"];
    if (log.rfind("dev>srv HW_LOGIN", 0) == 0) {
      login_seen = true;
      EXPECT_GT(t, 3000000u) << "the login follows the client's 3 s start-up pause";
      EXPECT_LT(t, 5000000u);
    }
    if (e["peer"] == "telemetry" && log.find("POST") != std::string::npos) {
      post_seen = true;
      EXPECT_GE(t, 60000000u) << "the first level report comes in minute 2 of the hour";
      EXPECT_LT(t, 65000000u);
    }
  }
  EXPECT_TRUE(login_seen);
  EXPECT_TRUE(post_seen);

  // Another seed draws other level noise: the measured depth moves, the cycle does not.
  auto depth_with_seed = [&](uint64_t seed) {
    sc.seed = seed;
    sc.world.level_noise_counts = 40.0;
    return nlohmann::json::parse(run_reported(sc).summary_json);
  };
  const nlohmann::json s1 = depth_with_seed(1), s2 = depth_with_seed(2);
  EXPECT_NE(s1["firmware"]["depth_cm"], s2["firmware"]["depth_cm"]);
  EXPECT_EQ(s1["firmware"]["samples"], s2["firmware"]["samples"]);
}

// Two runs of the same water, one with a bottle setting that stops the schedule, compared: the
// figures that differ are marked, the page is written, and what cannot be compared is refused.
TEST_F(SamplerSim, CompareShowsRunsSideBySideAndRefusesWhatItCannotRead) {
  const std::string base =
      "duration = \"2h\"\nseed = 3\n[water]\ndepth_cm = 22.0\n"
      "[[operator]]\nat = \"2m\"\npin = 1\nvalue = 250\n"
      "[[operator]]\nat = \"2m\"\npin = 3\nvalue = 20\n"
      "[[operator]]\nat = \"2m\"\npin = 5\nvalue = ";
  const std::string small = write("small.toml", base + "500\n");
  const std::string large = write("large.toml", base + "3000\n");
  ASSERT_EQ(run({"--scenario", small, "--out", (dir_ / "small").string(), "--quiet"}), kExitOk);
  ASSERT_EQ(run({"--scenario", large, "--out", (dir_ / "large").string(), "--quiet"}), kExitOk);

  const fs::path page = dir_ / "side.html";
  ASSERT_EQ(run({"compare", (dir_ / "small").string(), (dir_ / "large").string(), "--out",
                 page.string()}),
            kExitOk)
      << err_.str();
  const std::string text = out_.str();
  // The small bottle stops after two samples of 250 mL; the large one takes one every 20 min.
  std::istringstream lines(text);
  std::string line, samples_row, refusal_row;
  while (std::getline(lines, line)) {
    if (line.find("samples taken") != std::string::npos) samples_row = line;
    if (line.find("refused for the bottle count") != std::string::npos) refusal_row = line;
  }
  EXPECT_EQ(samples_row.rfind("* ", 0), 0u) << text;
  EXPECT_NE(samples_row.find(" 2 "), std::string::npos) << samples_row;
  EXPECT_EQ(refusal_row.rfind("* ", 0), 0u) << text;
  EXPECT_EQ(text.find("loop"), std::string::npos);  // no counter that differs every run
  const std::string html = read(page);
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(html.find("small"), std::string::npos);
  EXPECT_NE(html.find("large"), std::string::npos);

  fs::create_directories(dir_ / "empty");
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"compare", (dir_ / "small").string()}, "At least 2"},
      {{"compare", (dir_ / "small").string(), (dir_ / "gone").string()}, "gone"},
      {{"compare", (dir_ / "small").string(), (dir_ / "empty").string()}, "summary.json"},
      {{"compare", (dir_ / "small").string(), (dir_ / "large").string(), "--out", dir_.string()},
       "is a folder"},
  };
  for (const auto& [args, why] : refused) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(run(args), kExitUsage);
    EXPECT_NE(err_.str().find(why), std::string::npos) << err_.str();
  }
}

// On a terminal stderr shows the progress line whatever --quiet says, redrawn in place and taken
// away at the end; the wall clock here moves half a second each time it is read. Anywhere else
// stderr holds no progress at all.
TEST_F(SamplerSim, ShowsTheProgressOnATerminalOnlyAndWithQuietToo) {
  double now = 0;
  Terminal terminal;
  terminal.err = true;
  terminal.clock = [&now] { return now += 0.5; };
  ASSERT_EQ(run({"--duration", "4s", "--quiet"}, terminal), kExitOk) << err_.str();
  // Read at the start, then after each second of virtual time: 2 x real time throughout.
  const std::string erase = "\r\x1b[K";
  EXPECT_EQ(err_.str(), erase + "00:00:01 of 4s (25.0%), 2 x real time, about 2s left" + erase +
                            "00:00:02 of 4s (50.0%), 2 x real time, about 1s left" + erase +
                            "00:00:03 of 4s (75.0%), 2 x real time, about 1s left" + erase +
                            "00:00:04 of 4s (100.0%), 2 x real time" + erase);
  EXPECT_EQ(out_.str().find("] "), std::string::npos) << "--quiet: no console echo\n" << out_.str();

  ASSERT_EQ(run({"--duration", "4s"}), kExitOk);
  EXPECT_EQ(err_.str(), "") << "not a terminal: no progress";
  EXPECT_NE(out_.str().find("] From Initialize to Purging\n"), std::string::npos) << out_.str();
}

// The console echo on a terminal folds the sends' routine lines; console.log keeps every line.
TEST_F(SamplerSim, FoldsRoutineLinesOnTheTerminalEchoOnly) {
  const fs::path out = dir_ / "run";
  Terminal terminal;
  terminal.out = true;
  ASSERT_EQ(run({"--duration", "9m", "--out", out.string()}, terminal), kExitOk) << err_.str();
  const std::string log = read(out / "console.log");
  std::vector<std::string> sends;
  std::string echo_expected;
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) {
    if (l.find("] Attempting to reconnect") != std::string::npos) {
      sends.push_back(l);
    } else {
      ASSERT_TRUE(sends.empty()) << "the test wants the sends last: " << l;
      echo_expected += l + '\n';
    }
  }
  ASSERT_EQ(sends.size(), 4u) << log;  // minutes 2, 4, 6 and 8
  echo_expected +=
      sends.back() + " (x4 since " + sends.front().substr(1, sends.front().find(']') - 1) + ")\n";
  EXPECT_EQ(out_.str().substr(0, echo_expected.size()), echo_expected) << out_.str();
  EXPECT_EQ(out_.str().substr(echo_expected.size()), read(out / "summary.txt"));

  ASSERT_EQ(run({"--duration", "9m", "--out", out.string()}), kExitOk);
  EXPECT_EQ(out_.str(), log + read(out / "summary.txt")) << "not a terminal: every line";
}

// The lines of `full` that `lean` leaves out; fails the test when `lean` holds a line that is not
// in `full`, or has them in another order.
std::vector<std::string> left_out(const std::string& full, const std::string& lean) {
  std::vector<std::string> out;
  std::istringstream f(full), l(lean);
  std::string kept;
  bool more = static_cast<bool>(std::getline(l, kept));
  for (std::string line; std::getline(f, line);) {
    if (more && line == kept) {
      more = static_cast<bool>(std::getline(l, kept));
    } else {
      out.push_back(line);
    }
  }
  EXPECT_FALSE(more) << "the lean log has a line the full one has not, or not there: " << kept;
  return out;
}

// Three hours of the network day at both log levels: the summary, the report page, the console
// log and the stored points are the same; the lean event log and Dash traffic log are the full
// ones without the keep-alive pings and their answers and without the sends' routine console
// lines.
TEST_F(SamplerSim, ALeanLogLeavesOutOnlyTheRoutineTrafficAndTheReportsStayTheSame) {
  std::map<std::string, std::map<std::string, std::string>> files;
  std::map<std::string, int> exit_codes;
  for (const std::string level : {"full", "lean"}) {
    const fs::path out = dir_ / level;
    exit_codes[level] = run({"--scenario", SAMPLER_SCENARIO_DIR "/network_day.toml", "--duration",
                             "3h", "--quiet", "--log-level", level, "--out", out.string()});
    ASSERT_TRUE(fs::exists(out / "summary.json")) << err_.str() << out_.str();
    for (const char* f : {"console.log", "events.jsonl", "dash_traffic.log", "telemetry.csv",
                          "summary.json", "summary.txt", "report.html"}) {
      files[level][f] = read(out / f);
    }
  }
  auto& full = files["full"];
  auto& lean = files["lean"];
  EXPECT_EQ(exit_codes["full"], exit_codes["lean"]);
  for (const char* f : {"console.log", "telemetry.csv", "report.html"}) {
    EXPECT_EQ(full[f], lean[f]) << f;
  }
  // The summaries but for what is measured, and the level itself.
  auto summary_without = [](const std::string& text, const std::string& level) {
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(j["log_level"], level);
    j.erase("wall_clock");
    j.erase("log_level");
    return j.dump(2);
  };
  EXPECT_EQ(summary_without(full["summary.json"], "full"),
            summary_without(lean["summary.json"], "lean"));
  auto without_speed = [](const std::string& t) { return t.substr(0, t.rfind("speed: ")); };
  EXPECT_EQ(without_speed(full["summary.txt"]), without_speed(lean["summary.txt"]));

  // run_start says the level; the rest of the lean log is the full one, less the routine lines.
  const std::string lean_mark = "\"log_level\":\"lean\"";
  const size_t mark = lean["events.jsonl"].find(lean_mark);
  ASSERT_LT(mark, lean["events.jsonl"].find('\n')) << "run_start names the level";
  ASSERT_NE(full["events.jsonl"].find("\"log_level\":\"full\""), std::string::npos);
  lean["events.jsonl"].replace(mark, lean_mark.size(), "\"log_level\":\"full\"");
  std::map<std::string, size_t> dropped;
  std::vector<std::string> pings[2];  // "dev>srv " and "srv>dev " pings left out, by id
  for (const std::string& line : left_out(full["events.jsonl"], lean["events.jsonl"])) {
    const nlohmann::json e = nlohmann::json::parse(line);
    const std::string type = e["type"];
    if (type == "console") {
      EXPECT_EQ(e["text"], "Attempting to reconnect");
      ++dropped["send"];
      continue;
    }
    ASSERT_EQ(type + "/" + e.value("peer", ""), "peer/dash") << line;
    const std::string log = e["log"];
    const std::string way = log.substr(0, 8), rest = log.substr(8);
    const size_t w = way == "dev>srv " ? 0 : 1;
    if (rest.rfind("PING id=", 0) == 0) {
      pings[w].push_back(rest.substr(8));
      ++dropped["ping"];
    } else {
      // The success answer to the last ping the other way.
      ASSERT_FALSE(pings[1 - w].empty()) << line;
      EXPECT_EQ(rest, "RESPONSE id=" + pings[1 - w].back() + " status=200") << line;
      ++dropped["answer"];
    }
  }
  // Sends every other minute; the link's pings most of the time that it is up.
  EXPECT_GT(dropped["send"], 80u);
  EXPECT_GT(dropped["ping"], 500u);
  EXPECT_GT(dropped["answer"], 500u);
  EXPECT_NE(lean["events.jsonl"].find("srv>dev RESPONSE id=1 status=200"), std::string::npos)
      << "the login's answer stays";

  // The Dash traffic log: the same frames left out, and its head says so.
  const std::string note =
      "# Lean log: the keep-alive pings, both ways, and their success answers are left out.\n";
  const size_t note_at = lean["dash_traffic.log"].find(note);
  ASSERT_NE(note_at, std::string::npos);
  lean["dash_traffic.log"].erase(note_at, note.size());
  size_t dash_dropped = 0;
  for (const std::string& line : left_out(full["dash_traffic.log"], lean["dash_traffic.log"])) {
    EXPECT_TRUE(line.find("PING id=") != std::string::npos ||
                line.find("RESPONSE id=") != std::string::npos)
        << line;
    ++dash_dropped;
  }
  EXPECT_EQ(dash_dropped, dropped["ping"] + dropped["answer"]);
}

}  // namespace
}  // namespace sim::cli
