// The run analysis: fed the run's events and a sample of the world and the firmware each
// virtual second, it keeps one record per sampling cycle, storm, stretch at or above the
// threshold and missed window (and a little state besides), so a run of months costs what its
// cycles cost, not what its seconds cost.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "sim/analysis/quality.h"
#include "sim/analysis/site_storms.h"

namespace sim::analysis {

using Json = nlohmann::ordered_json;

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// What the world and the firmware showed at one virtual second.
struct Sample {
  uint64_t t_us = 0;                 // since power-on
  double water_depth_cm = kNone;     // the world's
  double firmware_depth_cm = kNone;  // the firmware's last measured depth; NaN while none
  double threshold_cm = kNone;       // the firmware's
  double bottle_ml = kNone;          // the world's real bottle content
  double spilled_ml = kNone;         // spilled so far, NaN when not known
  int dash_online = -1;              // the device logged in to Dash: 1, 0; -1 no Dash server
  uint64_t storm_key = 0;            // nonzero inside a storm by construction (SiteSecond)
  double flow_lps = kNone;           // at the gauge by the site's rating, NaN without one
  Concentrations conc{};             // of the water, one per constituent of the settings
};

// The run's figures the analysis needs, as plain values.
struct AnalysisSettings {
  int64_t wall_start_s = 0;       // the device's wall clock at power-on, Unix seconds
  uint32_t clock_start_ms = 0;    // millis() at power-on (a restart starts it from 0)
  double intake_height_cm = 0.0;  // the intake draws water only while the depth is above it
  double line_volume_ml = 30.0;   // water from the intake to the presence sensor
  double bottle_capacity_ml = 3600.0;
  double pump_drift_percent_per_day = 0.0;
  SiteRule site;  // what the site calls a storm
  // What the water carries: a name and unit per constituent, none when the run has no model of
  // it; what the permit asks of a storm's samples; the dry time before power-on.
  std::vector<std::string> constituents, constituent_units;
  PermitRule permit;
  uint64_t antecedent_dry_us = 0;
  uint64_t min_stretch_us = 10ull * 60 * 1000000;  // shorter stretches above threshold: not listed
  uint64_t min_window_us = 60ull * 1000000;        // shorter missed stretches are not listed
  // The firmware's built-in figures.
  int32_t default_interval_min = 30;
  int32_t default_bottle_ml = 3600;
  uint32_t prime_limit_ms = 30000;
  uint32_t sample_limit_ms = 120000;
  double ml_per_step = 0.008259777;  // the firmware's calibration
  double steps_per_s = 1000.0;       // the pump's speed while priming and sampling
  // A phase that took at least this share of its time limit, and ended within it, is a near
  // miss: a little more of whatever slowed it would have halted the device.
  double near_limit_share = 0.95;
};

enum class Trigger { StartupPurge, Schedule, Operator };
enum class Phase { None, Prime, Sample, Purge, Report };
enum class Outcome { Ok, Error, CutByRestart, RunEnded };

struct Cycle {
  uint64_t start_us = 0;
  uint64_t end_us = 0;
  Trigger trigger = Trigger::Schedule;
  double water_depth_cm = kNone;     // the world's, at the start
  double firmware_depth_cm = kNone;  // what the firmware acted on
  double threshold_cm = kNone;
  int32_t volume_setting_ml = 0;  // V1 as the device held it
  int32_t bottle_setting_ml = 0;  // V5 as the device held it
  uint32_t samples_before = 0;    // successful sample phases since the last (re)start
  // Start of each phase, 0 when it did not run (no phase starts at power-on itself).
  uint64_t prime_us = 0, sample_us = 0, purge_us = 0, report_us = 0;
  double depth_at_end_cm = kNone;  // the world's, when it ended
  double bottle_before_ml = kNone;
  double bottle_after_ml = kNone;
  double spilled_ml = 0.0;          // spilled while it ran, by the samples' count
  bool spilled = false;             // the bottle was full or a spill was reported during it
  uint64_t prime_steps = 0;         // forward steps of the prime
  double prime_displaced_ml = 0.0;  // what those steps displaced, water or air
  uint64_t sample_steps = 0;
  Outcome outcome = Outcome::RunEnded;
  Phase failed_phase = Phase::None;  // with Outcome::Error
  // Set for a halt in error: the run after it.
  uint64_t halt_end_us = 0;  // a restart or the run's end
  bool halt_ended_by_restart = false;
  uint64_t last_telemetry_us = 0;  // last telemetry line before the halt, 0: none
  uint32_t telemetry_lines_in_halt = 0;
  uint32_t dash_lines_in_halt = 0;
  uint64_t dash_closed_us = 0;  // the Dash server closed the device's connection, 0: not

