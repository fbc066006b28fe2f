// A round's task list on disk.
#include "sim/plan/rounds.h"

#include <charconv>
#include <filesystem>

#include "sim/plan/files.h"
#include "sim/plan/plan.h"
#include "sim/plan/tasks.h"

namespace sim::plan {

namespace {

// Nine bytes a task at most (kMaxTasks has eight digits), and room to spare.
constexpr size_t kRoundMaxBytes = 128 * kMiB;

}  // namespace

std::string round_file(const std::string& dir, uint64_t round) {
  return (std::filesystem::path(dir) / "rounds" / ("round-" + std::to_string(round) + ".tasks"))
      .string();
}

std::string write_round_file(const std::string& dir, uint64_t round,
                             const std::vector<uint64_t>& tasks) {
  std::string text;
  text.reserve(tasks.size() * 9);
  for (uint64_t i : tasks) text += std::to_string(i) + "\n";
  return write_whole(round_file(dir, round), text);
}

std::vector<uint64_t> read_round_file(const std::string& dir, uint64_t round, uint64_t task_count) {
  const std::string path = round_file(dir, round);
  std::string why;
  const std::optional<std::string> text = read_bounded(path, kRoundMaxBytes, why);
  if (!text) {
    throw PlanError(path + " " + (why.empty() ? "cannot be read" : why) +
                    ": the round's list is written by sampler-sim plan --emit or --round-due");
  }
  std::vector<uint64_t> tasks;
  const char* p = text->data();
  const char* end = p + text->size();
  while (p < end) {
    uint64_t v = 0;
    const auto [next, ec] = std::from_chars(p, end, v);
    // The test for next == end has to come before *next is read. A sign, a space, an empty line or
    // a number past 64 bits already fails in from_chars, and the strict rise keeps a task from
    // being listed twice.
    if (ec != std::errc() || next == end || *next != '\n' || v >= task_count ||
        (!tasks.empty() && v <= tasks.back())) {
      throw PlanError(path + ":" + std::to_string(tasks.size() + 1) +
                      ": not a round's list: expected rising task indexes below " +
                      std::to_string(task_count) + ", one a line");
    }
    tasks.push_back(v);
    p = next + 1;
  }
  return tasks;
}

}  // namespace sim::plan
