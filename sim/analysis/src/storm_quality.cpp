// What the water carried, second by second: the volume and mass past the gauge, the aliquots'
// concentrations at intake, and at the run's end each storm's event mean against its composite
// and the permit's rules, and each bottle's composite.
#include <algorithm>
#include <cmath>
#include <string>

#include "sim/analysis/analysis.h"

namespace sim::analysis {

void RunAnalysis::note_aliquot(uint64_t t, const Json& body) {
  const auto dir = body.find("direction");
  if (!follows_quality() || dir == body.end() || *dir != "forward") return;
  const auto it = body.find("bottle_ml");
  const double ml = it != body.end() && it->is_number() ? it->get<double>() : 0.0;
  if (!(ml > 0)) return;  // a prime, or a run whose water all spilled
  // A sample phase split by waits is still one aliquot, taken in when it began.
  const int64_t cycle =
      open_cycle_ >= 0 ? open_cycle_ : static_cast<int64_t>(out_.cycles.size()) - 1;
  if (cycle >= 0 && cycle == aliquot_cycle_ && !out_.aliquots.empty()) {
    out_.aliquots.back().ml += ml;
    return;
  }
  aliquot_cycle_ = cycle;
  Aliquot a;
  a.t_us = t;
  a.ml = ml;
  out_.aliquots.push_back(a);
  aliquots_pending_.push_back(out_.aliquots.size() - 1);
}

void RunAnalysis::quality_second_begins(const Sample& s) {
  if (!follows_quality()) return;
  flow_now_.t_us = s.t_us;
  // The water of this second (the step ending with it) is what an aliquot begun in it took in.
  for (size_t i : aliquots_pending_) {
    out_.aliquots[i].conc = s.conc;
    out_.aliquots[i].volume_before_m3 = flow_now_.volume_m3;
  }
  aliquots_pending_.clear();
}

void RunAnalysis::quality_second_ends(const Sample& s, SiteStormDetector::Step step) {
  if (!follows_quality()) return;
  using Step = SiteStormDetector::Step;
  if (step == Step::Opened) {
    // The storm starts where its rise began: at this second, after the last one at the base
    // flow, or where the storm before it ended.
    const uint64_t start = storms_.current().start_us;
    open_mark_ = start == base_mark_.t_us  ? base_mark_
                 : start == end_mark_.t_us ? end_mark_
                                           : flow_now_;
  }
  // Each second weighs for the time since the one before (a second, or a shorter last slice).
  const double dt_s =
      flow_started_ ? static_cast<double>(s.t_us - std::min(s.t_us, flow_last_us_)) / 1e6 : 1.0;
  flow_started_ = true;
  flow_last_us_ = s.t_us;
  if (std::isfinite(s.flow_lps) && s.flow_lps > 0) {
    const double litres = s.flow_lps * dt_s;
    flow_now_.volume_m3 += litres / 1000;
    for (size_t i = 0; i < cfg_.constituents.size(); ++i) {
      if (std::isfinite(s.conc[i])) flow_now_.mass_g[i] += s.conc[i] * litres / 1000;
    }
  }
  const FlowMark after{s.t_us + SiteStormDetector::kSecondUs, flow_now_.volume_m3,
                       flow_now_.mass_g};
  if (storms_.at_base()) base_mark_ = after;
  if (step == Step::Opened || step == Step::Wet) end_mark_ = after;
}

void RunAnalysis::close_storm_quality(SiteStorm& st) {
  if (!follows_quality()) return;
  st.has_quality = true;
  StormQuality& q = st.quality;
  q.from_m3 = open_mark_.volume_m3;
  q.volume_m3 = end_mark_.volume_m3 - open_mark_.volume_m3;
  for (size_t i = 0; i < kMaxQuality; ++i) {
    q.emc[i] = q.composite[i] = q.error[i] = kNone;
    if (i < cfg_.constituents.size() && q.volume_m3 > 0) {
      q.emc[i] = (end_mark_.mass_g[i] - open_mark_.mass_g[i]) / q.volume_m3;
    }
  }
}

void RunAnalysis::judge_quality() {
  if (!follows_quality()) return;
  const PermitRule& rule = cfg_.permit;
  const std::vector<Aliquot>& al = out_.aliquots;
  size_t from = 0;
  uint64_t last_end = 0;
  bool first = true;
  for (SiteStorm& st : out_.storms) {
    if (!st.has_quality) continue;
    StormQuality& q = st.quality;
    const auto inside = [&st](uint64_t t) {
      return t >= st.start_us && (t < st.end_us || (st.open_at_end && t <= st.end_us));
    };
    while (from < al.size() && al[from].t_us < st.start_us) ++from;
    size_t to = from;
    std::vector<uint64_t> times;
    while (to < al.size() && inside(al[to].t_us)) times.push_back(al[to++].t_us);
    q.aliquots = static_cast<uint32_t>(to - from);
    for (size_t k = from; k < to; ++k) q.composite_ml += al[k].ml;
    for (size_t i = 0; i < cfg_.constituents.size(); ++i) {
      q.composite[i] = composite_of(al, from, to, i);
      q.error[i] = (q.composite[i] - q.emc[i]) / q.emc[i];
    }
    if (q.aliquots > 0 && q.volume_m3 > 0) {
      const double spanned = al[to - 1].volume_before_m3 - al[from].volume_before_m3;
      q.span_share = std::clamp(spanned / q.volume_m3, 0.0, 1.0);
    }
    q.dry_before_us = first ? st.start_us + cfg_.antecedent_dry_us : st.start_us - last_end;
    q.qualifies = q.dry_before_us >= rule.dry_before_us;
    q.pace = check_pace(rule, st.start_us, st.end_us, times);
    q.span_ok = q.span_share >= rule.span_min;
    q.representative =
        q.rules_met() && std::abs(q.error[0]) <= rule.composite_error_max;  // false with NaN
    first = false;
    last_end = st.end_us;
    from = to;
  }
  // The bottles: one composite from each swap to the next.
  std::vector<uint64_t> bounds = out_.bottle_swaps;
  bounds.push_back(out_.end_us);
  size_t k = 0;
  uint64_t start = 0;
  for (size_t b = 0; b < bounds.size(); ++b) {
    BottleComposite bc;
    bc.from_us = start;
    bc.to_us = bounds[b];
    bc.taken = b + 1 < bounds.size();
    const size_t begin = k;
    while (k < al.size() && (al[k].t_us < bc.to_us || (!bc.taken && al[k].t_us <= bc.to_us))) {
      bc.ml += al[k++].ml;
    }
    bc.aliquots = static_cast<uint32_t>(k - begin);
    for (size_t i = 0; i < kMaxQuality; ++i) {
      bc.conc[i] = i < cfg_.constituents.size() ? composite_of(al, begin, k, i) : kNone;
    }
    out_.bottles.push_back(bc);
    start = bounds[b];
  }
}

std::string quality_misses(const SiteStorm& s, const PermitRule& rule) {
  if (!s.has_quality) return "";
  const StormQuality& q = s.quality;
  std::string out;
  const auto add = [&out](const std::string& what) { out += (out.empty() ? "" : "; ") + what; };
  if (!q.pace.first_ok) {
    add(q.pace.has_first
            ? "first aliquot " + span_text(q.pace.first_delay_us) + " after the rise (within " +
                  span_text(rule.first_sample_within_us) + ")"
            : "no aliquot");
  }
  if (!q.pace.pace_ok) {
    std::string hours;
    for (size_t h = 0; h < q.pace.per_hour.size(); ++h) {
      hours += (h ? "/" : "") + std::to_string(q.pace.per_hour[h]);
    }
    add("aliquots an hour " + hours + " (at least " + std::to_string(rule.aliquots_per_hour) +
        ", " + span_text(rule.aliquot_spacing_us) + " apart)");
  }
  if (!q.span_ok) {
    add("spanned " + num_text(q.span_share * 100, 0) + " % of the volume (at least " +
        num_text(rule.span_min * 100, 0) + " %)");
  }
  return out;
}

}  // namespace sim::analysis