  double to_bottle_ml() const { return bottle_after_ml - bottle_before_ml; }
  // A sample phase ran to its end (the firmware counted it); a start-up purge samples nothing.
  bool sample_taken() const { return trigger != Trigger::StartupPurge && purge_us != 0; }
  // Seconds of each phase; NaN for a phase that did not start.
  double prime_s() const;
  double sample_s() const;
  double purge_s() const;
  // Stretches of stepping in the cycle, [start, end) since power-on, in time order: what the
  // pump did of a phase's time; the rest went to waiting inside other calls.
  std::vector<std::pair<uint64_t, uint64_t>> pump_spans;
  // Seconds of stepping within [from, until).
  double pumping_s(uint64_t from, uint64_t until) const;
  // At each change of state in the cycle: the time the network's and the console's calls had
  // taken since power-on.
  struct CallMark {
    uint64_t at_us = 0;
    uint64_t network_us = 0;
    uint64_t console_us = 0;
  };
  std::vector<CallMark> call_marks;
  // The network's and the console's seconds within [from, until), both changes of state;
  // false when the run did not measure them.
  bool call_seconds(uint64_t from, uint64_t until, double& network_s, double& console_s) const;
};

// A stretch of the water at or above the firmware's threshold: what the firmware saw as a
// storm. It explains the firmware's doing; the site's storms are SiteStorm.
struct Stretch {
  uint64_t start_us = 0;
  uint64_t end_us = 0;          // first second below the threshold, or the run's end
  bool open_at_end = false;     // still at or above the threshold when the run ended
  double threshold_cm = kNone;  // at the crossing
  double crest_cm = kNone;
  uint64_t crest_us = 0;
  uint32_t samples = 0;          // successful sample phases begun in it
  uint32_t cycles_begun = 0;     // cycles (start-up purges aside) begun in it
  uint64_t first_sample_us = 0;  // start of the first successful sample phase, 0: none
  uint64_t id = 0;               // the stretch it was made from

  bool sampled() const { return samples > 0; }
};

enum class Reason {
  IntervalNotDue,
  BottleCountReached,
  HaltedInError,
  PumpRunning,
  DepthNotMeasured,
  NoVolume,
  StartingUp,
  Unexplained,
};
constexpr size_t kReasonCount = 8;

// Why a storm of the site got no sample.
enum class StormMiss {
  None,                 // it got one
  ThresholdNotReached,  // the water never stood at or above the firmware's threshold
  CycleFailed,          // a cycle began in it and ended without a sample
  Firmware,             // the water reached the threshold and the firmware did not start: `reason`
};

// A storm of the site's water (site_storms.h), and what the sampler made of it.
struct SiteStorm {
  uint64_t start_us = 0;
  uint64_t end_us = 0;
  bool open_at_end = false;
  bool drawn = false;  // a storm by construction
  double base_cm = kNone;
  double crest_cm = kNone;
  uint64_t crest_us = 0;
  double threshold_cm = kNone;     // the lowest threshold the firmware held during it
  uint64_t above_threshold_s = 0;  // seconds with the water at or above the threshold
  uint32_t samples = 0;            // successful sample phases begun in it
  uint32_t cycles_begun = 0;       // cycles (start-up purges aside) begun in it
  uint64_t first_sample_us = 0;    // start of the first successful sample phase, 0: none
  StormMiss miss = StormMiss::None;
  Reason reason = Reason::Unexplained;  // with StormMiss::Firmware: the longest-held reason
  uint64_t reason_s = 0;                // seconds it held
  uint64_t failed_cycle_us = 0;         // with StormMiss::CycleFailed: the cycle's start
  Outcome failed_outcome = Outcome::RunEnded;
  Phase failed_phase = Phase::None;
  bool has_quality = false;  // the run follows what the water carries
  StormQuality quality;

