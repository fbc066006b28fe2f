// A plan's output folder is its own: taken when missing or empty, marked with the plan's digest,
// refused when it holds another plan's results or anything a plan did not write, and taken by
// one plan alone when two start into it at once.
#include "sim/plan/out_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace sim::plan {
namespace {

namespace fs = std::filesystem;

const std::string kDigest = "0123456789abcdef";
const std::string kOther = "fedcba9876543210";

std::string text_of(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class OutDirTest : public ::testing::Test {
 protected:
  test::TempDir tmp_{"plan-out"};
  const fs::path root_ = tmp_.path();
};

TEST_F(OutDirTest, TakesAMissingOrEmptyFolderAndItsOwnAgain) {
  const fs::path fresh = root_ / "a" / "b";
  EXPECT_EQ(claim_out_dir(fresh.string(), kDigest), "");
  EXPECT_NE(text_of(fresh / kPlanMarkFile).find("\nplan " + kDigest + "\n"), std::string::npos);
  // Its own folder, with what the plan's commands write there, is taken again.
  std::ofstream(fresh / "plan-meta.json") << "{}";
  std::ofstream(fresh / "results.csv") << "task\n";
  std::ofstream(fresh / "plan.json.partial-77") << "{";
  fs::create_directories(fresh / "results");
  fs::create_directories(fresh / "logs");
  EXPECT_EQ(claim_out_dir(fresh.string(), kDigest), "");
  EXPECT_EQ(check_out_dir(fresh.string(), kDigest), "");
  const fs::path empty = root_ / "empty";
  fs::create_directory(empty);
  EXPECT_EQ(claim_out_dir(empty.string() + "/", kDigest), "");
  EXPECT_TRUE(fs::exists(empty / kPlanMarkFile));
}

TEST_F(OutDirTest, RefusesAFolderThatIsNotThisPlansAndLeavesItAsItWas) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* message;
  } cases[] = {
      {"a user's results.csv",
       [](const fs::path& d) { std::ofstream(d / "results.csv") << "mine"; },
       "holds results.csv, which no plan of sampler-sim wrote"},
      {"notes", [](const fs::path& d) { std::ofstream(d / "notes.txt") << "mine"; },
       "holds notes.txt, which no plan of sampler-sim wrote"},
      {"a folder of the user's", [](const fs::path& d) { fs::create_directory(d / "data"); },
       "holds data, which no plan of sampler-sim wrote"},
      {"results that are a file", [](const fs::path& d) { std::ofstream(d / "results") << "x"; },
       "holds results, which no plan of sampler-sim wrote"},
      {"a link named as a plan's file",
       [](const fs::path& d) { fs::create_symlink("/etc/passwd", d / "results.csv"); },
       "holds results.csv, which no plan of sampler-sim wrote"},
      {"another plan's results",
       [](const fs::path& d) { ASSERT_EQ(claim_out_dir(d.string(), kOther), ""); },
       "holds the results of another plan (fedcba9876543210; this one is 0123456789abcdef)"},
      {"this plan's mark beside a foreign file",
       [](const fs::path& d) {
         ASSERT_EQ(claim_out_dir(d.string(), kDigest), "");
         std::ofstream(d / "results.csv.bak") << "mine";
       },
       "holds results.csv.bak"},
      {"a mark that is no plan's",
       [](const fs::path& d) { std::ofstream(d / kPlanMarkFile) << "x"; },
       ".sampler-sim-plan is not a plan's mark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path d = root_ / "case";
    fs::remove_all(d);
    fs::create_directory(d);
    c.make(d);
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& e : fs::directory_iterator(d))
      before.push_back({e.path().filename().string(), text_of(e.path())});
    std::sort(before.begin(), before.end());
    const std::string why = claim_out_dir(d.string(), kDigest);
    EXPECT_EQ(why.rfind(d.string() + ": ", 0), 0u) << why;
    EXPECT_NE(why.find(c.message), std::string::npos) << why;
    EXPECT_NE(check_out_dir(d.string(), kDigest), "");
    std::vector<std::pair<std::string, std::string>> after;
    for (const auto& e : fs::directory_iterator(d))
      after.push_back({e.path().filename().string(), text_of(e.path())});
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
  }
  // Not a folder at all.
  std::ofstream(root_ / "file") << "x";
  EXPECT_NE(claim_out_dir((root_ / "file").string(), kDigest).find("is not a folder"),
            std::string::npos);
  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  EXPECT_NE(claim_out_dir((root_ / "link").string(), kDigest).find("symbolic link"),
            std::string::npos);
  // The merge writes only into a marked folder.
  fs::create_directory(root_ / "unmarked");
  std::ofstream(root_ / "unmarked" / "plan-meta.json") << "{}";
  EXPECT_NE(check_out_dir((root_ / "unmarked").string(), kDigest).find("has no plan's mark"),
            std::string::npos);
}

// Two plans started into one empty folder at the same moment: one takes it, the other is
// refused, whichever comes first; round after round.
TEST_F(OutDirTest, TwoPlansAtOnceIntoOneFolderLeaveItOneAlone) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const fs::path d = root_ / ("race-" + std::to_string(round));
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t children[2];
    for (int k = 0; k < 2; ++k) {
      children[k] = ::fork();
      ASSERT_GE(children[k], 0);
      if (children[k] == 0) {
        ::close(go[1]);
        char c;
        // Both wait for the same byte-less end of the pipe, then claim at once.
        while (::read(go[0], &c, 1) > 0) {
        }
        _exit(claim_out_dir(d.string(), k == 0 ? kDigest : kOther).empty() ? 0 : 1);
      }
    }
    ::close(go[0]);
    ::close(go[1]);
    int won = 0;
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      won += WEXITSTATUS(status) == 0 ? 1 : 0;
    }
    EXPECT_EQ(won, 1);
    const std::string mark = text_of(d / kPlanMarkFile);
    EXPECT_TRUE(mark.find("\nplan " + kDigest + "\n") != std::string::npos ||
                mark.find("\nplan " + kOther + "\n") != std::string::npos)
        << mark;
  }
}

// The array tasks of a plan check its folder while others write their files into it: a file
// renamed into place while the folder is listed (its `NAME.partial-PID` gone) is no foreign
// entry.
TEST_F(OutDirTest, FilesRenamedIntoPlaceWhileTheFolderIsReadAreTheirOwn) {
  const fs::path d = root_ / "busy";
  ASSERT_EQ(claim_out_dir(d.string(), kDigest), "");
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int i = 0; i < 20000; ++i) {
      const fs::path tmp = d / ("plan-meta.json.partial-" + std::to_string(i));
      std::ofstream(tmp) << "{}";
      std::error_code ec;
      fs::rename(tmp, d / "plan-meta.json", ec);
    }
    _exit(0);
  }
  size_t refused = 0;
  std::string last;
  for (int i = 0; i < 3000; ++i) {
    const std::string why = check_out_dir(d.string(), kDigest);
    refused += why.empty() ? 0 : 1;
    if (!why.empty()) last = why;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_EQ(refused, 0u) << last;
}

}  // namespace
}  // namespace sim::plan
