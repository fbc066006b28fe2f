// The files the planner reads: plans, base scenarios, results, a plan's description and its
// folder's mark. Each is read only when it is a regular file and only up to a bound, so that a
// folder, a pipe with no writer or a device is refused at once, and a file that grows while it
// is read cannot grow the reader with it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace sim::plan {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kPlanMaxBytes = 16 * kMiB;     // a plan file: a grid of a million values fits
constexpr size_t kScenarioMaxBytes = 1 * kMiB;  // a base scenario, as sampler-sim --scenario
constexpr size_t kResultMaxBytes = 16 * kMiB;   // one task's result line
constexpr size_t kMetaMaxBytes = 256 * kMiB;    // plan-meta.json
constexpr size_t kMarkMaxBytes = 4096;          // the mark of a plan's output folder

// The bytes of `path`; nothing with `why` set ("is a folder", "is larger than 1 MiB", ...) when
// it is not a regular file of at most `max_bytes`, or cannot be read.
std::optional<std::string> read_bounded(const std::string& path, size_t max_bytes,
                                        std::string& why);

// `bytes` as people read a bound: "16 MiB", "4096 bytes".
std::string size_text(size_t bytes);

}  // namespace sim::plan
