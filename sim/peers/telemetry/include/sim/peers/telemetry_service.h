// The Telemetry service's behaviour, free of any transport: it checks the account token,
// stores every dot as a time series per device and variable with its receive time, answers
// text and HTTP requests, keeps a deterministic log of the requests, and judges each request by
// the client's wire formats (telemetry_rules.h), keeping a finding for each one that breaks them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/peers/telemetry_rules.h"
#include "sim/peers/telemetry_wire.h"

namespace sim {

// One stored dot.
struct TelemetryPoint {
  uint64_t received_us = 0;  // receive time on the server's clock
  double value = 0.0;
  std::string value_text;  // as received (text protocol) or as re-formatted (JSON)
  std::string context;     // empty: none
  bool has_timestamp = false;
  uint64_t timestamp_ms = 0;
  std::string channel;  // "tcp", "http", "udp" or "cloud"
};

// A series in the order received; a bounded series drops its oldest points first.
using TelemetrySeries = std::deque<TelemetryPoint>;

// A request that broke a rule of the client's wire formats.
struct TelemetryFinding {
  uint64_t at_us = 0;   // receive time on the server's clock
  std::string channel;  // "tcp", "http", "udp" or "cloud"
  std::string rule;     // "length", "fields", "token" or "dot"
  std::string message;  // what was wrong, with an escaped excerpt; printable ASCII only
};

// "<time_us> <channel> <message>", the time written as in the request log.
std::string finding_line(const TelemetryFinding& finding);
// The time column of the request log: microseconds, twelve digits at least.
std::string log_time(uint64_t now_us);

// How much the service keeps. By default everything; the standalone server, which anyone may
// send to for as long as it runs, keeps bounded amounts, and so does a simulation run, which
// hears each line, finding and point as it is made.
struct TelemetryLimits {
  static constexpr size_t kAll = std::numeric_limits<size_t>::max();
  size_t log_lines = kAll;          // request log lines kept; the oldest go first
  size_t findings = kAll;           // findings kept; the oldest go first
  size_t points_per_series = kAll;  // a full series drops its oldest point for a new one
  // Bytes of stored series, counted as each point's texts and 128 bytes, and each series'
  // names and 256 bytes; a request whose dots would pass it is refused and stores nothing.
  size_t stored_bytes = kAll;

  // The standalone server's: the last 100 log lines and findings (each is printed as it is
  // made), 10,000 points a series (two weeks of the client's sends every other minute), 16 MiB.
  static TelemetryLimits standalone() { return {100, 100, 10000, 16u << 20}; }
};

class TelemetryService {
 public:
  explicit TelemetryService(std::string token, TelemetryLimits limits = {})
      : token_(std::move(token)), limits_(limits) {}

  // A whole text request (POST or LV) that arrived on `channel` at `now_us`; returns the answer:
  // "OK" for a stored POST, "OK|value" per variable for LV ("OK|null" for a variable without a
  // value), or "ERROR|reason" ("ERROR|storage full" when the stored bytes are at their limit).
  std::string answer_text(const std::string& request, uint64_t now_us, const std::string& channel);
  // A text request refused for its size, `head` its first bytes (more than
  // kMaxTextRequestBytes): judged, logged, answered "ERROR|request too long".
  std::string answer_oversized_text(const std::string& head, uint64_t now_us,
                                    const std::string& channel);
  // A datagram carrying a text POST; nothing is answered.
  void take_datagram(const std::string& payload, uint64_t now_us);
  // One request of the HTTP API: POST /api/v1.6/devices/<label> with the JSON body, or
  // GET /api/v1.6/devices/<label>/<variable>/lv (the value as one chunk). Every JSON answer is
  // made by the JSON library, whatever the labels hold.
  HttpResponse answer_http(const HttpRequest& request, uint64_t now_us);
  // Bytes that are no HTTP request (HttpParse::kBad): judged, logged, answered 400.
  HttpResponse answer_unreadable_http(const std::string& bytes, uint64_t now_us);
  // A request whose Content-Length is above kMaxHttpBodyBytes (HttpParse::kTooLarge), read
  // without its body: judged, logged, answered 413.
  HttpResponse answer_oversized_http(const HttpRequest& request, uint64_t now_us);
  // A cloud event: the name is the device label, the data the JSON body. The device cloud has
  // authenticated the device, so no token is checked.
  void take_cloud_event(const std::string& name, const std::string& data, uint64_t now_us);

