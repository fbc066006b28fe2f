// The Telemetry service's behaviour, free of any transport: it checks the account token,
// stores every dot as a time series per device and variable with its receive time, answers
// text and HTTP requests, keeps a deterministic log of the requests, and judges each request by
// the client's wire formats (telemetry_rules.h), keeping a finding for each one that breaks them.
#pragma once

#include <cstdint>
#include <functional>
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

using TelemetrySeries = std::vector<TelemetryPoint>;

// A request that broke a rule of the client's wire formats.
struct TelemetryFinding {
  uint64_t at_us = 0;   // receive time on the server's clock
  std::string channel;  // "tcp", "http", "udp" or "cloud"
  std::string rule;     // "length", "fields", "token" or "dot"
  std::string message;  // what was wrong, with an escaped excerpt; printable ASCII only
};

// "<time_us> <channel> <message>", the time written as in the request log.
std::string finding_line(const TelemetryFinding& finding);

class TelemetryService {
 public:
  explicit TelemetryService(std::string token) : token_(std::move(token)) {}

  // A whole text request (POST or LV) that arrived on `channel` at `now_us`; returns the answer:
  // "OK" for a stored POST, "OK|value" per variable for LV ("OK|null" for a variable without a
  // value), or "ERROR|reason".
  std::string answer_text(const std::string& request, uint64_t now_us, const std::string& channel);
  // A datagram carrying a text POST; nothing is answered.
  void take_datagram(const std::string& payload, uint64_t now_us);
  // One request of the HTTP API: POST /api/v1.6/devices/<label> with the JSON body, or
  // GET /api/v1.6/devices/<label>/<variable>/lv (the value as one chunk).
  HttpResponse answer_http(const HttpRequest& request, uint64_t now_us);
  // A cloud event: the name is the device label, the data the JSON body. The device cloud has
  // authenticated the device, so no token is checked.
  void take_cloud_event(const std::string& name, const std::string& data, uint64_t now_us);

  // Notes a request that the transport handled itself (a refused connection, a fault).
  void note(uint64_t now_us, const std::string& channel, const std::string& what);

  // Judge a request by the client's formats and keep a finding when it breaks them. The answer,
  // datagram and cloud-event calls above judge what they get; a transport that answers a
  // request without them (a fault mode, bytes that are no HTTP request) calls these instead, so
  // that every request is judged once, whatever it is answered. A text request on the "udp"
  // channel is judged as a datagram.
  void judge_text(const std::string& request, uint64_t now_us, const std::string& channel);
  void judge_http(const HttpRequest& request, uint64_t now_us);
  void judge_unreadable_http(const std::string& bytes, uint64_t now_us);

  // Findings in the order they were made; `callback`, when set, hears each one as it is made.
  const std::vector<TelemetryFinding>& findings() const { return findings_; }
  void set_finding_callback(std::function<void(const TelemetryFinding&)> callback) {
    on_finding_ = std::move(callback);
  }

  // Stored series.
  const TelemetrySeries* series(const std::string& device, const std::string& variable) const;
  std::vector<std::string> devices() const;
  std::vector<std::string> variables(const std::string& device) const;
  size_t point_count() const;

  // One line per request: "<time_us> <channel> <request summary> -> <answer summary>".
  const std::vector<std::string>& log() const { return log_; }

  const std::string& token() const { return token_; }
  // Forgets the series, the log and the findings.
  void clear();

 private:
  std::string store_dots(const std::string& device, const std::vector<WireDot>& dots,
                         uint64_t now_us, const std::string& channel);
  void log_line(uint64_t now_us, const std::string& channel, const std::string& request,
                const std::string& answer);
  void record(uint64_t now_us, const std::string& channel, RuleBreach breach);

  std::string token_;
  std::map<std::string, std::map<std::string, TelemetrySeries>> series_;
  std::vector<std::string> log_;
  std::vector<TelemetryFinding> findings_;
  std::function<void(const TelemetryFinding&)> on_finding_;
};

}  // namespace sim