  bool sampled() const { return samples > 0; }
};

struct MissedWindow {
  uint64_t start_us = 0;
  uint64_t end_us = 0;
  bool open_at_end = false;
  Reason reason = Reason::Unexplained;
  double max_depth_cm = kNone;
  double threshold_cm = kNone;
  // The figures behind the reason, as the device held them when the window began.
  int32_t volume_ml = 0;
  int32_t interval_min = 0;
  int32_t bottle_setting_ml = 0;
  uint32_t samples_since_start = 0;  // successful sample phases since the last (re)start
  uint64_t last_sample_us = 0;       // start of the last successful sample phase, 0: none
  double firmware_depth_cm = kNone;
};

struct Diagnosis {
  std::string kind;      // dry_prime, prime_timeout, sample_over_limit, purge_over_limit,
                         // bottle_count_reached, spill; warnings: prime_near_limit,
                         // sample_near_limit, purge_near_limit
  bool warning = false;  // no fault, but close to one
  uint64_t at_us = 0;
  std::string text;  // plain words with the figures and what would avoid it
  Json figures;      // the same figures as data
};

// The links to the services over the whole run.
struct Links {
  uint64_t dash_sampled_s = 0;      // seconds sampled with a Dash server in the run
  uint64_t dash_online_s = 0;       // of those, seconds with the device logged in
  uint32_t telemetry_sends = 0;     // sends the firmware began (its "Attempting to reconnect")
  uint32_t telemetry_sends_ok = 0;  // requests the Telemetry server answered OK
  uint64_t telemetry_points = 0;    // the points in those requests
};

struct Analysis {
  uint64_t end_us = 0;
  Links links;
  std::vector<uint64_t> bottle_swaps;  // a technician put an empty bottle in
  std::vector<double> bottle_swap_ml;  // what each swap took away, in the same order
  std::vector<uint64_t> bottle_full;   // the real bottle reached its capacity (again after a swap)
  std::vector<Cycle> cycles;
  std::vector<SiteStorm> storms;      // the site's storms
  std::vector<Stretch> stretches;     // at or above the firmware's threshold
  std::vector<MissedWindow> windows;  // real misses
  // Stretches at or above the threshold spent waiting for the interval the operator set (V3):
  // the sampler doing as it was told, listed apart from the misses.
  std::vector<MissedWindow> waits;
  std::vector<Diagnosis> diagnoses;
  std::vector<uint64_t> restarts;
  std::vector<std::string> restart_causes;  // each restart's: "halt_restart", or "" (a person's)
  uint32_t samples = 0;  // successful sample phases over the whole run, across restarts
  // What the water carried (empty when the run has no model of it): every aliquot in time
  // order, and the bottles' composites from swap to swap.
  std::vector<Aliquot> aliquots;
  std::vector<BottleComposite> bottles;
};

class RunAnalysis {
 public:
  explicit RunAnalysis(AnalysisSettings settings);

  // Every event of the run in time order, as the lines of events.jsonl ("type" and the rest).
  void on_event(uint64_t t_us, const Json& body);
  // Once per virtual second, after that second's events.
  void on_sample(const Sample& sample);
  // Closes what is still open at the run's end and draws the diagnoses.
  void finish(uint64_t end_us);

  const Analysis& result() const { return out_; }
  Json to_json() const;
  std::string to_text() const;
  // What the water carried: null and "" when the run has no model of it.
  Json quality_json() const;
  std::string quality_text() const;
  // The tables (cycles, storms, threshold stretches, missed windows, waits for the interval,
  // diagnoses) as an HTML fragment for the run
  // report, in to_text()'s words. Each table shows at most `max_rows` rows and says how many
  // more summary.json holds, so a run of months makes a small page. CSS classes start "an-".
  static constexpr size_t kHtmlRows = 200;
  std::string to_html(size_t max_rows = kHtmlRows) const;

