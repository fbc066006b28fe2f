// Strict reading of scenario files: each table is walked through a Reader that marks the keys
// it knows, so any key left over is refused with its place in the file.
#include "sim/scenario/scenario.h"

#include <toml++/toml.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "scenario_energy_read.h"
#include "scenario_faults_read.h"
#include "scenario_quality_read.h"
#include "scenario_site_read.h"
#include "scenario_toml.h"
#include "sim/files/bounded_read.h"
#include "sim/scenario/time_text.h"
#include "sim/scenario/toml_reader.h"

namespace sim::scenario {

// The index is the state's number, so the order matters. read_expect() accepts these same
// spellings for final_state, and its message repeats them by hand.
const char* const kStateNames[7] = {"Initialize", "Error",   "Idle",     "Priming",
                                    "Sampling",   "Purging", "Reporting"};

// Checks the range before indexing, so a number outside 0..6 gives "unknown".
const char* state_name(int s) {
  return s >= 0 && s < 7 ? kStateNames[s] : "unknown";
}

namespace {

// " cm" for a key in cm, " V" for volts: the unit that messages put after a value.
std::string unit_of(const std::string& key) {
  // Looks at the end of the key, so depth_cm and peak_cm both give " cm"; a key without a known
  // unit gives an empty text.
  if (key.size() > 3 && key.compare(key.size() - 3, 3, "_cm") == 0) return " cm";
  if (key == "volts") return " V";
  return "";
}

std::string value_text(double v, const std::string& key) {
  std::ostringstream o;
  o << v << unit_of(key);
  return o.str();
}

// The world's own checks of a segment, as a refusal of the scenario: whatever they catch that
// the reading above let through is still named with its place.
void add_segment(const Reader& s, world::Profile& profile, const world::Segment& segment) {
  try {
    profile.add_segment(segment);
  } catch (const std::invalid_argument& e) {
    s.fail(s.node(), "shape", e.what());
  }
}

// A field plan: from `start_value`, one `segment` after another, each a shape over a stretch
// of time. `peak_key` names the crest of a storm; without it there are no storms.
world::Profile read_segments(std::vector<Reader>& segments, const std::string& key, double lo,
                             double hi, const char* range, double start_value,
                             const char* peak_key) {
  const std::string shapes = peak_key ? "steady, rise, fall, storm" : "steady, rise, fall";
  // Begins as a constant so the profile has a value from the start; the segments are then laid
  // over it in time order.
  world::Profile profile = world::Profile::constant(start_value);
  double value = start_value;  // where the previous segment ended
  // `prev_end` is also the default start: a segment without one begins where the last ended, the
  // first at power-on. `prev_start` serves only to tell wrong order from overlap.
  TimeUs prev_start = 0, prev_end = 0;
  for (Reader& s : segments) {
    const auto shape = s.string("shape");
    // The checks here rely on fail() not returning: right after this one, `*shape` and the node
    // are read without another test.
    if (!shape) s.fail(s.node(), "shape", "missing: one of " + shapes);
    const toml::node& shape_node = *s.node().get("shape");
    const bool steady = *shape == "steady", rise = *shape == "rise", fall = *shape == "fall";
    // Without a `peak_key` this stays false, so "storm" is refused as an unknown shape, in line
    // with the list in `shapes`.
    const bool storm = peak_key && *shape == "storm";
    if (!steady && !rise && !fall && !storm) {
      s.fail(shape_node, "shape", "unknown shape \"" + *shape + "\" (" + shapes + ")");
    }
    if (!storm) {
      // Named here to give a clearer refusal than that of a leftover key. `peak_key` may be null,
      // hence the test of `k`. Note that "rise" is both a shape and, in a storm, the key for the
      // time to the crest.
      for (const char* k : {peak_key, "rise", "recession"}) {
        if (k && s.node().get(k))
          s.fail(*s.node().get(k), k, std::string("only a storm segment takes ") + k);
      }
    }

    const auto start_at = s.duration("start");
    const TimeUs start = start_at.value_or(prev_end);
    // After a segment from 1h to 3h, a start of 30m is out of order, 2h is an overlap, and 3h or
    // later passes. The order is tested first because an earlier start would also count as an
    // overlap.
    if (start_at && start < prev_start) {
      s.fail(*s.node().get("start"), "start",
             "segments are out of time order: this one starts at " + format_duration(start) +
                 ", the one before at " + format_duration(prev_start));
    }
    // Can fail only for a start given in the file, since the default equals `prev_end`; the
    // "start" node is therefore there to point at.
    if (start < prev_end) {
      s.fail(*s.node().get("start"), "start",
             "overlaps the segment before, which runs until " + format_duration(prev_end));
    }
    const auto duration = s.duration("duration");
    const auto end_at = s.duration("end");
    if (duration && end_at) {
      s.fail(*s.node().get("end"), "end", "give either duration or end, not both");
    }
    if (!duration && !end_at) s.fail(s.node(), "duration", "missing: the segment's length");
    if (duration && *duration == 0) {
      s.fail(*s.node().get("duration"), "duration", "must be longer than 0");
    }
    // Compares by subtraction, so start + duration can't overflow before it is checked. The min()
    // keeps the difference at 0 when the start itself lies beyond the limit.
    if (duration && *duration > kMaxDurationUs - std::min(start, kMaxDurationUs)) {
      s.fail(
          *s.node().get("duration"), "duration",
          "ends beyond " + format_duration(kMaxDurationUs) + ", the latest time a scenario gives");
    }
    if (end_at && *end_at <= start) {
      s.fail(*s.node().get("end"), "end",
             "must come after the segment's start at " + format_duration(start));
    }
    // One of the two is set by now, and `end` is later than `start` whichever was given. The
    // storm's arithmetic below subtracts on that basis.
    const TimeUs end = duration ? start + *duration : *end_at;

    const auto target = s.number(key, lo, hi, range);
    const toml::node* target_node = s.node().get(key);
    if (steady && target) {
      s.fail(*target_node, key,
             "a steady segment holds " + value_text(value, key) + "; it takes no " + key +
                 " (use rise or fall)");
    }
    if ((rise || fall) && !target) s.fail(s.node(), key, "missing: the value the segment reaches");
    // Equality is refused too: from 20 cm, a rise to 20 cm would be a steady segment under another
    // name.
    if (rise && *target <= value) {
      s.fail(*target_node, key,
             "a rise must end above where it starts (" + value_text(value, key) + ")");
    }
    if (fall && *target >= value) {
      s.fail(*target_node, key,
             "a fall must end below where it starts (" + value_text(value, key) + ")");
    }
    // A storm without a target falls back to the level it started from, and a steady segment keeps
    // its level.
    const double to = target.value_or(value);

    if (storm) {
      const auto peak = s.number(peak_key, lo, hi, range);
      const auto rise_time = s.duration("rise");
      const auto recession = s.duration("recession");
      if (!peak) s.fail(s.node(), peak_key, "missing: the crest of the storm");
      if (!rise_time)
        s.fail(s.node(), "rise", "missing: the time from the storm's start to its crest");
      // The crest must top both ends, or one limb of the storm would have nothing to climb or
      // drain.
      if (*peak <= value || *peak <= to) {
        s.fail(*s.node().get(peak_key), peak_key,
               "the crest must be above the level before the storm (" + value_text(value, key) +
                   ") and after it (" + value_text(to, key) + ")");
      }
      // Strictly shorter than the segment, which leaves time for the recession. The subtraction in
      // `tau` below depends on it.
      if (*rise_time == 0 || *rise_time >= end - start) {
        s.fail(*s.node().get("rise"), "rise",
               "must be longer than 0 and shorter than the segment (" +
                   format_duration(end - start) + ")");
      }
      if (recession && *recession == 0) {
        s.fail(*s.node().get("recession"), "recession", "must be longer than 0");
      }
      // Unless given, the recession's time constant is a quarter of the recession limb:
      // about 98 % of the excess has drained by the end, which the normalisation takes up.
      const TimeUs tau = recession ? *recession : (end - start - *rise_time) / 4;
      // For a storm of 6h with a rise of 1h the default constant is (6h - 1h) / 4 = 1h15m. A limb
      // under 4 microseconds would divide down to 0, so 1 is passed instead.
      add_segment(
          s, profile,
          world::storm_segment(start, end, value, *peak, to, *rise_time, tau > 0 ? tau : 1));
    } else {
      // Steady needs no shape of its own: it is a line whose two ends are equal.
      add_segment(s, profile, {start, end, value, to, world::Shape::Linear});
    }
    // Refuses leftover keys, so it must follow the last read of this segment; a key read later
    // would be reported as unknown.
    s.finish();
    // Carrying the end value over makes the next segment start where this one stopped, with no
    // jump between them.
    value = to;
    prev_start = start;
    prev_end = end;
  }
  return profile;
}

// A value over time: a constant `key`, or `points` of {at, key}, or a start value `key` and
// then `segment`s (see read_segments()).
world::Profile read_profile(Reader& r, const std::string& key, double lo, double hi,
                            const char* range, const world::Profile& fallback,
                            const char* peak_key = nullptr) {
  const auto constant = r.number(key, lo, hi, range);
  std::vector<Reader> points = r.tables("points");
  std::vector<Reader> segments = r.tables("segment");
  // A constant beside points is refused, but beside segments it is allowed, because there it is
  // the level the first one starts from.
  if (constant && !points.empty()) {
    r.fail(*r.node().get("points"), "points", "give either " + key + " or points, not both");
  }
  if (!points.empty() && !segments.empty()) {
    r.fail(*r.node().get("segment"), "segment", "give either points or segments, not both");
  }
  if (!segments.empty()) {
    // Without a constant, the segments start from the value the fallback has at power-on.
    return read_segments(segments, key, lo, hi, range, constant.value_or(fallback.at(0)), peak_key);
  }
  if (constant) return world::Profile::constant(*constant);
  // None of the three forms was given, so the caller's present profile stands.
  if (points.empty()) return fallback;
  std::vector<world::Point> pts;
  for (Reader& p : points) {
    const auto at = p.duration("at");
    const auto v = p.number(key, lo, hi, range);
    if (!at) p.fail(p.node(), "at", "missing: the time of the point since power-on");
    if (!v) p.fail(p.node(), key, "missing: the value at this point");
    // Equal times pass and make a step: two points at 1h, first 10 and then 20, jump there.
    if (!pts.empty() && *at < pts.back().at) {
      p.fail(*p.node().get("at"), "at", "points are out of time order");
    }
    p.finish();
    pts.push_back({*at, *v});
  }
  return world::Profile::from_points(pts);
}

// A key that is absent leaves the field at the value `d` came with, so defaults live in
// DeviceProfile and not here.
void read_device(Reader& r, DeviceProfile& d) {
  if (auto v = r.string("id")) {
    if (v->empty()) r.fail(*r.node().get("id"), "id", "must not be empty");
    d.device_id = *v;
  }
  // The limit of 2^40 ms is about 1.1e15 microseconds, so the multiplication by 1000 stays far
  // inside 64 bits.
  if (auto v = r.integer("clock_start_ms", 0, INT64_C(1) << 40, "must be 0 or more ms")) {
    d.clock_start_us = static_cast<TimeUs>(*v) * 1000;
  }
  // Fractions between -1 and 0 pass this range as well; signal_percent_to_raw() turns whatever is
  // negative into -1, no value.
  const char* pct = "must be a percentage 0..100, or -1 for no value";
  if (auto v = r.number("signal_strength", -1, 100, pct))
    d.signal_strength_raw = signal_percent_to_raw(*v);
  if (auto v = r.number("signal_quality", -1, 100, pct))
    d.signal_quality_raw = signal_percent_to_raw(*v);
  if (auto v = r.boolean("console_ready")) d.console_ready = *v;
  if (auto v = r.boolean("cloud_connected")) d.cloud_connected = *v;
  // Read as a raw node rather than through duration(), because the word "never" is allowed too.
  // halt_restart_value() gives 0 for it.
  if (const toml::node* n = r.find("halt_restart")) {
    const auto* s = n->as_string();
    if (s == nullptr)
      r.fail(*n, "halt_restart", "expected a duration such as \"6h\", or \"never\"");
    std::string problem;
    const std::optional<TimeUs> v = halt_restart_value(s->get(), problem);
    if (!v) r.fail(*n, "halt_restart", problem);
    d.halt_restart_us = *v;
  }
  if (auto c = r.table("cost")) {
    // The firmware polls each call but the per-character one in loops that wait for time to
    // pass; a call that cost nothing would let such a loop spin with the clock standing still.
    struct Field {
      const char* key;
      uint32_t* value;
      bool polled;
    } fields[] = {
        {"loop_overhead_us", &d.cost.loop_overhead_us, true},
        {"process_us", &d.cost.process_us, true},
        {"clock_read_us", &d.cost.clock_read_us, true},
        {"pin_access_us", &d.cost.pin_access_us, true},
        {"analog_read_us", &d.cost.analog_read_us, true},
        {"net_call_us", &d.cost.net_call_us, true},
        {"console_char_us", &d.cost.console_char_us, false},
    };
    // A new cost needs one row in the table above, with `polled` true if a firmware loop waits on
    // the call.
    for (const Field& f : fields) {
      const int64_t lo = f.polled ? 1 : 0;
      const char* range =
          f.polled ? "must be 1..1000000 microseconds" : "must be 0..1000000 microseconds";
      // The reader is asked for 0 or more even for polled calls, so that a 0 reaches the check
      // below and is refused with its reason rather than as out of range.
      const auto v = c->integer(f.key, 0, 1000000, range);
      if (!v) continue;
      if (*v < lo) {
        c->fail(*c->node().get(f.key), f.key,
                "must be at least 1 microsecond: at no cost the firmware's waiting loops would "
                "spin with the clock standing still");
      }
      *f.value = static_cast<uint32_t>(*v);
    }
    c->finish();
  }
}

// Also handed to read_expect_at() for the checks under expect.at, so a key added here is taken in
// both places.
void read_expect(Reader& r, Expectations& e) {
  if (auto v = r.string("final_state")) {
    bool known = false;
    // Every name is compared, exactly and with its case, so "idle" is refused.
    for (const char* n : kStateNames) known |= *v == n;
    if (!known) {
      r.fail(*r.node().get("final_state"), "final_state",
             "unknown state \"" + *v +
                 "\" (Initialize, Error, Idle, Priming, Sampling, Purging, Reporting)");
    }
    e.final_state = *v;
  }
  // The upper limit equals the largest value of the field, so the narrowing cast loses nothing.
  if (auto v = r.integer("samples", 0, UINT32_MAX, "must be 0 or more")) {
    e.samples = static_cast<uint32_t>(*v);
  }
  // Assigned directly: an absent key gives an empty optional, which also clears what `e` held
  // before.
  e.bottle_min_ml = r.number("bottle_min_ml", 0, 1e9, "must be 0 or more mL");
  e.bottle_max_ml = r.number("bottle_max_ml", 0, 1e9, "must be 0 or more mL");
  if (auto v = r.integer("findings", 0, UINT32_MAX, "must be 0 or more")) {
    e.findings = static_cast<uint32_t>(*v);
  }
  e.console = r.strings("console");
  if (auto v = r.integer("heap_growth_bytes", 0, INT32_MAX, "must be 0 or more bytes")) {
    e.heap_growth_bytes = static_cast<uint64_t>(*v);
  }
  faults_read::read_service_checks(r, e);
}

// The pins whose write handlers read the value as a whole number (volume, interval, threshold,
// bottle, sample now). The firmware takes the leading digits of any text and 0 for none, so "ten"
// would become 0 without a word: a value for these must be a whole number unless marked raw.
bool takes_a_number(int64_t pin) {
  return pin == 1 || pin == 3 || pin == 4 || pin == 5 || pin == 9;
}

// A text the firmware reads whole as a 32-bit number: an optional sign and digits, no more.
bool whole_number_text(const std::string& t) {
  const size_t digits = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  // Refuses a lone sign, an empty text and more than ten digits. With ten at most, strtoll below
  // can't overflow. Leading zeros count, so eleven characters of "00000000005" are refused.
  if (t.size() == digits || t.size() - digits > 10) return false;
  if (!std::all_of(t.begin() + static_cast<std::ptrdiff_t>(digits), t.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const long long v = std::strtoll(t.c_str(), nullptr, 10);
  // Ten digits can still be too large: 2147483647 passes and 2147483648 doesn't.
  return v >= INT32_MIN && v <= INT32_MAX;
}

// A pin value as the dashboard sends it: an integer or a text. For a pin that takes a number,
// the value must be one (an integer, or a text holding one) unless `raw` says the text is meant.
std::string pin_value(Reader& r, const std::string& key, int64_t pin, bool raw) {
  const toml::node* n = r.find(key);
  // An absent key gives an empty text without a word, so callers that need a value test for the
  // key first.
  if (!n) return {};
  std::string text;
  // Turned into text like the rest, so an integer too goes through the 32-bit check below: TOML
  // integers have 64 bits.
  if (auto i = n->as_integer()) {
    text = std::to_string(i->get());
  } else if (auto s = n->as_string()) {
    text = s->get();
  } else {
    r.fail(*n, key, std::string("expected an integer or a text, found ") + type_name(n->type()));
  }
  if (!raw && takes_a_number(pin) && !whole_number_text(text)) {
    // The message works out what the pin would end up with: "12abc" reads as 12 and "ten" as 0,
    // with larger numbers clamped to 32 bits.
    r.fail(*n, key,
           "V" + std::to_string(pin) + " takes a whole number -2147483648..2147483647, found \"" +
               text + "\" (the firmware would read " +
               std::to_string(std::clamp<long long>(std::strtoll(text.c_str(), nullptr, 10),
                                                    INT32_MIN, INT32_MAX)) +
               "); add raw = true to send it as it is");
  }
  return text;
}

void read_dash(Reader& r, DashSettings& d) {
  if (auto v = r.string("token")) d.token = *v;
  if (const toml::node* n = r.find("login")) {
    // `s` stays in scope through the else branches. A text that is neither word fails the integer
    // test as well and ends in the refusal.
    if (auto s = n->as_string(); s && s->get() == "check") {
      d.login = DashSettings::Login::Check;
    } else if (s && s->get() == "silent") {
      d.login = DashSettings::Login::Silent;
    } else if (auto i = n->as_integer(); i && i->get() >= 0 && i->get() <= 65535) {
      d.login = DashSettings::Login::Status;
      d.login_status = static_cast<uint16_t>(i->get());
    } else {
      r.fail(*n, "login", "expected \"check\", \"silent\" or a status code 0..65535");
    }
  }
  if (auto v = r.integer("ping_interval_ms", 0, 86400000, "must be 0..86400000 ms")) {
    d.ping_interval_ms = static_cast<uint32_t>(*v);
  }
  if (auto stored = r.table("stored")) {
    // The keys are pin numbers rather than fixed names, so the table itself is walked and each key
    // is checked as it comes.
    for (auto&& [k, v] : stored->node()) {
      const std::string key(k.str());
      char* end = nullptr;
      const long pin = std::strtol(key.c_str(), &end, 10);
      // `*end` must be the closing zero, otherwise "4x" would be taken as pin 4.
      if (key.empty() || *end != '\0' || pin < 0 || pin > 127) {
        // Thrown directly rather than through fail(), because the fault lies in the key and its
        // own position is the one to name.
        throw ScenarioError(place(r.file(), k.source()) + ": " + stored->full(key) +
                            ": expected a virtual pin number 0..127");
      }
      // A stored value is a number or text, or { value = ..., raw = true } to keep a text
      // that the pin would misread.
      if (v.is_table()) {
        Reader entry = *stored->table(key);
        const bool raw = entry.boolean("raw").value_or(false);
        // Tested before pin_value(), which would return an empty text for a missing value and have
        // it stored.
        if (!entry.node().get("value")) entry.fail(entry.node(), "value", "missing: the value");
        d.stored[static_cast<int>(pin)] = pin_value(entry, "value", pin, raw);
        entry.finish();
      } else {
        d.stored[static_cast<int>(pin)] = pin_value(*stored, key, pin, false);
      }
    }
    stored->finish();
  }
}

std::vector<OperatorWrite> read_operator(std::vector<Reader> entries) {
  std::vector<OperatorWrite> out;
  // Checked before the entries are read; the refusal points at the first one beyond the limit,
  // whose index is the limit itself.
  if (entries.size() > kMaxOperatorWrites) {
    Reader& e = entries[kMaxOperatorWrites];
    e.fail(e.node(), "at", "more than " + std::to_string(kMaxOperatorWrites) + " operator writes");
  }
  for (Reader& e : entries) {
    const auto at = e.duration("at");
    const auto pin = e.integer("pin", 0, 127, "must be a virtual pin 0..127");
    if (!at) e.fail(e.node(), "at", "missing: the time of the write since power-on");
    if (!pin) e.fail(e.node(), "pin", "missing: the virtual pin written");
    if (!e.node().get("value")) e.fail(e.node(), "value", "missing: the value written");
    // Writes at the same time are allowed and keep the order they have in the file.
    if (!out.empty() && *at < out.back().at) {
      e.fail(*e.node().get("at"), "at", "operator writes are out of time order");
    }
    const bool raw = e.boolean("raw").value_or(false);
    const bool hold = e.boolean("hold").value_or(false);
    const std::string value = pin_value(e, "value", *pin, raw);
    e.finish();
    out.push_back({*at, static_cast<int>(*pin), value, hold});
  }
  return out;
}

// [random_weather]: the storms' arrivals, crests and lengths, the base flow and dry spells.
RandomWeather read_random_weather(Reader& r) {
  RandomWeather w;
  const auto mean = r.duration("mean_interval");
  // 43200 is the number of minutes in 30 days, so the upper limit matches the smallest mean of 1m
  // required below.
  const auto per_month = r.number("per_month", 0, 43200, "must be 0..43200 storms per 30 days");
  if (mean && per_month) {
    r.fail(*r.node().get("per_month"), "per_month", "give either mean_interval or per_month");
  }
  const TimeUs month = 30 * kDay;
  // The range lets 0 through, and it must be stopped here because the next step divides by the
  // value.
  if (per_month && *per_month <= 0) {
    r.fail(*r.node().get("per_month"), "per_month", "must be more than 0 storms per 30 days");
  }
  // 10 storms per 30 days give a mean of 3 days. With neither key the mean is a quarter of 30
  // days, 7.5 days, the same as per_month = 4.
  w.mean_interval_us =
      mean        ? *mean
      : per_month ? static_cast<TimeUs>(std::llround(static_cast<double>(month) / *per_month))
                  : month / 4;
  // The default is far above a minute, so a refusal here means one of the two keys was given and
  // its node exists.
  if (w.mean_interval_us < kMinute) {
    const char* key = mean ? "mean_interval" : "per_month";
    r.fail(*r.node().get(key), key, "storms must start on average at least 1m apart");
  }
  if (auto v = r.number("crest_median_cm", 0, kMaxWeatherDepthCm, "must be 0..1000 cm")) {
    if (*v <= 0) r.fail(*r.node().get("crest_median_cm"), "crest_median_cm", "must be above 0 cm");
    w.crest_median_cm = *v;
  }
  if (auto v = r.number("crest_spread", 0, 5, "must be 0..5 (the sigma of the crest's log)")) {
    w.crest_spread = *v;
  }
  // `lo` and `hi` come in holding the defaults, so giving one key alone is still checked against
  // the default of the other.
  auto range = [&](const char* lo_key, const char* hi_key, TimeUs& lo, TimeUs& hi) {
    if (auto v = r.duration(lo_key)) lo = *v;
    if (auto v = r.duration(hi_key)) hi = *v;
    // Points at the low key without testing that it is there, so the defaults in RandomWeather
    // must themselves be at least 1m.
    if (lo < kMinute) {
      r.fail(*r.node().get(lo_key), lo_key, "must be at least 1m");
    }
    if (hi < lo) {
      // The high key may be absent: a low value set above the default maximum fails here too, and
      // then the low key is the one to point at.
      const toml::node* n = r.node().get(hi_key);
      r.fail(n ? *n : *r.node().get(lo_key), hi_key,
             "shorter than " + std::string(lo_key) + " (" + format_duration(lo) + ")");
    }
    // Bounds the low end as well, since `hi` is not below `lo` by now.
    if (hi > 30 * kDay) r.fail(*r.node().get(hi_key), hi_key, "must be at most 30d");
  };
  range("rise_min", "rise_max", w.rise_min_us, w.rise_max_us);
  range("recession_min", "recession_max", w.recession_min_us, w.recession_max_us);
  if (auto v = r.number("base_cm", 0, kMaxWeatherDepthCm, "must be 0..1000 cm")) w.base_cm = *v;
  if (auto v = r.number("base_drift_cm_per_day", -1000, 1000, "must be -1000..1000 cm a day")) {
    w.base_drift_cm_per_day = *v;
  }
  const auto every = r.duration("dry_spell_every");
  const auto length = r.duration("dry_spell_length");
  // Both keys or neither: past these two lines, `every` being set means `length` is set, and it is
  // read unchecked below.
  if (every && !length) r.fail(r.node(), "dry_spell_length", "missing: how long a dry spell lasts");
  if (length && !every) r.fail(r.node(), "dry_spell_every", "missing: how often a dry spell comes");
  if (every) {
    if (*length < kMinute) {
      r.fail(*r.node().get("dry_spell_length"), "dry_spell_length", "must be at least 1m");
    }
    // Strictly longer, so that some time is left between one dry spell and the next.
    if (*every <= *length) {
      r.fail(*r.node().get("dry_spell_every"), "dry_spell_every",
             "must be longer than dry_spell_length (" + format_duration(*length) + ")");
    }
    w.dry_spell_every_us = *every;
    w.dry_spell_length_us = *length;
  }
  return w;
}

// [site]: what the site calls a storm.
SiteRule read_site(Reader& r) {
  SiteRule site;
  if (auto v = r.number("storm_rise_cm", 0, 1000, "must be above 0 and at most 1000 cm")) {
    // The range test admits 0, so the open lower end is enforced separately.
    if (*v <= 0) r.fail(*r.node().get("storm_rise_cm"), "storm_rise_cm", "must be above 0 cm");
    site.storm_rise_cm = *v;
  }
  if (auto v = r.duration("dry_gap")) {
    if (*v < kMinute || *v > 30 * kDay) {
      r.fail(*r.node().get("dry_gap"), "dry_gap", "must be 1m..30d");
    }
    site.dry_gap_us = *v;
  }
  // The base flow's window holds up to one depth a second: a week bounds what it keeps.
  if (auto v = r.duration("base_window")) {
    // At one depth a second, seven days come to 604800 depths kept.
    if (*v < 10 * kMinute || *v > 7 * kDay) {
      r.fail(*r.node().get("base_window"), "base_window", "must be 10m..7d");
    }
    site.base_window_us = *v;
  }
  return site;
}

// The order of the tables matters. Duration and start come before the recording, which must cover
// the run; rating before quality and water; site before quality, which copies its window; restarts
// before console, which is given their count; energy before the checks on it.
Scenario read(const toml::table& root, const std::string& file) {
  Scenario sc;
  sc.file = file;
  Reader r(root, "", file);
  if (auto v = r.string("name")) sc.name = *v;
  if (auto v = r.string("description")) sc.description = *v;
  if (auto v = r.duration("duration")) {
    if (*v == 0) r.fail(*root.get("duration"), "duration", "must be longer than 0");
    sc.duration_us = *v;
  }
  // TOML integers are signed, so a seed can use only the lower half of the unsigned field.
  if (auto v = r.integer("seed", 0, INT64_MAX, "must be 0 or more")) {
    sc.seed = static_cast<uint64_t>(*v);
  }
  if (auto v = r.date_time("start")) sc.device.wall_clock_start_s = *v;

  if (auto t = r.table("device")) {
    read_device(*t, sc.device);
    t->finish();
  }
  world::WorldConfig& w = sc.world;
  if (auto t = r.table("rating")) {
    w.rating = site_read::read_rating(*t);
    t->finish();
  }
  if (auto t = r.table("site")) {
    sc.site = read_site(*t);
    t->finish();
  }
  if (auto t = r.table("quality")) {
    if (!w.rating)
      r.fail(*root.get("quality"), "quality", "needs the site's [rating] for its flow");
    w.quality = quality_read::read_quality(*t);
    // Copied so that the quality model and the site rule work with one window. A later change to
    // the site's value would have to be copied again.
    w.quality->base_window_us = sc.site.base_window_us;
    t->finish();
  }
  if (auto t = r.table("permit")) {
    sc.permit = quality_read::read_permit(*t);
    t->finish();
  }
  if (auto t = r.table("water")) {
    // Two ways to the depth: a recording replaces `w.depth_cm` through apply_recorded_water(),
    // otherwise read_profile() builds it with storms allowed, their crest under peak_cm.
    if (auto rec = t->table("recorded")) {
      // The recording is the water: a depth, points or a field plan beside it are refused.
      for (const char* key : {"depth_cm", "points", "segment"}) {
        if (const toml::node* n = t->node().get(key)) {
          t->fail(*n, key, "[water.recorded] gives the water depth: leave out " + std::string(key));
        }
      }
      sc.recorded = site_read::read_recorded(*rec, file, w.rating ? &*w.rating : nullptr);
      // An empty text means the recording covers the run. A refusal is placed at the file key,
      // though the run's start or duration may be what needs changing.
      if (const std::string why = apply_recorded_water(sc); !why.empty()) {
        rec->fail(*rec->node().get("file"), "file", why);
      }
    } else {
      w.depth_cm = read_profile(*t, "depth_cm", -1000, 1000, "must be -1000..1000 cm", w.depth_cm,
                                "peak_cm");
    }
    t->finish();
  }
  if (auto t = r.table("intake")) {
    const char* ml = "must be 0 or more mL";
    if (auto v = t->number("line_volume_ml", 0, 1e6, ml)) w.line_volume_ml = *v;
    if (auto v = t->number("initial_fill_ml", 0, 1e6, ml)) w.line_initial_ml = *v;
    if (auto v = t->number("height_cm", -1000, 1000, "must be -1000..1000 cm")) {
      w.intake_height_cm = *v;
    }
    if (w.line_initial_ml > w.line_volume_ml) {
      t->fail(*t->node().get("initial_fill_ml"), "initial_fill_ml", "more than the line's volume");
    }
    t->finish();
  }
  if (auto t = r.table("pump")) {
    // The tiny lower limit refuses 0 and negative volumes within the range check itself.
    if (auto v = t->number("ml_per_step", 1e-9, 1000, "must be a positive volume in mL")) {
      w.ml_per_step = *v;
    }
    if (auto v = t->number("drift_percent_per_day", -50, 100, "must be -50..100 percent per day")) {
      w.pump_drift_percent_per_day = *v;
    }
    t->finish();
  }
  if (auto t = r.table("bottle")) {
    if (auto v = t->number("capacity_ml", 1e-6, 1e9, "must be a positive volume in mL")) {
      w.bottle_capacity_ml = *v;
    }
    if (auto v = t->number("initial_ml", 0, 1e9, "must be 0 or more mL")) w.bottle_initial_ml = *v;
    if (w.bottle_initial_ml > w.bottle_capacity_ml) {
      t->fail(*t->node().get("initial_ml"), "initial_ml", "more than the bottle's capacity");
    }
    t->finish();
  }
  if (auto t = r.table("level_sensor")) {
    if (auto v = t->number("noise_counts", 0, 4095, "must be 0..4095 ADC counts")) {
      w.level_noise_counts = *v;
    }
    t->finish();
  }
  if (auto t = r.table("battery")) {
    // The table has two forms. When read_battery_model() returns false it is read as a voltage
    // over time; no `peak_key` is passed, so storms are refused there.
    if (!energy_read::read_battery_model(*t, sc.energy.battery)) {
      w.battery_volts = read_profile(*t, "volts", 0, 100, "must be 0..100 V", w.battery_volts);
    }
    t->finish();
  }
  if (auto t = r.table("loads")) {
    energy_read::read_loads(*t, sc.energy.loads);
    t->finish();
  }
  if (auto t = r.table("modem")) {
    energy_read::read_modem(*t, sc.energy.modem);
    t->finish();
  }
  if (auto t = r.table("solar")) {
    energy_read::read_solar(*t, sc.energy.solar);
    t->finish();
  }
  if (auto t = r.table("dash")) {
    read_dash(*t, sc.dash);
    t->finish();
  }
  sc.operator_writes = read_operator(r.tables("operator"));
  if (auto t = r.table("network")) {
    sc.network = faults_read::read_network(*t);
    t->finish();
  }
  sc.faults = faults_read::read_faults(r.tables("fault"));
  if (auto t = r.table("random_faults")) {
    sc.random_faults = faults_read::read_random_faults(*t);
    const std::string why = drawn_faults_refusal(sc.random_faults, sc.duration_us);
    if (!why.empty()) t->fail(*t->node().get("mean_interval"), "mean_interval", why);
    t->finish();
  }
  if (auto t = r.table("random_weather")) {
    // Filled here, but the storms are drawn at the very end of the function, after every key has
    // been checked.
    sc.random_weather = read_random_weather(*t);
    // The depth is drawn: a field plan given with it is refused rather than merged.
    if (const toml::node* water = root.get("water")) {
      for (const char* key : {"segment", "points", "depth_cm", "recorded"}) {
        if (const toml::node* n = water->as_table() ? water->as_table()->get(key) : nullptr) {
          Reader(*water->as_table(), "water", file)
              .fail(*n, key, "[random_weather] draws the water depth: give base_cm there instead");
        }
      }
    }
    const std::string why = drawn_storms_refusal(sc.random_weather, sc.duration_us);
    if (!why.empty()) {
      // Points at the key that set the mean interval. If neither was given the default was
      // refused, and the whole table is named instead.
      const char* key = t->node().get("per_month") ? "per_month" : "mean_interval";
      const toml::node* n = t->node().get(key);
      t->fail(n ? *n : t->node(), key, why);
    }
    t->finish();
  }
  sc.signal = faults_read::read_signal(r.tables("signal"));
  sc.restarts = faults_read::read_restarts(r.tables("restart"));
  sc.bottle_swaps = faults_read::read_bottle_swaps(r.tables("bottle_swap"));
  // Takes the number of planned restarts along, because restarts asked for on the console share
  // one limit with them, as room_left() counts them.
  sc.console = faults_read::read_console(r.tables("console"), sc.restarts.size());
  if (auto t = r.table("expect")) {
    read_expect(*t, sc.expect);
    // Must run before finish(), or the energy checks would be reported as unknown keys of the
    // table.
    energy_read::read_energy_checks(*t, sc.energy, sc.expect);
    sc.expect_at = faults_read::read_expect_at(t->tables("at"), read_expect);
    t->finish();
  }
  // Comes after the last table is read: a misspelt table name at the top level is refused here
  // instead of being ignored.
  r.finish();
  // Overwrites the default depth with the drawn one and does nothing without random weather.
  apply_random_weather(sc);
  return sc;
}

// The file's tree with the command line's settings over it, read as one.
Scenario read_with(toml::table& root, const std::string& file,
                   const std::vector<Override>& overrides) {
  // Applied to the tree before reading, so a value from the command line meets the same checks as
  // one in the file.
  apply_overrides(root, overrides);
  Scenario sc = read(root, file);
  for (const Override& o : overrides) sc.overrides.push_back(o.text);
  // A scenario saved elsewhere (the console's) still finds the recording.
  if (sc.recorded) {
    // The form with an error code doesn't throw. If the path can't be made absolute, the tree
    // keeps it as it was written.
    std::error_code error;
    const std::filesystem::path whole = std::filesystem::absolute(sc.recorded->file, error);
    if (!error) {
      root["water"]["recorded"].as_table()->insert_or_assign("file",
                                                             whole.lexically_normal().string());
    }
  }
  // Written out after the settings and the path have gone into the tree, so the saved text
  // describes the scenario as it was run. Formatting it earlier would lose both.
  std::ostringstream text;
  text << toml::toml_formatter(root);
  sc.tables_toml = text.str();
  return sc;
}

}  // namespace

// A mean interval of 0 means no random weather; read_random_weather() itself gives at least 1m.
// The draw takes the seed, the duration and the weather settings, so after changing one of them
// call it again to bring the depth up to date.
void apply_random_weather(Scenario& sc) {
  if (sc.random_weather.mean_interval_us == 0) return;
  sc.world.depth_cm = weather_profile(
      sc.random_weather, draw_storms(sc.random_weather, sc.seed, sc.duration_us), sc.duration_us);
}

// Returns an empty text when the depth was set or there is no recording, otherwise the reason. On
// refusal the old depth stays, so the caller must look at the text. Start and duration must be
// final before the call.
std::string apply_recorded_water(Scenario& sc) {
  if (!sc.recorded) return {};
  std::string why;
  // The wall clock is in whole seconds and the readings are in microseconds, hence the factor.
  std::optional<world::Profile> depth =
      recording_profile(*sc.recorded, sc.device.wall_clock_start_s * 1000000, sc.duration_us, why);
  if (depth) sc.world.depth_cm = std::move(*depth);
  return why;
}

ScenarioRoom room_left(const Scenario& sc) {
  // The counts are unsigned, so a plain subtraction would wrap to a huge number if more were used
  // than allowed.
  const auto left = [](size_t most, size_t used) { return used < most ? most - used : 0; };
  size_t restarts = sc.restarts.size();
  // A restart from the console counts against two limits, console actions and restarts. With 2
  // planned and 3 from the console, 5 restarts are used.
  for (const ConsoleAction& a : sc.console) restarts += a.kind == ConsoleActionKind::kRestart;
  return {left(kMaxOperatorWrites, sc.operator_writes.size()),
          left(kMaxConsoleActions, sc.console.size()), left(kMaxRestarts, restarts)};
}

int32_t signal_percent_to_raw(double pct) {
  // Negative means no value and must not be scaled: -1 percent would otherwise become -655.
  if (pct < 0) return -1;
  // 100 percent maps to 65535, the top of 16 bits. 50 percent gives 32767.5, which lround takes
  // away from zero to 32768.
  return static_cast<int32_t>(std::lround(pct * 65535.0 / 100.0));
}

// `name` stands in the messages and becomes the scenario's file. It is also handed on when a
// recording is read, so it should be the real path if there is one.
Scenario parse_scenario(const std::string& text, const std::string& name,
                        const std::vector<Override>& overrides) {
  toml::table root;
  // A syntax error is turned into ScenarioError with its place, so callers handle it like a
  // refused key.
  try {
    root = toml::parse(text, name);
  } catch (const toml::parse_error& e) {
    throw ScenarioError(place(name, e.source()) + ": " + std::string(e.description()));
  }
  return read_with(root, name, overrides);
}

// The reason goes into `why` without the path, which load_scenario() puts in front. The size is
// bounded while reading, so an oversized file is refused before it is parsed.
std::optional<std::string> read_scenario_file(const std::string& path, std::string& why) {
  const files::Reading r = files::read_bounded(path, kScenarioMaxBytes);
  switch (r.refusal) {
    case files::Refusal::kNone:
      // Clears a reason left from an earlier call, so an empty `why` goes with success.
      why.clear();
      break;
    case files::Refusal::kUnreadable:
      why = r.why;
      break;
    case files::Refusal::kFolder:
      why = "is a folder; give a scenario file (TOML)";
      break;
    case files::Refusal::kNotRegular:
      why = "is not a regular file (a device, pipe or socket); give a scenario file (TOML)";
      break;
    case files::Refusal::kTooLarge:
      why = "is larger than a scenario may be (1 MiB, " + std::to_string(kScenarioMaxBytes) +
            " bytes)";
      break;
  }
  return r.text;
}

// "never" gives 0. A written duration of 0 is refused by the 1m minimum, so 0 has that one meaning
// for whoever reads the field.
std::optional<TimeUs> halt_restart_value(const std::string& text, std::string& problem) {
  if (text == "never") return TimeUs{0};
  const DurationReading d = read_duration(text);
  if (!d.value) {
    problem = "bad duration \"" + text + "\" (" + duration_problem_text(d.problem) + ")";
    return std::nullopt;
  }
  if (*d.value < kMinute || *d.value > 30 * kDay) {
    problem = "must be 1m..30d or never";
    return std::nullopt;
  }
  return d.value;
}

// Passes the path on as the name, so a file that can't be read and a key that is refused both give
// messages beginning with it.
Scenario load_scenario(const std::string& path, const std::vector<Override>& overrides) {
  std::string why;
  const std::optional<std::string> text = read_scenario_file(path, why);
  if (!text) throw ScenarioError(path + ": " + why);
  return parse_scenario(*text, path, overrides);
}

}  // namespace sim::scenario
