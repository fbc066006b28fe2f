// The firmware's heap in a run's reports: what the heap probe measured, against the most the
// firmware's design may hold at once, and the growth over the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/heap_probe.h"
#include "sim/record/run_record.h"

namespace sim::run {

// The run keeps its record in the record's terms.
using namespace sim::record;

struct HeapLimitPart {
  std::string what;
  uint64_t bytes;
};

struct HeapLimit {
  uint64_t bytes = 0;
  std::vector<HeapLimitPart> parts;
};

// Every block the firmware's design allocates, all live together (heap_budget.cpp).
HeapLimit firmware_heap_limit(const std::string& device_id);

// Growth is measured from the first loop pass that ends a day after power-on: start-up and a
// first redirect are over by then.
constexpr TimeUs kHeapBaselineDelay = TimeUs{24} * 3600 * 1000000;

struct HeapOutcome {
  HeapFigures figures;
  HeapLimit limit;
  std::optional<int64_t> growth;  // settled live bytes at the end minus at the baseline
  bool over_limit = false;
};

// Before the firmware powers on.
void heap_watch_start();
// After the run: the outcome, written into the record with a finding for each fault (a peak
// above the limit, a free of a block the firmware never took).
// `measured`: figures from elsewhere than this program's heap probe (the chip's own count).
HeapOutcome report_heap(RunRecord& r, const std::optional<HeapFigures>& measured = std::nullopt);
// The scenario's heap expectations, added to the record's.
void check_heap_expectations(RunRecord& r, const HeapOutcome& heap);

}  // namespace sim::run