 private:
  void on_state(uint64_t t, const std::string& from, const std::string& to);
  void on_restart(uint64_t t);
  void on_peer(uint64_t t, const std::string& peer, const std::string& log);
  void on_pump_run(uint64_t t, const Json& body);
  void open_cycle(uint64_t t, Trigger trigger);
  void close_cycle(uint64_t t, Outcome outcome, Phase failed);
  void mark_calls(uint64_t t, const Json& body);
  void track_stretch(const Sample& s);
  // Returns the reason of a second at or above the threshold that no cycle covers, else -1.
  int track_window(const Sample& s);
  void track_storm(const Sample& s, int miss);
  void close_storm(const StormSpan& span);
  void judge_storms();
  void close_stretch(uint64_t t, bool at_end);
  void close_window(uint64_t t, bool at_end);
  Reason reason_at(const Sample& s, bool& covered) const;
  bool interval_due(uint64_t t) const;
  bool count_allows() const;
  void diagnose();
  void diagnose_bottle_count();
  void diagnose_spill();
  // What the water carried (storm_quality.cpp).
  bool follows_quality() const { return !cfg_.constituents.empty(); }
  void note_aliquot(uint64_t t, const Json& body);
  void quality_second_begins(const Sample& s);
  void quality_second_ends(const Sample& s, SiteStormDetector::Step step);
  void close_storm_quality(SiteStorm& st);
  void judge_quality();

  AnalysisSettings cfg_;
  Analysis out_;
  bool finished_ = false;

  // The firmware as the events show it.
  std::string state_ = "Initialize";
  uint64_t boot_us_ = 0;
  uint32_t millis_at_boot_ = 0;
  int32_t volume_ml_ = 0;
  int32_t interval_min_ = 30;
  int32_t bottle_setting_ml_ = 3600;
  bool sample_now_ = false;
  uint32_t samples_since_boot_ = 0;
  uint32_t last_sample_ms_ = 0;
  uint64_t last_sample_us_ = 0;
  uint64_t last_telemetry_us_ = 0;

  // The cycle going on (index into out_.cycles), and one closed that waits for its bottle.
  int64_t open_cycle_ = -1;
  int64_t bottle_pending_ = -1;
  int64_t halted_cycle_ = -1;  // the cycle whose error halted the firmware

  Sample last_{};
  bool have_sample_ = false;
  double spilled_seen_ = 0.0;
  bool bottle_was_full_ = false;

  // The stretch above the threshold going on.
  bool stretch_open_ = false;
  Stretch stretch_{};
  uint64_t next_stretch_id_ = 1;
  uint64_t cycle_stretch_id_ = 0;  // the stretch the open cycle's sample phase began in

  bool window_open_ = false;
  MissedWindow window_{};

  // The site's storm going on, and the firmware's side of its seconds: those of its open dry
  // gap wait apart until the water rises again (they join it) or the gap passes (they do not),
  // and those since the water left its base flow until a storm is found, which it starts with.
  struct StormNotes {
    double threshold_low_cm = kNone;
    uint64_t above_s = 0;
    uint64_t reason_s[kReasonCount] = {};
    void add(const StormNotes& o);
  };
  SiteStormDetector storms_;
  size_t storms_closed_ = 0;
  StormNotes notes_{}, gap_notes_{}, rise_notes_{};

  // The water past the gauge: now, before this second; after the last second at the base flow
  // and after the last wet second of a storm (where the next storm can start), and at the open
  // storm's start. Aliquots still waiting for the concentration of their second.
  FlowMark flow_now_{}, base_mark_{}, end_mark_{}, open_mark_{};
  uint64_t flow_last_us_ = 0;
  bool flow_started_ = false;
  std::vector<size_t> aliquots_pending_;
  int64_t aliquot_cycle_ = -2;  // the cycle of the last aliquot
};

const char* trigger_name(Trigger t);
const char* phase_name(Phase p);
const char* outcome_name(Outcome o);
const char* reason_name(Reason r);                // a key: interval_not_due, ...
const char* reason_words(Reason r);               // for people
const char* storm_miss_name(const SiteStorm& s);  // null when sampled; threshold_not_reached,
                                                  // cycle_failed or the firmware's reason key
std::string storm_why(const SiteStorm& s, int64_t wall_start_s);  // for people, "" when sampled
// The rules a storm's sampling missed, for people ("" when it met every one).
std::string quality_misses(const SiteStorm& s, const PermitRule& rule);

// A number with `decimals` places, "-" for NaN.
std::string num_text(double v, int decimals);
// "2026-06-12T10:00:00Z" for a Unix time in seconds.
std::string utc_text(int64_t unix_s);
// "01:10:00" since power-on, "1d 02:00:00" from 24 h on.
std::string elapsed_text(uint64_t us);
// "1 h 5 min", "12 min", "45 s": a span for people.
std::string span_text(uint64_t us);

}  // namespace sim::analysis
