// Faults of the chip end a run with a finding that locates them, and the emulator never outlives
// the run: images that overflow their stack, run an undefined instruction, stop answering, never
// open the link, or never read their answers; and a stop signal while the host waits on the
// chip is no fault of it.
#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/chip/chip_firmware.h"
#include "sim/run/simulation.h"
#include "sim/scenario/scenario.h"
#include "sim/session/session.h"

namespace sim::run {

using sim::session::run_reported;
namespace {

using Json = nlohmann::json;

std::string image(int fault) {
  return std::string(SAMPLER_CHIP_TEST_IMAGES) + "/sampler-chip-fault-" + std::to_string(fault) +
         ".elf";
}

// Emulator processes still running on `path`.
int emulators_running(const std::string& path) {
  int n = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (const dirent* e = readdir(proc)) {
    std::ifstream cmdline(std::string("/proc/") + e->d_name + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find("qemu-system-arm") != std::string::npos && args.find(path) != std::string::npos) {
      ++n;
    }
  }
  closedir(proc);
  return n;
}

struct Case {
  int fault;
  const char* finding;     // the finding's kind
  const char* says;        // in its message
  const char* fault_kind;  // summary.json chip.fault.kind, "" when the chip gave none
};

class ChipFaultTest : public ::testing::TestWithParam<Case> {};

TEST_P(ChipFaultTest, EndsTheRunWithAFindingAndStopsTheEmulator) {
  const Case& c = GetParam();
  scenario::Scenario sc;
  sc.duration_us = 30u * 1000000u;
  chip::ChipSettings settings;
  settings.image = image(c.fault);
  settings.answer_limit_s = 2.0;
  settings.open_limit_s = 2.0;
  const auto start = std::chrono::steady_clock::now();
  const RunOutput out = run_reported(sc, {}, {}, &settings);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_EQ(out.exit_code, 1);
  const Json s = Json::parse(out.summary_json);
  ASSERT_EQ(s["findings"].size(), 1u) << s["findings"].dump();
  const Json& f = s["findings"][0];
  EXPECT_EQ(f["kind"], c.finding);
  EXPECT_NE(f["message"].get<std::string>().find(c.says), std::string::npos) << f["message"];
  EXPECT_LT(out.ran_us, sc.duration_us);  // stopped where the chip stopped
  if (*c.fault_kind != '\0') {
    EXPECT_EQ(s["chip"]["fault"]["kind"], c.fault_kind);
    EXPECT_NE(s["chip"]["fault"]["cfsr"].get<uint32_t>(), 0u);
  } else {
    EXPECT_FALSE(s["chip"].contains("fault"));
  }
  EXPECT_LT(wall, 20.0);  // a silent chip is given up on after its limit, not waited for
  EXPECT_EQ(emulators_running(settings.image), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ChipFaultTest,
    ::testing::Values(
        // The recursion runs into the guard below the stack; the frame never reached memory, so
        // the registers are the fault status and the guard's address, not the code's.
        Case{1, "chip_fault", "stack overflow at pc 0x00000000", "stack overflow"},
        Case{2, "chip_fault", "usage fault at pc 0x", "usage fault"},
        Case{3, "chip_stopped", "the chip stopped answering", ""},
        Case{7, "chip_stopped", "the chip never opened the link (waited 2 s", ""},
        Case{8, "chip_stopped", "the chip stopped reading its answers (none taken for 2 s", ""}),
    [](const ::testing::TestParamInfo<Case>& i) {
      return std::string(i.param.fault == 1   ? "StackOverflow"
                         : i.param.fault == 2 ? "UndefinedInstruction"
                         : i.param.fault == 3 ? "Silent"
                         : i.param.fault == 7 ? "NeverOpensTheLink"
                                              : "NeverReadsItsAnswers");
    });

// A stop signal while the host waits on the chip (for its next call, for it to open the link,
// for room for an answer) interrupts the run there: no chip fault, and the emulator stopped,
// long before the chip's limits would have ended the wait.
TEST(ChipInterrupt, AStopWhileTheHostWaitsOnTheChipInterruptsTheRun) {
  const struct {
    int fault;
    int sig;
  } cases[] = {{3, SIGINT}, {7, SIGTERM}, {8, SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    scenario::Scenario sc;
    sc.duration_us = 3600ull * 1000000u;
    chip::ChipSettings settings;
    settings.image = image(c.fault);
    settings.answer_limit_s = 600.0;
    settings.open_limit_s = 600.0;
    bool set_up = false;
    int asks = 0;
    RunHooks hooks;
    hooks.console_line = [&set_up](const std::string& line) {
      set_up |= line.find("] setup") != std::string::npos;
    };
    // The silent chip once it has set up; the others some twenty asks into their wait (for the
    // link, for room in the full answer pipe), two seconds or so.
    hooks.stop = [&] {
      if (c.fault == 3) return set_up ? c.sig : 0;
      if (c.fault == 7 || set_up) ++asks;
      return asks > 20 ? c.sig : 0;
    };
    const RunOutput out = run_reported(sc, hooks, {}, &settings);

    EXPECT_EQ(out.interrupted_by, c.sig);
    EXPECT_EQ(out.exit_code, 128 + c.sig);
    const Json s = Json::parse(out.summary_json);
    EXPECT_EQ(s["findings"], Json::array());
    EXPECT_EQ(emulators_running(settings.image), 0);
  }
}

// A stack overflow's guard address is inside the 32-byte guard at the bottom of the stack.
TEST(ChipFault, StackOverflowNamesAnAddressInTheGuard) {
  scenario::Scenario sc;
  sc.duration_us = 30u * 1000000u;
  chip::ChipSettings settings;
  settings.image = image(1);
  const RunOutput out = run_reported(sc, {}, {}, &settings);
  const Json fault = Json::parse(out.summary_json)["chip"]["fault"];
  const uint32_t cfsr = fault["cfsr"].get<uint32_t>();
  EXPECT_NE(cfsr & (1u << 7), 0u) << "the fault address register must be valid";
  EXPECT_GE(fault["mmfar"].get<uint32_t>(), 0x20000000u);
  EXPECT_LT(fault["mmfar"].get<uint32_t>(), 0x20000020u);
}

// An image under test reaches nothing of the host but the link: a host command it asks for
// through semihosting runs nowhere (the emulator may not start processes, and is stopped for
// asking), a host file it opens for writing is refused, and so is one it would read.
TEST(ChipEscape, ImagesReachNothingOfTheHostButTheLink) {
  const struct {
    int image;
    const char* file;    // what the image tries to make on the host ("" for none)
    const char* leaked;  // what must not reach the run's console
    bool stops;          // the emulator is stopped for the attempt
  } cases[] = {
      {4, "/tmp/sampler-chip-escape-system", "", true},
      {5, "/tmp/sampler-chip-escape-open", "", false},
      {6, "", "root:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    if (*c.file != '\0') std::remove(c.file);
    scenario::Scenario sc;
    sc.duration_us = 5u * 1000000u;
    chip::ChipSettings settings;
    settings.image = image(c.image);
    settings.answer_limit_s = 5.0;
    const RunOutput out = run_reported(sc, {}, {}, &settings);

    if (*c.file != '\0') {
      std::ifstream made(c.file);
      EXPECT_FALSE(made.good()) << c.file << " was made on the host";
      std::remove(c.file);
    }
    if (*c.leaked != '\0') {
      EXPECT_EQ(out.console_log.find(c.leaked), std::string::npos);
    }
    const Json s = Json::parse(out.summary_json);
    if (c.stops) {
      EXPECT_EQ(out.exit_code, 1);
      ASSERT_EQ(s["findings"].size(), 1u) << s["findings"].dump();
      EXPECT_EQ(s["findings"][0]["kind"], "chip_stopped") << s["findings"].dump();
    } else {
      // The image tried, and the open gave it no handle.
      EXPECT_NE(out.console_log.find("host file opened"), std::string::npos) << out.console_log;
      EXPECT_NE(out.console_log.find("] -1"), std::string::npos) << out.console_log;
    }
    EXPECT_EQ(emulators_running(settings.image), 0);
  }
}

}  // namespace
}  // namespace sim::run
