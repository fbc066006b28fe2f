// The Dash traffic log, the Telemetry CSV and the matching of telemetry sends to stored points.
#include "report_files.h"

#include <algorithm>

#include "sim/cli/time_text.h"
#include "sim/report/text_escape.h"

namespace sim::cli {

namespace {

// Turns a time since power-on into wall-clock text by adding its whole seconds to the scenario's
// start second and passing the remainder as microseconds: 3281000 adds 3 s and leaves 281000.
std::string wall_at(const RunRecord& r, TimeUs since_power_on) {
  return format_date_time(
      r.scenario->device.wall_clock_start_s + static_cast<int64_t>(since_power_on / 1000000),
      static_cast<uint32_t>(since_power_on % 1000000));
}

}  // namespace

// Walks both lists once, side by side, so both must be in ascending time order: `s` only moves
// forward.
std::vector<TelemetrySend> telemetry_sends(const std::vector<TimeUs>& attempts,
                                           const std::vector<TimeUs>& stored_at) {
  std::vector<TelemetrySend> sends;
  size_t s = 0;
  for (size_t i = 0; i < attempts.size(); ++i) {
    const TimeUs from = attempts[i];
    // The window is half open and is cut short by the next send, so a point stored exactly when
    // the next send begins belongs to that one. With sends at 10 s and 20 s and a point at 12 s,
    // the first window is 10 to 20 s and counts as delivered, the second finds nothing.
    TimeUs until = from + kSendWindowUs;
    if (i + 1 < attempts.size()) until = std::min(until, attempts[i + 1]);
    while (s < stored_at.size() && stored_at[s] < from) ++s;
    sends.push_back({from, s < stored_at.size() && stored_at[s] < until});
  }
  return sends;
}

std::string dash_traffic_text(const RunRecord& r) {
  std::string o =
      "# The Dash server's log of this run: one line per frame it received (dev>srv) or sent\n"
      "# (srv>dev), per connection opened or closed, and per write of the operator.\n"
      "# Columns: time since power-on, wall-clock time (UTC), the entry.\n";
  size_t lines = 0;
  for (const Event& e : r.events) {
    // Only the lines that RunPeers::add_events entered for the dash peer pass here; other events
    // are skipped.
    if (text_member(e.body, "type") != "peer" || text_member(e.body, "peer") != "dash") continue;
    o += "[" + format_elapsed(e.at) + "]  " + wall_at(r, e.at) + "  " + text_member(e.body, "log") +
         '\n';
    ++lines;
  }
  if (lines == 0) {
    o += r.realtime.is_null()
             ? "# (no traffic)\n"
             : "# (this run reached a real Dash server, which keeps its own log)\n";
  }
  return o;
}

// Rows keep the order of `points`, and the value is the text as received, so no digits are lost to
// number formatting.
std::string telemetry_csv(const RunRecord& r, const std::vector<StoredPoint>& points) {
  using report::csv_row;
  std::string o = csv_row({"time", "wall_time", "device", "variable", "value", "channel"});
  for (const StoredPoint& p : points) {
    o +=
        csv_row({format_elapsed(p.at), wall_at(r, p.at), p.device, p.variable, p.value, p.channel});
  }
  return o;
}

void add_report_files(RunOutput& out, const RunRecord& r, const RunTrace& trace,
                      const std::vector<StoredPoint>& points) {
  out.dash_traffic_log = dash_traffic_text(r);
  out.telemetry_csv = telemetry_csv(r, points);
  out.report_html = report_html(r, trace, points);
}

}  // namespace sim::cli
