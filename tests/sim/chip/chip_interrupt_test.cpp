// sampler-sim --chip stopped from outside, or unable to start: Ctrl-C and SIGTERM sent to its
// process group as a terminal sends them, an image that never opens the link, an emulator that
// is missing, and sampler-sim killed outright. Whatever happens, an earlier run in --out stays
// byte for byte as it was unless a whole run takes its place, no emulator outlives the run,
// and the emulator's folder does not stay behind.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "read_file.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using sim::test::ChildOptions;
using sim::test::ChildProcess;
using sim::test::read_file;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr auto kStartLimit = seconds(120);  // until the chip is under way (a loaded host)

// A copy of a test image of chip_fault_main.cpp in `dir`: emulators of this test's own, told
// apart from those of other tests running meanwhile.
std::string fault_image(int n, const fs::path& dir) {
  const std::string name = "sampler-chip-fault-" + std::to_string(n) + ".elf";
  const fs::path copy = dir / name;
  std::error_code ec;
  fs::copy_file(std::string(SAMPLER_CHIP_TEST_IMAGES) + "/" + name, copy,
                fs::copy_options::skip_existing, ec);
  return copy.string();
}

// Every file of a folder, by name, with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    files[it->path().filename().string()] = read_file(it->path());
  }
  return files;
}

// Fields of /proc/PID/stat after the command's name: [0] the state, [1] the parent, [2] the
// process group. Empty when there is no such process.
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f && fields.size() < 3;) fields.push_back(f);
  return fields;
}

