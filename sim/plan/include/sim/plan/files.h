// The bounds of the files the planner reads: plans, results, a plan's description and its
// folder's mark (a base scenario is bounded as sampler-sim bounds it).
#pragma once

#include <cstddef>

#include "sim/files/bounded_read.h"

namespace sim::plan {

using files::kMiB;
using files::read_bounded;
using files::size_text;

constexpr size_t kPlanMaxBytes = 16 * kMiB;    // a plan file: a grid of a million values fits
constexpr size_t kResultMaxBytes = 16 * kMiB;  // one task's result line
constexpr size_t kMetaMaxBytes = 256 * kMiB;   // plan-meta.json
constexpr size_t kMarkMaxBytes = 4096;         // the mark of a plan's output folder

}  // namespace sim::plan
