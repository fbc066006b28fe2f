// The heap figures of a run: summary.json's "heap", the summary text's lines, the findings of
// a heap fault and the heap expectations.
#include "heap_report.h"

#include <cinttypes>
#include <cstdio>

#include "sim/record/event_stream.h"
#include "sim/scenario/time_text.h"

namespace sim::run {

namespace {

// Turns heap counts into a verdict, findings, JSON and text. report_heap takes the figures, sets
// them against the limit for the device id, and derives growth and the over-limit flag before
// anything is rendered, so both report forms show one outcome. It returns that outcome for
// check_heap_expectations, which therefore has to run after it. An absent growth value means that
// there was no pair of readings to compare, which is kept distinct from a growth of zero.
void add_finding(RunRecord& r, const std::string& kind, const std::string& message) {
  // Each fault goes into the event stream and into the findings list, both with the same r.ran_us,
  // so the two can be matched.
  r.add(r.ran_us, Json{{"type", "finding"}, {"kind", kind}, {"message", message}},
        EventPhase::kHeap);
  r.findings.push_back(Json{{"t_us", r.ran_us}, {"kind", kind}, {"message", message}});
}

Json optional_json(const std::optional<uint64_t>& v) {
  // Null tells a reader that no reading was taken, where 0 would claim an empty heap.
  return v ? Json(*v) : Json(nullptr);
}

Json heap_json(const HeapOutcome& h) {
  const HeapFigures& f = h.figures;
  Json at_peak = Json::array();
  for (const HeapBlockSize& b : f.at_peak) {
    at_peak.push_back(Json{{"bytes", b.bytes}, {"blocks", b.blocks}});
  }
  Json parts = Json::array();
  for (const HeapLimitPart& p : h.limit.parts) {
    parts.push_back(Json{{"what", p.what}, {"bytes", p.bytes}});
  }
  return Json{{"measured", f.measured},
              {"peak_bytes", f.peak_bytes},
              {"peak_blocks", f.peak_blocks},
              {"limit_bytes", h.limit.bytes},
              {"within_limit", !h.over_limit},
              {"largest_at_peak", at_peak},
              {"live_bytes", f.live_bytes},
              {"live_blocks", f.live_blocks},
              {"allocations", f.allocations},
              {"frees", f.frees},
              {"failed_frees", f.failed_frees},
              {"power_ons", f.power_ons},
              {"overflowed", f.overflowed},
              {"baseline_after", format_duration(kHeapBaselineDelay)},
              {"baseline_bytes", optional_json(f.baseline_bytes)},
              {"settled_bytes", optional_json(f.settled_bytes)},
              {"growth_bytes", h.growth ? Json(*h.growth) : Json(nullptr)},
              {"limit_parts", parts}};
}

std::string heap_text(const HeapOutcome& h) {
  const HeapFigures& f = h.figures;
  // Leaves before any figure is printed, since counts that were not measured would look like real
  // ones.
  if (!f.measured) return "  heap         not measured (this program has no allocator wrappers)\n";
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "  heap         peak %" PRIu64 " B in %" PRIu64 " blocks, limit %" PRIu64
                " B: %s; now %" PRIu64 " B in %" PRIu64 " blocks\n",
                f.peak_bytes, f.peak_blocks, h.limit.bytes, h.over_limit ? "OVER" : "ok",
                f.live_bytes, f.live_blocks);
  std::string o = buf;
  std::string sizes;
  for (const HeapBlockSize& b : f.at_peak) {
    if (!sizes.empty()) sizes += ", ";
    // The count appears only for repeated sizes: two blocks of 512 and one of 24 give "512 B x2,
    // 24 B".
    sizes += std::to_string(b.bytes) + " B" + (b.blocks > 1 ? " x" + std::to_string(b.blocks) : "");
  }
  o += "               at the peak: " + (sizes.empty() ? std::string("nothing") : sizes) + '\n';
  std::snprintf(buf, sizeof buf,
                "               %" PRIu64 " allocations, %" PRIu64 " frees, %" PRIu64
                " failed frees since power-on %" PRIu32 "\n",
                f.allocations, f.frees, f.failed_frees, f.power_ons);
  o += buf;
  if (h.growth) {
    o += "               growth after the first " + format_duration(kHeapBaselineDelay) + ": " +
         std::to_string(*h.growth) + " B\n";
  }
  return o;
}

}  // namespace

void heap_watch_start() {
  heap_set_baseline_delay(kHeapBaselineDelay);
}

HeapOutcome report_heap(RunRecord& r, const std::optional<HeapFigures>& measured) {
  HeapOutcome h;
  // Figures passed in replace the probe's entirely; the two are not merged.
  h.figures = measured ? *measured : heap_figures();
  h.limit = firmware_heap_limit(r.scenario->device.device_id);
  const HeapFigures& f = h.figures;
  if (f.baseline_bytes && f.settled_bytes) {
    // Both sides are made signed before the subtraction because a heap can shrink: 1200 B at the
    // baseline and 1000 B settled give -200, where unsigned arithmetic would wrap to a huge
    // growth.
    h.growth = static_cast<int64_t>(*f.settled_bytes) - static_cast<int64_t>(*f.baseline_bytes);
  }
  // Holding exactly the limit is still within it, and figures that were not measured can't be
  // over.
  h.over_limit = f.measured && f.peak_bytes > h.limit.bytes;
  if (h.over_limit) {
    add_finding(r, "heap_over_limit",
                "the firmware held " + std::to_string(f.peak_bytes) + " B of heap at its peak, " +
                    "more than the " + std::to_string(h.limit.bytes) + " B its design allocates");
  }
  if (f.failed_frees > 0) {
    add_finding(
        r, "heap_failed_free",
        "the firmware freed " + std::to_string(f.failed_frees) + " block(s) that it never took");
  }
  if (f.overflowed) {
    add_finding(r, "heap_untracked",
                "the firmware held more blocks than the heap probe can follow");
  }
  r.heap = heap_json(h);
  r.heap_text = heap_text(h);
  return h;
}

void check_heap_expectations(RunRecord& r, const HeapOutcome& heap) {
  const Expectations& e = r.scenario->expect;
  if (!e.heap_growth_bytes) return;
  const std::string what = "heap growth " + std::to_string(*e.heap_growth_bytes) + " B";
  // Tested before growth, so that a program without measurement gets that reason and not the one
  // about a run that ended too early. Both cases fail the expectation: growth that can't be shown
  // does not count as met.
  if (!heap.figures.measured) {
    r.expectations.push_back(
        {what, false, "the heap is not measured in this program", std::nullopt});
  } else if (!heap.growth) {
    r.expectations.push_back({what, false,
                              "no baseline: the run ended within " +
                                  format_duration(kHeapBaselineDelay) + " of its last power-on",
                              std::nullopt});
  } else {
    // Signed on both sides, so a heap that shrank by 200 B passes a limit of 0.
    const bool ok = *heap.growth <= static_cast<int64_t>(*e.heap_growth_bytes);
    r.expectations.push_back({what, ok, std::to_string(*heap.growth) + " B", std::nullopt});
  }
}

}  // namespace sim::run