// The processes whose working folder lies in `folder`: the emulators of the runs whose
// temporary folder it is, wherever they ended up in the process tree.
std::vector<pid_t> working_in(const fs::path& folder) {
  std::vector<pid_t> found;
  const std::string prefix = fs::canonical(folder).string() + "/";
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const std::string cwd = fs::read_symlink(it->path() / "cwd", link_ec).string();
    const std::vector<std::string> st = stat_fields(std::stoi(name));
    if (!link_ec && cwd.rfind(prefix, 0) == 0 && !st.empty() && st[0] != "Z") {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// A process (and, for a group leader, its group) that still runs.
bool alive(pid_t pid) {
  const std::vector<std::string> st = stat_fields(pid);
  return !st.empty() && st[0] != "Z";
}
bool group_alive(pid_t pgid) {
  return kill(-pgid, 0) == 0 || errno != ESRCH;
}

// Polls `done` until it holds or `limit` passes.
template <typename Done>
bool within(std::chrono::milliseconds limit, Done done) {
  const auto give_up = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class ChipRunStopped : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("sampler-chip-stop-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    tmp_ = dir_ / "tmp";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // sampler-sim with `args`, its temporary folder our own, in a process group of its own.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args,
                                      std::vector<std::string> environment = {}) {
    args.insert(args.begin(), SAMPLER_SIM_EXE);
    ChildOptions options;
    options.own_group = true;
    options.environment = std::move(environment);
    options.environment.push_back("TMPDIR=" + tmp_.string());
    return std::make_unique<ChildProcess>(std::move(args), options);
  }

  // A whole run of the host build in `out`, to stand for the earlier run; its files.
  std::map<std::string, std::string> earlier_run(const fs::path& out) {
    auto sim = start({"--duration", "2s", "--seed", "11", "--quiet", "--out", out.string()});
    EXPECT_EQ(sim->wait(seconds(120)), 0) << sim->err();
    std::map<std::string, std::string> files = snapshot(out);
    EXPECT_TRUE(files.count("summary.json") == 1);
    return files;
  }

  // The emulator sampler-sim started: its child, once it runs; -1 when none came in time.
  static pid_t emulator_of(const ChildProcess& sim) {
    pid_t found = -1;
    (void)within(kStartLimit, [&] {
      std::error_code ec;
      for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator();
           it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::vector<std::string> st = stat_fields(std::stoi(name));
        const std::string comm = read_file(it->path() / "comm");
        if (st.size() == 3 && std::stoi(st[1]) == sim.pid() && comm.rfind("qemu", 0) == 0) {
          found = std::stoi(name);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  fs::path dir_;
  fs::path tmp_;
};

// Ctrl-C and SIGTERM from the terminal reach sampler-sim alone: it stops the emulator itself
// and records the run as interrupted (exit 130 or 143, the reports so far in DIR.partial, the
// earlier DIR as it was), not as a chip that failed; at once, even while it waits on a silent
// chip or on one that never opens the link.
TEST_F(ChipRunStopped, ASignalToTheGroupInterruptsTheRunAndKeepsTheEarlierOne) {
  struct Case {
    const char* name;
    std::string image;
    int sig;
    const char* under_way;  // on stdout once the chip runs; "" to wait for the emulator only
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {"firmware_sigint", SAMPLER_CHIP_FIRMWARE, SIGINT, "] ", {}},
      {"firmware_sigterm", SAMPLER_CHIP_FIRMWARE, SIGTERM, "] ", {}},
      // Silent after setup: the host waits for its next call, up to the 60 s answer limit.
      {"silent_sigint", fault_image(3, dir_), SIGINT, "] setup", {}},
      // Never opens the link: the host waits up to the open wait, made long here.
      {"never_opens_sigint", fault_image(7, dir_), SIGINT, "", {"--chip-open-wait", "600"}},
      {"never_opens_sigterm", fault_image(7, dir_), SIGTERM, "", {"--chip-open-wait", "600"}},
      // Sends calls and never reads the answers: the host waits for room in the answer pipe.
      {"never_reads_sigint", fault_image(8, dir_), SIGINT, "] setup", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / c.name;
    const fs::path partial = dir_ / (std::string(c.name) + ".partial");
    const std::map<std::string, std::string> earlier = earlier_run(out);

    std::vector<std::string> args = {"--duration", "1h", "--chip", c.image, "--out", out.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto sim = start(args);
    ASSERT_TRUE(sim->started());
    if (*c.under_way != '\0') {
      ASSERT_TRUE(sim->wait_for_output(c.under_way, kStartLimit)) << sim->out() << sim->err();
    }
    const pid_t emulator = emulator_of(*sim);
    ASSERT_GT(emulator, 0) << sim->err();
    const std::vector<std::string> st = stat_fields(emulator);
    ASSERT_EQ(st.size(), 3u);
    EXPECT_EQ(std::stoi(st[2]), emulator) << "the emulator leads a group of its own";
    ASSERT_FALSE(working_in(tmp_).empty()) << "the emulator works in the run's temporary folder";

    sim->send_group(c.sig);
    // Well within the chip's answer limit (60 s) and the open wait (600 s).
    ASSERT_EQ(sim->wait(seconds(20)), 128 + c.sig) << sim->err();

    EXPECT_EQ(snapshot(out), earlier) << "the earlier run is kept byte for byte";
    EXPECT_NE(sim->err().find("the reports so far are in " + partial.string()), std::string::npos)
        << sim->err();
    const Json s = Json::parse(read_file(partial / "summary.json"));
    EXPECT_EQ(s["exit_code"], 128 + c.sig);
    EXPECT_EQ(s["interrupted"]["signal"], c.sig == SIGINT ? "SIGINT" : "SIGTERM");
    EXPECT_EQ(s["findings"], Json::array()) << "an interrupted chip has not failed";
    EXPECT_FALSE(alive(emulator));
    EXPECT_FALSE(group_alive(emulator));
    EXPECT_EQ(working_in(tmp_), std::vector<pid_t>{});
    EXPECT_EQ(snapshot(tmp_), (std::map<std::string, std::string>{})) << "the emulator's folder";
    fs::remove_all(partial);
  }
}

// An image that never opens the link is given up on after the open wait: a chip that failed
// (exit 1, a chip_stopped finding that says so), with nothing of the emulator left.
TEST_F(ChipRunStopped, AnImageThatNeverOpensTheLinkEndsAfterTheOpenWait) {
  const fs::path out = dir_ / "never";
  auto sim = start({"--duration", "1h", "--chip", fault_image(7, dir_), "--chip-open-wait", "1",
                    "--quiet", "--out", out.string()});
  ASSERT_TRUE(sim->started());
  const pid_t emulator = emulator_of(*sim);
  ASSERT_GT(emulator, 0) << sim->err();
  ASSERT_EQ(sim->wait(seconds(60)), 1) << sim->err();

  const Json s = Json::parse(read_file(out / "summary.json"));
  ASSERT_EQ(s["findings"].size(), 1u) << s["findings"].dump();
  EXPECT_EQ(s["findings"][0]["kind"], "chip_stopped");
  EXPECT_NE(s["findings"][0]["message"].get<std::string>().find(
                "the chip never opened the link (waited 1 s of wall-clock time)"),
            std::string::npos)
      << s["findings"][0]["message"];
  EXPECT_FALSE(alive(emulator));
  EXPECT_FALSE(group_alive(emulator));
  EXPECT_EQ(snapshot(tmp_), (std::map<std::string, std::string>{}));
}

// An emulator that is not there, or not a program, is refused before --out is touched: exit 2,
// the earlier run kept and no work folder made.
TEST_F(ChipRunStopped, AMissingEmulatorIsRefusedBeforeTheOutputFolder) {
  const fs::path not_a_program = dir_ / "qemu-notes.txt";
  std::ofstream(not_a_program) << "not a program\n";
  fs::permissions(not_a_program, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir_ / "empty-path");
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::vector<std::string> environment;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"no_such_file",
       {"--chip-emulator", (dir_ / "no-such-emulator").string()},
       {},
       "the emulator " + (dir_ / "no-such-emulator").string() + " does not exist"},
      {"not_executable",
       {"--chip-emulator", not_a_program.string()},
       {},
       "the emulator " + not_a_program.string() + " is not an executable file"},
      {"not_on_path",
       {},
       {"PATH=" + (dir_ / "empty-path").string()},
       "the emulator qemu-system-arm is not found on PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / c.name;
    const std::map<std::string, std::string> earlier = earlier_run(out);
    std::vector<std::string> args = {"--duration", "1m",    "--chip",    SAMPLER_CHIP_FIRMWARE,
                                     "--quiet",    "--out", out.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto sim = start(args, c.environment);
    ASSERT_EQ(sim->wait(seconds(60)), 2) << sim->err();
    EXPECT_NE(sim->err().find("sampler-sim: --chip: " + c.says), std::string::npos) << sim->err();
    EXPECT_EQ(snapshot(out), earlier);
    EXPECT_FALSE(fs::exists(dir_ / (std::string(c.name) + ".partial")));
  }
}

// sampler-sim killed outright can stop nothing itself: its emulator dies with it, and the
// emulator's folder it leaves is removed by the next chip run.
TEST_F(ChipRunStopped, AKilledRunTakesItsEmulatorAlongAndTheNextRunClearsItsFolder) {
  auto sim = start(
      {"--duration", "1h", "--chip", fault_image(3, dir_), "--out", (dir_ / "killed").string()});
  ASSERT_TRUE(sim->wait_for_output("] setup", kStartLimit)) << sim->out() << sim->err();
  const pid_t emulator = emulator_of(*sim);
  ASSERT_GT(emulator, 0);
  sim->send(SIGKILL);
  EXPECT_EQ(sim->wait(seconds(20)), -1);
  EXPECT_TRUE(within(seconds(20), [&] { return !alive(emulator) && working_in(tmp_).empty(); }))
      << "the emulator of a killed run still spins";
  ASSERT_EQ(snapshot(tmp_).size(), 1u) << "the killed run's folder is left";

  // A run that lives meanwhile keeps its folder: only one whose run is gone is cleared.
  auto other = start({"--duration", "1h", "--chip", fault_image(3, dir_)});
  ASSERT_TRUE(other->wait_for_output("] setup", kStartLimit)) << other->out() << other->err();
  const pid_t other_emulator = emulator_of(*other);
  ASSERT_GT(other_emulator, 0) << other->err();
  const fs::path other_folder =
      fs::read_symlink("/proc/" + std::to_string(other_emulator) + "/cwd");
  auto next = start(
      {"--duration", "1m", "--chip", fault_image(7, dir_), "--chip-open-wait", "1", "--quiet"});
  EXPECT_EQ(next->wait(seconds(60)), 1) << next->err();
  EXPECT_EQ(snapshot(tmp_).size(), 1u) << "the killed run's folder is still there";
  EXPECT_TRUE(fs::is_directory(other_folder)) << "the live run's folder was taken";
  EXPECT_TRUE(alive(other_emulator));
  other->send_group(SIGINT);
  EXPECT_EQ(other->wait(seconds(20)), 130) << other->err();
  EXPECT_EQ(snapshot(tmp_), (std::map<std::string, std::string>{}));
}

}  // namespace
