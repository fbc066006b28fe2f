// Fault kinds by name, and the seeded drawing of random faults.
#include "sim/scenario/scenario_faults.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "sim/scenario/time_text.h"
#include "sim/world/splitmix.h"

namespace sim::scenario {

namespace {
namespace splitmix = world::splitmix;

// Holds one table that ties fault kinds to their names and traits, and draws random faults that
// depend only on the settings, the seed and the run's length. FaultDraw steps a clock forward by
// random gaps and gives one fault per call until the window ends; draw_random_faults() collects
// them into a list. drawn_faults_refusal() estimates the count beforehand, so a caller can turn
// down settings that would draw too many.
struct KindInfo {
  FaultKind kind;
  const char* name;
  // A moment happens at one instant, so next() leaves its span unset.
  bool moment;
  // Only reported through fault_is_drawable(). next() picks from the kinds it is given without
  // looking at this, so the list must be filtered before it gets there.
  bool drawable;
};

constexpr KindInfo kKinds[] = {
    {FaultKind::kDashOutage, "dash_outage", false, true},
    {FaultKind::kDashStall, "dash_stall", false, true},
    {FaultKind::kDashDrop, "dash_drop", true, true},
    {FaultKind::kDashGarbage, "dash_garbage", true, true},
    {FaultKind::kDashTokenRefused, "dash_token_refused", false, false},
    {FaultKind::kDashRedirect, "dash_redirect", true, false},
    {FaultKind::kTelemetryOutage, "telemetry_outage", false, true},
    {FaultKind::kTelemetryError, "telemetry_error", false, true},
    {FaultKind::kTelemetryTokenRefused, "telemetry_token_refused", false, true},
    {FaultKind::kTelemetrySilence, "telemetry_silence", false, true},
    {FaultKind::kTelemetrySlow, "telemetry_slow", false, true},
    {FaultKind::kTelemetryGarbled, "telemetry_garbled", false, true},
    {FaultKind::kNameResolutionFailure, "name_resolution", false, true},
};

// Searches by kind, so the table's order need not follow the enum. A kind without a row gets the
// first row's name and traits, so a new kind needs a row here.
const KindInfo& info(FaultKind kind) {
  for (const KindInfo& k : kKinds) {
    if (k.kind == kind) return k;
  }
  return kKinds[0];
}

// The position in this list is the numeric value of DashGarbage, as both conversions and the draw
// cast between them. Names and enum must keep the same order.
constexpr const char* kGarbageNames[] = {"short_header", "short_body", "oversized_body",
                                         "id_zero",      "status_5",   "unknown_command"};

uint64_t random_below(uint64_t& state, uint64_t n) {
  return splitmix::below(state, n);
}
double random_unit(uint64_t& state) {
  return splitmix::unit(state);
}

constexpr TimeUs kMs = 1000;

}  // namespace

const char* fault_kind_name(FaultKind kind) {
  return info(kind).name;
}

std::optional<FaultKind> fault_kind_from_name(const std::string& name) {
  for (const KindInfo& k : kKinds) {
    if (name == k.name) return k.kind;
  }
  return std::nullopt;
}

bool fault_is_moment(FaultKind kind) {
  return info(kind).moment;
}

bool fault_is_drawable(FaultKind kind) {
  return info(kind).drawable;
}

const char* dash_garbage_name(DashGarbage g) {
  return kGarbageNames[static_cast<size_t>(g)];
}

std::optional<DashGarbage> dash_garbage_from_name(const std::string& name) {
  for (size_t i = 0; i < std::size(kGarbageNames); ++i) {
    if (name == kGarbageNames[i]) return static_cast<DashGarbage>(i);
  }
  return std::nullopt;
}

// The window ends at the earlier of end_us and the run's end. An empty list of kinds counts as
// done from the start, since next() could not pick from it.
FaultDraw::FaultDraw(const RandomFaults& r, uint64_t seed, TimeUs duration_us)
    : r_(r),
      state_(seed ^ 0x6a09e667f3bcc909ull),
      t_(r.start_us),
      last_(r.end_us ? std::min(*r.end_us, duration_us) : duration_us),
      done_(r.mean_interval_us == 0 || r.kinds.empty()) {}

std::optional<Fault> FaultDraw::next() {
  if (done_ || t_ >= last_) {
    done_ = true;
    return std::nullopt;
  }
  // Exponential gaps in whole milliseconds, at least one, so that rounding of the logarithm
  // on another host cannot move a fault by more than a millisecond. The gap is weighed against
  // the time left before it is added: a long mean interval must not overflow the clock.
  const double mean_ms = static_cast<double>(r_.mean_interval_us / kMs);
  // With a mean of 60000 ms and a draw of 0.5, the gap is 60000 times 0.693, floored to 41588 ms.
  const double gap_ms = std::max(1.0, std::floor(-mean_ms * std::log1p(-random_unit(state_))));
  const TimeUs left_us = last_ - t_;
  // With 2500 microseconds left this is 3: a gap of 3 ms ends the drawing, while 2 ms still lands
  // inside the window.
  const TimeUs left_ms = left_us / kMs + (left_us % kMs != 0);  // the least gap reaching the end
  if (gap_ms >= static_cast<double>(left_ms)) {
    done_ = true;
    return std::nullopt;
  }
  t_ += static_cast<TimeUs>(gap_ms) * kMs;
  Fault f;
  f.random = true;
  // From here on the order of the draws is part of the result: moving, adding or dropping one
  // changes the later faults for the same seed.
  f.kind = r_.kinds[random_below(state_, r_.kinds.size())];
  f.at = t_;
  const TimeUs span_lo = r_.span_min_us / kMs;
  const TimeUs span_hi = r_.span_max_us / kMs;
  // Both ends are included: limits of 1 s and 3 s give 1000 to 3000 ms. The upper limit must not
  // be below the lower one. Span and garbage are drawn for every kind, used or not, so the
  // sequence of draws does not hang on the kind.
  const TimeUs span_ms = span_lo + random_below(state_, span_hi - span_lo + 1);
  if (!fault_is_moment(f.kind)) f.span = span_ms * kMs;
  f.garbage = static_cast<DashGarbage>(random_below(state_, std::size(kGarbageNames)));
  if (f.kind == FaultKind::kTelemetryError) f.reason = "service unavailable";
  return f;
}

std::vector<Fault> draw_random_faults(const RandomFaults& r, uint64_t seed, TimeUs duration_us) {
  std::vector<Fault> out;
  FaultDraw draw(r, seed, duration_us);
  while (auto f = draw.next()) out.push_back(*f);
  return out;
}

std::string drawn_faults_refusal(const RandomFaults& r, TimeUs duration_us) {
  if (r.mean_interval_us == 0 || r.kinds.empty()) return "";
  const TimeUs last = r.end_us ? std::min(*r.end_us, duration_us) : duration_us;
  // An empty window draws nothing, and returning here keeps the subtraction below from going under
  // zero.
  if (last <= r.start_us) return "";
  const TimeUs window = last - r.start_us;
  // This is the average count, not the drawn one, so a run close to the limit may still draw
  // somewhat more.
  const uint64_t expected = window / r.mean_interval_us;
  if (expected <= kMaxDrawnFaults) return "";
  constexpr TimeUs kS = 1000000;
  // Rounding up keeps the suggested interval long enough to pass this same check: 1.2 s becomes 2
  // s.
  const TimeUs least_s = (window / kMaxDrawnFaults + kS - 1) / kS;  // whole seconds, up
  return "about " + std::to_string(expected) + " faults would be drawn in " +
         format_duration(window) + ", at most " + std::to_string(kMaxDrawnFaults) +
         " a run: make mean_interval at least " + format_duration(least_s * kS) +
         " or the run shorter";
}

}  // namespace sim::scenario