  // Notes a request that the transport handled itself (a refused connection, a fault, a
  // timeout) and its answer. Both are logged as they are: a caller escapes what came from
  // outside (log_word).
  void note(uint64_t now_us, const std::string& channel, const std::string& what,
            const std::string& answer = "(none)");

  // Judge a request by the client's formats and keep a finding when it breaks them. The answer,
  // datagram and cloud-event calls above judge what they get; a transport that answers a
  // request without them (a fault mode, bytes that are no HTTP request) calls these instead, so
  // that every request is judged once, whatever it is answered. A text request on the "udp"
  // channel is judged as a datagram.
  void judge_text(const std::string& request, uint64_t now_us, const std::string& channel);
  void judge_http(const HttpRequest& request, uint64_t now_us);
  void judge_unreadable_http(const std::string& bytes, uint64_t now_us);

  // Findings in the order they were made, the last `limits.findings` of them; `callback`, when
  // set, hears each one as it is made. findings_made() counts them all.
  const std::vector<TelemetryFinding>& findings() const { return findings_; }
  uint64_t findings_made() const { return findings_made_; }
  void set_finding_callback(std::function<void(const TelemetryFinding&)> callback) {
    on_finding_ = std::move(callback);
  }

  // Hears each point as it is stored, whether the series keeps it for long or not.
  void set_point_callback(std::function<void(const std::string& device, const std::string& variable,
                                             const TelemetryPoint&)>
                              callback) {
    on_point_ = std::move(callback);
  }

  // Stored series.
  const TelemetrySeries* series(const std::string& device, const std::string& variable) const;
  std::vector<std::string> devices() const;
  std::vector<std::string> variables(const std::string& device) const;
  size_t point_count() const;
  // The stored series as counted against limits.stored_bytes.
  size_t stored_bytes() const { return stored_bytes_; }

  // One line per request: "<time_us> <channel> <request summary> -> <answer summary>", the last
  // `limits.log_lines` of them. Every field that came from outside is escaped (log_word), so a
  // line is printable ASCII and says only what the server did. `callback`, when set, hears each
  // line as it is made; requests_logged() counts them all.
  const std::vector<std::string>& log() const { return log_; }
  uint64_t requests_logged() const { return requests_logged_; }
  void set_log_callback(std::function<void(const std::string&)> callback) {
    on_log_ = std::move(callback);
  }
  const TelemetryLimits& limits() const { return limits_; }

  const std::string& token() const { return token_; }
  // Forgets the series, the log and the findings.
  void clear();

 private:
  // Stores the dots; false, storing none, when they would pass limits.stored_bytes.
  bool store_dots(const std::string& device, const std::vector<WireDot>& dots, uint64_t now_us,
                  const std::string& channel);
  void log_line(uint64_t now_us, const std::string& channel, const std::string& request,
                const std::string& answer);
  void record(uint64_t now_us, const std::string& channel, RuleBreach breach);

  std::string token_;
  TelemetryLimits limits_;
  std::map<std::string, std::map<std::string, TelemetrySeries>> series_;
  size_t stored_bytes_ = 0;
  std::vector<std::string> log_;
  uint64_t requests_logged_ = 0;
  std::function<void(const std::string&)> on_log_;
  std::vector<TelemetryFinding> findings_;
  uint64_t findings_made_ = 0;
  std::function<void(const TelemetryFinding&)> on_finding_;
  std::function<void(const std::string&, const std::string&, const TelemetryPoint&)> on_point_;
};

}  // namespace sim
